// The galleries' file commands: listing a folder's photos, the web-size copies (with the
// watermark, in order, on several photos at once, none half made when the work ends early), the
// job folder's names, clearing it, and making folders and saving files.

#include "studio/photos.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw/base64.hpp"
#include "fw/paths.hpp"
#include "fw/stop.hpp"
#include "image_fixtures.hpp"
#include "lib/dispatch.hpp"
#include "studio/images.hpp"
#include "test_files.hpp"

namespace vistrel::studio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace fixtures;

using test_files::read;

// Truncates and writes in binary. The temporary stream closes at the end of the statement, so the
// file is whole before the next line reads it.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Events as the page would receive them.
struct recorded {
  // Guards the vector because the emitter may be called from more than one thread at once during a
  // resize.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  // Captures this, so the recorded object must outlive every call made through the returned
  // emitter.
  fw::emitter emitter() {
    return fw::emitter([this](std::string event, std::string payload) {
      std::lock_guard lock(mutex);
      // Parsing the payload lets tests compare JSON values, whatever their spacing. A payload that
      // is not JSON throws here.
      events.emplace_back(std::move(event), json::parse(payload));
    });
  }
};

// A private home, cache and data folder for each test.
class Photos : public testing::Test {
 protected:
  void SetUp() override {
    start();
    // The folder is named by process id, so test programs run side by side never share one.
    // Removing it first clears what an earlier run left behind.
    root = fs::temp_directory_path() / ("vistrel-photos-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "in");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // galleries() hard-codes this id as the cache subfolder, so the two must match.
    fw::set_app_id("com.vistrel.test");
  }
  void TearDown() override { fs::remove_all(root); }

  // in("") ends in a slash and names the input folder itself, as the folder-order test needs.
  fs::path in(const std::string& name) const { return root / "in" / name; }
  fs::path galleries() const { return root / "cache" / "com.vistrel.test" / "galleries"; }

  fs::path root;
};

// ---- list_images ----

std::vector<std::string> names(const std::vector<ImageFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// Kept: regular files with photo extensions in any case. Left out: hidden files, other extensions,
// names with no extension or an empty one, a folder named like a photo, and a symlink to a photo.
// b.heic comes before B.png because their lower-case names compare that way.
TEST_F(Photos, ListingKeepsRegularPhotoFilesSortedByLowerCaseName) {
  for (const char* name : {"a.JPG", ".hidden.jpg", "notes.txt", "B.png", "b.heic", "noext", "dot.", "w.WebP", "t.tiff"})
    write(in(name), "x");
  fs::create_directories(in("c.jpg"));
  fs::create_symlink(in("a.JPG"), in("link.jpg"));
  const auto files = list_images((root / "in").string());
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(names(*files), (std::vector<std::string>{"a.JPG", "b.heic", "B.png", "t.tiff", "w.WebP"}));

  // The folder is joined as given, with or without its slash.
  const auto slashed = list_images((root / "in").string() + "/");
  ASSERT_TRUE(slashed);
  // Both spellings give the same path, so a slash is added only when the folder lacks one.
  EXPECT_EQ((*slashed)[0].path, in("a.JPG").string());
  EXPECT_EQ((*files)[0].path, in("a.JPG").string());
}

// Lower-casing makes these four names equal, so the listing keeps readdir's own order. The
// reference list skips dot entries, as the listing does.
TEST_F(Photos, ListingKeepsTheFolderOrderForNamesThatDifferInCaseOnly) {
  for (const char* name : {"x.jpg", "X.jpg", "x.JPG", "X.JPG"}) write(in(name), "x");
  std::vector<std::string> listed;  // the folder's own order
  DIR* d = ::opendir(in("").c_str());
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') listed.push_back(e->d_name);
  ::closedir(d);
  const auto files = list_images((root / "in").string());
  ASSERT_TRUE(files);
  EXPECT_EQ(names(*files), listed);
}

TEST_F(Photos, ListingGivesSizesAndTimes) {
  write(in("a.jpg"), "12345");
  write(in("old.jpg"), "x");
  // The first timespec is the access time, left unchanged. The modified time is 1'700'000'000 s
  // plus 123'456'789 ns, which becomes 1'700'000'000'123 ms, the nanoseconds cut to whole
  // milliseconds.
  const timespec a[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in("a.jpg").c_str(), a, 0), 0);
  const timespec old[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, in("old.jpg").c_str(), old, 0), 0);
  const auto files = list_images((root / "in").string());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].bytes, 5u);
  EXPECT_EQ((*files)[0].modified, 1'700'000'000'123u);
  // A time before 1970, here -5 s, is reported as 0 rather than wrapping round as an unsigned
  // value.
  EXPECT_EQ((*files)[1].modified, 0u) << "before 1970";

  const auto missing = list_images((root / "nowhere").string());
  ASSERT_FALSE(missing);
  // The error is the system's message alone, without the path.
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

