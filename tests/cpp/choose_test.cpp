// The desktop's choosers, in a real GTK loop: a worker waits for the chooser while the main
// thread answers the dialog as the user would. Also the logo chooser, which answers the logo itself.

#include "studio/choose.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fw/base64.hpp"
#include "fw/paths.hpp"
#include "image_fixtures.hpp"
#include "studio/photos.hpp"

namespace vistrel::studio {
namespace {

namespace fs = std::filesystem;
using chosen = fw::result<std::optional<std::string>>;

// Runs the main loop until done() holds; false after 20 s.
bool spin_until(const std::function<bool()>& done) {
  // The deadline is fixed once, so the whole wait, not each pass of the loop, is bounded by 20 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // With may_block FALSE the call returns at once, and false when nothing was dispatched; the 2
    // ms sleep then keeps this loop from spinning the CPU while the worker has not yet put up its
    // dialog.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The chooser on screen, if any.
GtkFileChooserDialog* shown_chooser() {
  GtkFileChooserDialog* found = nullptr;
  // The list is new but its windows are not referenced by it, so only the list is freed below;
  // when more than one chooser is visible, the last one in the list is the one returned.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_FILE_CHOOSER_DIALOG(l->data);
  g_list_free(all);
  return found;
}

// Answers the open chooser: picks path and accepts, or cancels when there is none.
void answer(GtkFileChooserDialog* dialog, const std::optional<fs::path>& path) {
  if (path) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path->c_str());
    // The chooser selects the file once it has read the folder.
    EXPECT_TRUE(spin_until([&] {
      gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      // Comparing the path with the C string builds a path from it; the GTK string is freed
      // whether or not it matches, and a null answer counts as not yet selected.
      const bool there = now && *path == now;
      g_free(now);
      return there;
    }));
  }
  // This response ends the dialog for the worker's chooser: accept only when a path was given,
  // otherwise cancel, which the chooser functions report as nothing chosen.
  gtk_dialog_response(GTK_DIALOG(dialog), path ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
}

// Runs ask on a worker, answers its chooser on this thread, and gives what ask answered.
template <class T>
T with_chooser(std::function<T()> ask, const std::function<void(GtkFileChooserDialog*)>& user) {
  // std::launch::async forces a new thread, so the chooser is built and waited on off this thread
  // while this thread keeps turning the GTK loop; a deferred task would run only at get() and
  // never meet its answer.
  auto result = std::async(std::launch::async, std::move(ask));
  GtkFileChooserDialog* dialog = nullptr;
  // The assignment inside the predicate keeps whatever was found; if 20 s pass with no chooser,
  // dialog stays null, the user step is skipped and the test still waits for ask to end.
  spin_until([&] { return (dialog = shown_chooser()) != nullptr; });
  EXPECT_NE(dialog, nullptr) << "no chooser appeared";
  if (dialog) user(dialog);
  // wait_for with zero only polls, so the main loop keeps turning, which the worker may need
  // before it can return.
  EXPECT_TRUE(spin_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // Waiting for the dialog to disappear keeps this test's chooser from being found by the next
  // test's shown_chooser.
  EXPECT_TRUE(spin_until([] { return shown_chooser() == nullptr; }));
  // get also rethrows anything ask threw on the worker.
  return result.get();
}

class Choosers : public testing::Test {
 protected:
  // gtk_init_check returns false without a display instead of ending the process, and SetUp turns
  // that into a skip.
  static void SetUpTestSuite() { display = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!display) GTEST_SKIP() << "no display: the test command runs the tests under Xvfb";
    // The process id keeps parallel runs apart, and remove_all clears what an earlier crashed run
    // left.
    root = fs::temp_directory_path() / ("vistrel-choose-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "pick");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fw::set_app_id("com.vistrel.test");
  }
  void TearDown() override { fs::remove_all(root); }

  // Static so the one result from SetUpTestSuite is seen by every test's SetUp.
  static inline bool display = false;
  fs::path root;
};

TEST_F(Choosers, CancelIsNothingChosen) {
  const chosen r = with_chooser<chosen>([] { return choose_file("Pick \"the\" archive", {"*.zip"}); },
                                        [](GtkFileChooserDialog* dialog) {
                                          // The expected title has the request's double quotes
                                          // turned into single ones.
                                          EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick 'the' archive");
                                          answer(dialog, std::nullopt);
                                        });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, std::nullopt);
}

TEST_F(Choosers, FilesMatchTheirPatternsInAnyCase) {
  std::ofstream(root / "pick" / "Export.ZIP") << "x";
  const chosen r = with_chooser<chosen>(
      [] { return choose_file("Choose the .zip", {"*.zip"}); },
      [&](GtkFileChooserDialog* dialog) {
        GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
        ASSERT_NE(filter, nullptr);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "*.zip");
        // Each pair is a display name and whether the filter must pass it: the three spellings of
        // .zip pass in any case, and a.png does not.
        for (const auto& [name, shown] : {std::pair{"a.zip", true}, {"A.ZIP", true}, {"a.Zip", true}, {"a.png", false}}) {
          // Zeroed, with only the display name marked as present, so the filter can judge on the
          // name alone.
          GtkFileFilterInfo info{};
          info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
          info.display_name = name;
          EXPECT_EQ(gtk_file_filter_filter(filter, &info) != 0, shown) << name;
        }
        answer(dialog, root / "pick" / "Export.ZIP");
      });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (root / "pick" / "Export.ZIP").string());
}