// ---- resize_images ----

struct copies_case {
  std::vector<ResizeJob> items;
  bool full = false;
  std::optional<WatermarkSpec> watermark;
};

TEST_F(Photos, CopiesAreMadeInTheJobFolderInInputOrder) {
  // With 60 px asked, the 120 × 80 shown size shrinks to 60 × 40. The smaller sources keep their
  // sizes, and every thumbnail's longer side is 16.
  write_photo(in("turned.jpg"), 120, 80, 6);  // stored 80 × 120, shown 120 × 80
  {
    // Four bands of 200, so the PNG has partial transparency. Its full copy must still come out as
    // a JPEG.
    std::vector<std::uint8_t> px(40 * 30 * 4, 200);
    save(from_bytes(px, 40, 30, 4), in("clear.png"));
  }
  write_photo(in("small.JPEG"), 30, 20);
  recorded rec;
  const auto r = resize_images("g1-abc", {{in("turned.jpg"), "k1"}, {in("clear.png"), "k2"}, {in("small.JPEG"), "k3"}}, 60,
                               16, true, std::nullopt, rec.emitter());
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 3u);
  const fs::path job = galleries() / "g1-abc";
  struct want {
    const char* key;
    std::uint32_t w, h;
  } wants[] = {{"k1", 60, 40}, {"k2", 40, 30}, {"k3", 30, 20}};  // never enlarged
  for (std::size_t i = 0; i < 3; ++i) {
    const Resized& c = (*r)[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.key, wants[i].key);
    // Each copy lives in the job folder as a prefix (l-, t-, f-) plus the key plus .jpg.
    EXPECT_EQ(c.large, (job / ("l-" + c.key + ".jpg")).string());
    EXPECT_EQ(c.thumb, (job / ("t-" + c.key + ".jpg")).string());
    EXPECT_EQ(c.full, (job / ("f-" + c.key + ".jpg")).string());
    EXPECT_EQ(c.width, wants[i].w);
    EXPECT_EQ(c.height, wants[i].h);
    const pixel_size thumb = dims(c.thumb);
    EXPECT_EQ(std::max(thumb.width, thumb.height), 16u);
  }
  expect_upright((*r)[0].large);
  expect_upright((*r)[0].thumb);
  // Full size: a JPEG source byte for byte, whatever the case of its extension; others converted.
  EXPECT_EQ(read(*(*r)[2].full), read(in("small.JPEG")));
  EXPECT_EQ(dims(*(*r)[1].full).width, 40u);
  // These two bytes are the JPEG start marker, proof that the PNG was converted.
  EXPECT_EQ(read(*(*r)[1].full).substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(read(*(*r)[0].full), read(in("turned.jpg"))) << "its EXIF orientation turns it where it is shown";

  // One progress event per photo: done counts 1 to 3 in order, and total is the whole count.
  ASSERT_EQ(rec.events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rec.events[i].first, "resize-progress");
    EXPECT_EQ(rec.events[i].second, (json{{"job", "g1-abc"}, {"done", i + 1}, {"total", 3}}));
  }
}

TEST_F(Photos, ManyPhotosKeepTheirOrderAndCountUp) {
  std::vector<ResizeJob> items;
  for (int i = 0; i < 24; ++i) {
    const int w = 40 + i;  // each its own width, so a swap shows
    write_photo(in("p" + std::to_string(i) + ".png"), w, 30);
    items.push_back({in("p" + std::to_string(i) + ".png"), "k" + std::to_string(i)});
  }
  recorded rec;
  // A large size of 1000 enlarges nothing, so each copy's width equals its source's. full is
  // false, so no full copies are made.
  const auto r = resize_images("many", items, 1000, 10, false, std::nullopt, rec.emitter());
  ASSERT_TRUE(r) << r.error().text;
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ((*r)[i].key, "k" + std::to_string(i));
    EXPECT_EQ((*r)[i].width, 40u + i);
    EXPECT_EQ((*r)[i].full, std::nullopt);
  }
  ASSERT_EQ(rec.events.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(rec.events[i].second["done"], i + 1);
}

// In input order, the earliest failure is reported, even when a later item is listed first in
// replace or its failure is of another kind.
TEST_F(Photos, TheFirstFailureInInputOrderIsTheAnswer) {
  std::vector<ResizeJob> items;
  for (int i = 0; i < 16; ++i) {
    write_photo(in("p" + std::to_string(i) + ".jpg"), 40, 30);
    items.push_back({in("p" + std::to_string(i) + ".jpg"), "k" + std::to_string(i)});
  }
  write(in("broken.jpg"), "not a photo");
  write(in("broken2.jpg"), "not a photo either");
  struct case_ {
    const char* name;
    std::vector<std::pair<std::size_t, std::string>> replace;  // index → src or "key:" + key
    std::string text;
  } cases[] = {
      {"two broken photos", {{9, in("broken2.jpg")}, {3, in("broken.jpg")}}, "Couldn't resize " + in("broken.jpg").string() + ": "},
      {"a broken photo before a bad key", {{5, "key:x/y"}, {2, in("broken.jpg")}}, "Couldn't resize " + in("broken.jpg").string() + ": "},
      {"a bad key alone", {{5, "key:a..b"}}, "Bad name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto these = items;
    for (const auto& [i, what] : c.replace)
      (what.starts_with("key:") ? these[i].key : these[i].src) = what.starts_with("key:") ? what.substr(4) : what;
    // The case's index in the array names its job folder, so one case's copies can't satisfy the
    // next case's checks.
    const std::string job = std::string("fail-") + std::to_string(&c - cases);
    const auto r = resize_images(job, these, 32, 8, false, std::nullopt, {});
    ASSERT_FALSE(r);
    // Only the prefix is compared, since the rest is the decoder's own reason.
    EXPECT_EQ(r.error().text.substr(0, c.text.size()), c.text) << r.error().text;
    if (c.text == "Bad name") {
      // Made up to the bad key, and nothing past it.
      EXPECT_TRUE(fs::exists(galleries() / job / "t-k4.jpg"));
      EXPECT_FALSE(fs::exists(galleries() / job / "l-k6.jpg"));
    }
  }
}

// A resize that fails or is stopped part way leaves each photo's copies whole or absent, and no
// temporary file in the job folder.
TEST_F(Photos, AResizeEndedPartWayLeavesNoHalfMadeCopies) {
  constexpr int count = 24;
  std::vector<ResizeJob> items;
  for (int i = 0; i < count; ++i) {
    write_photo(in("p" + std::to_string(i) + ".jpg"), 60, 40);
    items.push_back({in("p" + std::to_string(i) + ".jpg"), "k" + std::to_string(i)});
  }
  struct case_ {
    const char* name;
    std::optional<std::size_t> missing;  // the photo that is not there
    bool stop_after_first = false;
    std::string text;  // its start
  } cases[] = {
      {"a missing photo in the middle", 5, false, "Couldn't resize " + in("gone.jpg").string() + ": "},
      {"stopped after the first photo", std::nullopt, true, fw::stopped_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto these = items;
    if (c.missing) these[*c.missing].src = in("gone.jpg");
    const std::string job = "ended-" + std::to_string(&c - cases);
    fw::stop_signal stop;
    const fw::stop_scope scope(stop);
    std::mutex m;
    std::size_t done = 0;
    // Counts progress events under a lock. In the stop case it requests the stop from the first
    // event, while other photos may still be in progress.
    const fw::emitter events([&](std::string, std::string) {
      std::lock_guard lock(m);
      ++done;
      if (c.stop_after_first) stop.request();
    });
    const auto r = resize_images(job, these, 32, 8, true, std::nullopt, events);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    if (c.stop_after_first) {
      // Fewer than 12 of the 24 photos may be counted after a stop at the first.
      EXPECT_LT(done, items.size() / 2) << "photos went on being made after the stop";
    }
    if (c.missing) {
      EXPECT_FALSE(fs::exists(galleries() / job / ("l-k" + std::to_string(*c.missing) + ".jpg")));
    }
    // full is true, so each key's three copies must exist together or not at all. Their number
    // must equal the events sent: no photo is announced before its copies are written, and none is
    // written unannounced.
    std::size_t whole = 0;
    for (const auto& item : items) {
      const bool large = fs::exists(galleries() / job / ("l-" + item.key + ".jpg"));
      EXPECT_EQ(fs::exists(galleries() / job / ("t-" + item.key + ".jpg")), large) << item.key;
      EXPECT_EQ(fs::exists(galleries() / job / ("f-" + item.key + ".jpg")), large) << item.key;
      whole += large;
    }
    EXPECT_EQ(whole, done) << "each photo counted is the one whose copies are there";
    // Any entry whose name starts with a dot fails the test, since the existing comment rules out
    // temporary files in the job folder.
    for (const auto& e : fs::directory_iterator(galleries() / job))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left " << e.path();
  }
}

// A tiled text mark at opacity 0.9; the default text is PROOF.
WatermarkSpec text_mark(std::string text = "PROOF") {
  WatermarkSpec s;
  s.kind = "text";
  s.text = std::move(text);
  s.opacity = 0.9f;
  s.layout = "tile";
  return s;
}

// How far the pixels of an image stray from its mean: 0 for a flat grey.
double spread(const std::string& path) {
  const image_ptr img = load(path);
  double deviation = 0;
  // vips_deviate gives the standard deviation of the pixel values and returns 0 on success.
  EXPECT_EQ(vips_deviate(img.get(), &deviation, nullptr), 0);
  return deviation;
}

// The source is flat grey 128, so its plain thumbnail stays under 2. A spread above 5 on the
// proof's thumbnail shows it was made from the marked copy. Without a font the test is skipped.
TEST_F(Photos, ProofsAreMarkedAndTheirThumbnailsMadeFromTheMarkedCopy) {
  save(from_bytes(std::vector<std::uint8_t>(600 * 400 * 3, 128), 600, 400, 3), in("grey.jpg"));
  const auto plain = resize_images("plain", {{in("grey.jpg"), "g"}}, 600, 300, true, std::nullopt, {});
  ASSERT_TRUE(plain) << plain.error().text;
  const auto proof = resize_images("proof", {{in("grey.jpg"), "g"}}, 600, 300, true, text_mark(), {});
  if (!proof && proof.error().text == "Couldn't find a font for the watermark.") GTEST_SKIP() << proof.error().text;
  ASSERT_TRUE(proof) << proof.error().text;
  EXPECT_LT(spread((*plain)[0].thumb), 2);
  EXPECT_GT(spread((*proof)[0].large), 5);
  EXPECT_GT(spread((*proof)[0].thumb), 5) << "the thumbnail carries the mark";
  // No clean full-size copy of a proof.
  EXPECT_EQ((*proof)[0].full, std::nullopt);
  EXPECT_FALSE(fs::exists(galleries() / "proof" / "f-g.jpg"));
  // The proof's large copy keeps the source's 600 px width.
  EXPECT_EQ((*proof)[0].width, 600u);

  // A mark that cannot be prepared stops the call before any photo.
  const auto empty = resize_images("empty", {{in("grey.jpg"), "g"}}, 600, 300, false, text_mark("   "), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "The watermark text is empty.");
  EXPECT_FALSE(fs::exists(galleries() / "empty" / "l-g.jpg"));
}

// ---- names joined onto the job folder ----

TEST_F(Photos, BadNamesAreRefusedBeforeAnythingIsWritten) {
  write_photo(in("a.jpg"), 40, 30);
  fs::create_directories(galleries() / "other");
  write(galleries() / "keep", "x");
  // Each name is tried as a job, a key, a job to clear, a zip job and a zip file name. The last
  // entry is built with length 3 so its NUL byte survives.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "/", "a/b", "a..b", "../x", "x/..", std::string("a\0b", 3)}) {
    SCOPED_TRACE("[" + bad + "]");
    EXPECT_EQ(resize_images(bad, {{in("a.jpg"), "k"}}, 32, 8, false, std::nullopt, {}).error().text, "Bad name");
    EXPECT_EQ(resize_images("job", {{in("a.jpg"), bad}}, 32, 8, false, std::nullopt, {}).error().text, "Bad name");
    EXPECT_EQ(clear_resized(bad).error().text, "Bad name");
    EXPECT_EQ(zip_photos(bad, {}, "a.zip", {}).error().text, "Bad name");
    EXPECT_EQ(zip_photos("zipjob", {}, bad, {}).error().text, "Bad name");
  }
  EXPECT_EQ(zip_photos("zipjob", {{in("a.jpg"), "../evil"}}, "a.zip", {}).error().text, "Bad name");
  // keep and other must survive. An empty name or . clearing would reach the galleries folder
  // itself.
  EXPECT_TRUE(fs::exists(galleries() / "keep"));
  EXPECT_TRUE(fs::exists(galleries() / "other"));
  EXPECT_FALSE(fs::exists(galleries() / "zipjob" / "a.zip"));
  // Any entry found in the job folder fails the test, so a bad key must be refused before any copy
  // is written.
  for (const auto& e : fs::directory_iterator(galleries() / "job")) ADD_FAILURE() << "made " << e.path();
}

TEST_F(Photos, ClearingRemovesTheJobFolderOnly) {
  write_photo(in("a.jpg"), 40, 30);
  ASSERT_TRUE(resize_images("done", {{in("a.jpg"), "k"}}, 32, 8, true, std::nullopt, {}));
  ASSERT_TRUE(resize_images("busy", {{in("a.jpg"), "k"}}, 32, 8, false, std::nullopt, {}));
  EXPECT_TRUE(clear_resized("done"));
  EXPECT_FALSE(fs::exists(galleries() / "done"));
  EXPECT_TRUE(fs::exists(galleries() / "busy" / "l-k.jpg"));
  // Clearing a job that was never made succeeds.
  EXPECT_TRUE(clear_resized("never-made"));
}

// ---- make_dir and save_file ----

TEST_F(Photos, HomeIsExpandedOnlyBeforeASlash) {
  const std::string home = (root / "home").string();
  struct case_ {
    const char* path;
    std::string expanded;
  } cases[] = {
      {"~/Pictures", home + "/Pictures"}, {"~/", home + "/"}, {"~", "~"}, {"~x/y", "~x/y"}, {"/a/~/b", "/a/~/b"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.path), c.expanded) << c.path;
  // HOME is restored afterwards, so the rest of the run sees what SetUp set.
  const std::string saved = std::getenv("HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(expand_home("~/Pictures"), "~/Pictures");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(Photos, MakeDirMakesTheExpandedFolder) {
  // Whitespace around the path, newline included, is trimmed before ~/ is expanded.
  const auto made = make_dir("  ~/Pictures/Studio \n");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, (root / "home" / "Pictures" / "Studio").string());
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_TRUE(make_dir(*made)) << "an existing folder is fine";

  // Only absolute paths pass, after expansion; a bare ~ or ~x/y stays relative.
  for (const char* incomplete : {"Pictures/Studio", "", "   ", "~", "~x/y"})
    EXPECT_EQ(make_dir(incomplete).error().text, "That folder path isn't complete.") << incomplete;
  write(root / "file", "x");
  EXPECT_EQ(make_dir((root / "file" / "sub").string()).error().text,
            "Couldn't make " + (root / "file" / "sub").string() + ": Not a directory");
}

TEST_F(Photos, SaveFileWritesTheWholeFileOrNothing) {
  const auto saved = save_file(" ~/docs/signed.pdf ", fw::base64_encode("%PDF-1.7 signed"));
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(*saved, (root / "home" / "docs" / "signed.pdf").string());
  EXPECT_EQ(read(*saved), "%PDF-1.7 signed");
  ASSERT_TRUE(save_file(*saved, fw::base64_encode("again")));
  EXPECT_EQ(read(*saved), "again");

  const std::string tmp = root.string();
  // Empty, relative or blank paths are refused, and so is any path with a . or .. part or ending
  // in a slash, even after ~ expansion.
  for (const std::string& incomplete : std::vector<std::string>{"relative.pdf", "", "  ", tmp + "/a/../b.pdf", tmp + "/a/..", tmp + "/../b.pdf", "~/../b.pdf", tmp + "/", tmp + "/.",
        tmp + "/a/./../b.pdf"})
    EXPECT_EQ(save_file(incomplete, fw::base64_encode("x")).error().text, "That file path isn't complete.") << incomplete;

  EXPECT_EQ(save_file(*saved, "not base64!").error().text, "The data for " + *saved + " isn't valid Base64.");
  // Bad Base64 leaves the earlier content in place.
  EXPECT_EQ(read(*saved), "again");

  // A folder in the way: the error, and no half-made file beside it.
  fs::create_directories(root / "docs" / "taken.pdf");
  const std::string taken = (root / "docs" / "taken.pdf").string();
  EXPECT_EQ(save_file(taken, fw::base64_encode("x")).error().text, "Couldn't save " + taken + ": Is a directory");
  write(root / "plain", "x");
  EXPECT_EQ(save_file((root / "plain" / "a.pdf").string(), fw::base64_encode("x")).error().text,
            "Couldn't make " + (root / "plain").string() + ": Not a directory");
  // Only the blocking folder remains beside the failed save, and home/docs still holds just the
  // saved file: nothing half-written is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "docs")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"taken.pdf"});
  left.clear();
  for (const auto& e : fs::directory_iterator(root / "home" / "docs")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"signed.pdf"});
}