TEST_F(Choosers, FoldersComeWithoutATrailingSlash) {
  fs::create_directories(root / "pick" / "Backups");
  const chosen r = with_chooser<chosen>(
      [] { return pick_folder("Choose where backups go"); },
      [&](GtkFileChooserDialog* dialog) {
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        answer(dialog, root / "pick" / "Backups");
      });
  ASSERT_TRUE(r) << r.error().text;
  // The expected text is the folder path as built, with no separator after "Backups".
  EXPECT_EQ(*r, (root / "pick" / "Backups").string());
}

// The logo travels in the watermark setting to every computer that makes proofs: it comes back as
// its bytes, and nothing is stored on this computer for a path to name.
TEST_F(Choosers, TheChosenLogoComesBackAsItsBytes) {
  fixtures::start();
  fixtures::write_photo(root / "pick" / "logo.png", 40, 20);
  fixtures::write_photo(root / "pick" / "logo.JPEG", 40, 20);
  fs::create_directories(root / "data" / "com.vistrel.test");
  // A logo already stored under the data folder; the listing after both picks must still hold only
  // it, so picking neither writes there nor removes it.
  std::ofstream(root / "data" / "com.vistrel.test" / "watermark-logo-1.jpg") << "old";
  auto bytes_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  // One PNG and one JPEG with an upper-case extension, each with the media type expected in its
  // answer.
  for (const auto& [file, type] : {std::pair{"logo.png", "image/png"}, std::pair{"logo.JPEG", "image/jpeg"}}) {
    SCOPED_TRACE(file);
    const chosen r = with_chooser<chosen>(pick_watermark_logo, [&](GtkFileChooserDialog* dialog) {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)),
                   "Choose your logo (a PNG with a transparent background works best)");
      answer(dialog, root / "pick" / file);
    });
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(*r);
    // The expected answer is a data URL of the exact file bytes, as "data:image/png;base64,"
    // followed by the encoded contents.
    EXPECT_EQ(**r, std::string("data:") + type + ";base64," + fw::base64_encode(bytes_of(root / "pick" / file)));
  }
  std::vector<std::string> left;
  // directory_iterator gives no order, which is fine here since exactly one entry is expected.
  for (const auto& e : fs::directory_iterator(root / "data" / "com.vistrel.test")) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"watermark-logo-1.jpg"}));

  // Not an image, or too large to travel with the settings: refused.
  std::ofstream(root / "pick" / "fake.png") << "not an image";
  const chosen fake = with_chooser<chosen>(pick_watermark_logo, [&](GtkFileChooserDialog* d) { answer(d, root / "pick" / "fake.png"); });
  ASSERT_FALSE(fake);
  EXPECT_TRUE(fake.error().text.starts_with("Couldn't read that file as an image: ")) << fake.error().text;
  // One byte over 2 MiB of text that is also not an image; the exact size message expected shows
  // size is refused before the bytes are read as an image.
  std::ofstream(root / "pick" / "huge.png") << std::string(2 * 1024 * 1024 + 1, 'x');
  const chosen huge = with_chooser<chosen>(pick_watermark_logo, [&](GtkFileChooserDialog* d) { answer(d, root / "pick" / "huge.png"); });
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, "That logo is over 2 MB. Choose a smaller copy of it: about 1,000 pixels across is plenty.");

  // Cancelling is a success holding no value, not an error.
  const chosen cancelled = with_chooser<chosen>(pick_watermark_logo, [](GtkFileChooserDialog* d) { answer(d, std::nullopt); });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::nullopt);
}

}  // namespace
}  // namespace vistrel::studio