// ---- through the command table ----

nlohmann::ordered_json call(const std::string& name, const json& args, const fw::emitter& events = {}) {
  const lib::command* c = lib::find_command(name);
  EXPECT_NE(c, nullptr) << name;
  if (!c) return nullptr;
  auto r = c->run(args, name, events);
  if (!r) return {{"error", r.error().text}};
  return *r;
}

std::vector<std::string> keys(const nlohmann::ordered_json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

TEST_F(Photos, CommandsTakeTheirKeys) {
  write_photo(in("a.jpg"), 40, 30);
  const auto listed = call("list_images", {{"dir", (root / "in").string()}});
  ASSERT_TRUE(listed.is_array()) << listed;
  EXPECT_EQ(listed[0]["name"], "a.jpg");
  // Each command's record must come back with its keys in this order.
  EXPECT_EQ(keys(listed[0]), (std::vector<std::string>{"path", "name", "bytes", "modified"}));
  const json items = json::array({{{"src", in("a.jpg").string()}, {"key", "k"}}});
  const auto made = call("resize_images", {{"job", "j"}, {"items", items}, {"largePx", 32}, {"thumbPx", 8}, {"full", false}});
  ASSERT_TRUE(made.is_array()) << made;
  EXPECT_EQ(made[0]["full"], nullptr);
  // A 40 × 30 source with largePx 32 gives width 32.
  EXPECT_EQ(made[0]["width"], 32);
  EXPECT_EQ(keys(made[0]), (std::vector<std::string>{"key", "large", "thumb", "full", "width", "height"}));
  const auto zipped = call("zip_photos", {{"job", "j"}, {"items", json::array({{{"src", in("a.jpg").string()}, {"name", "a"}}})},
                                          {"fileName", "all.zip"}});
  EXPECT_EQ(zipped["path"], (galleries() / "j" / "all.zip").string()) << zipped;
  EXPECT_EQ(keys(zipped), (std::vector<std::string>{"path", "bytes"}));
  // clear_resized answers null. make_dir and save_file answer the expanded path.
  EXPECT_EQ(call("clear_resized", {{"job", "j"}}), nullptr);
  EXPECT_EQ(call("make_dir", {{"path", "~/x"}}), (root / "home" / "x").string());
  EXPECT_EQ(call("save_file", {{"path", "~/x/y"}, {"base64", "eQ=="}}), (root / "home" / "x" / "y").string());
}

// Every listed path, after the trip through JSON text to the page and back, names its file: the
// next command takes it. A name that isn't UTF-8 could not make that trip, so it isn't listed.
TEST_F(Photos, ListedPathsLeadBackToTheirFiles) {
  const std::string fine[] = {"plain.jpg", "caf\xC3\xA9.jpg", "\xE2\x82\xAC \xF0\x9F\x93\xB7.png"};
  const std::string odd[] = {"bad\xFF.jpg", "latin1 caf\xE9.jpg", "cut \xE2\x82.png"};
  for (const auto& name : fine) write_photo(in(name), 40, 30);
  for (const auto& name : odd) write_photo(in(name), 40, 30);

  // Dumping and parsing again stands in for the trip to the page and back. Only names that are
  // valid UTF-8 survive it.
  const auto listed = json::parse(call("list_images", {{"dir", (root / "in").string()}}).dump());
  ASSERT_TRUE(listed.is_array()) << listed;
  std::vector<std::string> seen;
  json items = json::array();
  for (const auto& f : listed) {
    const std::string path = f["path"];
    seen.push_back(f["name"]);
    EXPECT_EQ(fs::path(path).filename().string(), f["name"]);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), f["bytes"]) << path;
    items.push_back({{"src", path}, {"key", "k" + std::to_string(items.size())}});
  }
  // Three names are valid UTF-8 and are listed, in lower-case byte order; the three that are not
  // valid UTF-8 are left out.
  EXPECT_EQ(seen, (std::vector<std::string>{"caf\xC3\xA9.jpg", "plain.jpg", "\xE2\x82\xAC \xF0\x9F\x93\xB7.png"}));
  const auto made = call("resize_images", {{"job", "back"}, {"items", items}, {"largePx", 32}, {"thumbPx", 8}, {"full", false}});
  ASSERT_TRUE(made.is_array()) << made;
  // Every listed path is accepted again as a source, so each one names its file.
  EXPECT_EQ(made.size(), std::size(fine));

  // Left out, and left alone.
  for (const auto& name : odd) EXPECT_TRUE(fs::exists(in(name))) << name;
}

}  // namespace
}  // namespace vistrel::studio
