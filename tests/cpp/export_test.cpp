// Saving an export: where the folder goes, what its name keeps, a second export with the same
// name, the files' names, and the failures.

#include "export/export.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dispatch.hpp"
#include "test_files.hpp"

namespace vistrel::exports {
namespace {

namespace fs = std::filesystem;

using test_files::read;
using test_files::write;

// File names in dir, sorted so comparisons don't depend on the order the directory is read in.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A private home without a user-dirs.dirs.
class Export : public testing::Test {
 protected:
  // Each test starts from an empty home with HOME and XDG_CONFIG_HOME pointing into it, so no
  // user-dirs.dirs exists and the download folder falls back to Downloads under this home.
  void SetUp() override {
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home); }

  // Named by process id so separate runs of the test binary don't share a home.
  fs::path home = fs::temp_directory_path() / ("vistrel-export-" + std::to_string(::getpid()));
  fs::path downloads = home / "Downloads";
  // The first file starts with a UTF-8 byte-order mark and holds a CRLF, so reading it back checks
  // the bytes were saved unchanged.
  const std::vector<ExportFile> files = {{"leads.csv", "\xEF\xBB\xBFName\r\nAnna"}, {"do-not-contact.csv", "Value"}};
};

// The flag says whether dots survive: kept for file names, dropped for folder names, so "../a/b.c"
// becomes "abc" but "../leads.csv" keeps its dots.
TEST_F(Export, NamesKeepLettersOfAnyScriptDigitsBlanksHyphensAndUnderscores) {
  const struct {
    const char* name;
    std::string in;
    bool dots;
    std::string want;
  } cases[] = {
      {"the usual name", "VISTREL export 2025-03-07 at 0905", false, "VISTREL export 2025-03-07 at 0905"},
      {"slashes and dots dropped", "../a/b.c", false, "abc"},
      {"dots kept for files", "../leads.csv", true, "..leads.csv"},
      {"other scripts kept", "Экспорт 東京 ٣ café", false, "Экспорт 東京 ٣ café"},
      {"marks stay with their letters", "हिन्दी", false, "हिन्दी"},
      {"punctuation, symbols and controls dropped", "a:b*c?\"d<e>|f\tg\nh€😀", false, "abcdefgh"},
      {"bytes that aren't UTF-8 dropped", "a\xff\xe2\x80z", false, "az"},
      {"NUL dropped", std::string("a\0b", 3), false, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_name(c.in, c.dots), c.want);
  }
}

TEST_F(Export, FilesGoIntoANewFolderInDownloads) {
  const auto path = save_export("VISTREL export 2025-03-07 at 0905", files);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, (downloads / "VISTREL export 2025-03-07 at 0905").string());
  // Exactly the two exported files, which also shows no temporary file was left beside them.
  EXPECT_EQ(names_in(*path), (std::vector<std::string>{"do-not-contact.csv", "leads.csv"}));  // no temporary left
  EXPECT_EQ(read(fs::path(*path) / "leads.csv"), files[0].content);
}

// Trace: the first save takes the plain name, the second gets " 2"; a plain file named " 3" blocks
// that number too, so the third save gets " 4".
TEST_F(Export, ATakenNameGetsTheNextNumber) {
  EXPECT_EQ(*save_export("VISTREL export", files), (downloads / "VISTREL export").string());
  EXPECT_EQ(*save_export("VISTREL export", files), (downloads / "VISTREL export 2").string());
  // A file of the next name counts as taken too.
  write(downloads / "VISTREL export 3", "");
  EXPECT_EQ(*save_export("VISTREL export", files), (downloads / "VISTREL export 4").string());
  EXPECT_EQ(read(downloads / "VISTREL export" / "leads.csv"), files[0].content);  // the first stays
}

// A folder name that cleans to nothing falls back to "VISTREL export", and an empty file list
// still makes the folder.
TEST_F(Export, ANameOfDroppedCharactersBecomesTheDefault) {
  EXPECT_EQ(*save_export("///", {}), (downloads / "VISTREL export").string());
  EXPECT_TRUE(fs::is_directory(downloads / "VISTREL export"));
}

// A file name that cleans to nothing, or only to dots, fails the whole save with "Bad name", and
// no folder is left behind.
TEST_F(Export, AFileNameThatCleansToNothingMakesNoFolder) {
  for (const char* bad : {"///", ".", "..", "/./"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(save_export("x", {files[0], {bad, "text"}}).error().text, "Bad name");
  }
  EXPECT_FALSE(fs::exists(downloads / "x"));
}

// XDG_DOWNLOAD_DIR is read with $HOME expanded and a trailing slash dropped, blanks around the key
// and "=" allowed; a relative or unquoted value, or any other key, leaves the Downloads fallback.
TEST_F(Export, TheDesktopsDownloadFolderIsUsed) {
  const struct {
    const char* name;
    std::string line;
    fs::path want;
  } cases[] = {
      {"under the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements/\"", home / "Téléchargements"},
      {"an absolute path", "  XDG_DOWNLOAD_DIR = \"" + (home / "dl").string() + "\"", home / "dl"},
      {"a relative path is ignored", "XDG_DOWNLOAD_DIR=\"dl\"", downloads},
      {"an unquoted value is ignored", "XDG_DOWNLOAD_DIR=$HOME/dl", downloads},
      {"another key is ignored", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", downloads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(home / ".config" / "user-dirs.dirs", "# written by xdg-user-dirs-update\n" + c.line + "\n");
    EXPECT_EQ(downloads_folder(), c.want.string());
  }
  write(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  const auto path = save_export("x", files);
  ASSERT_TRUE(path) << path.error().text;
  // The folder named in user-dirs.dirs is created when it doesn't exist yet.
  EXPECT_EQ(*path, (home / "Téléchargements" / "x").string());  // made when missing
  // Without XDG_CONFIG_HOME, ~/.config holds the file.
  ::unsetenv("XDG_CONFIG_HOME");
  // The result is the same because the unset variable pointed at home/.config, the very folder the
  // fallback uses.
  EXPECT_EQ(downloads_folder(), (home / "Téléchargements").string());
}

// Unset and empty HOME give the same message; a plain file standing where Downloads belongs makes
// the save fail with the system's error text and nothing added.
TEST_F(Export, FailuresAnswerTheSystemsText) {
  ::unsetenv("HOME");
  EXPECT_EQ(save_export("x", files).error().text, "Couldn't find your home folder.");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(save_export("x", files).error().text, "Couldn't find your home folder.");
  ::setenv("HOME", home.c_str(), 1);
  write(downloads, "a file where the folder belongs");
  const auto failed = save_export("x", files);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Not a directory");  // the system's text alone
}

// Run through the command table, the files argument is a list of objects with name and content,
// converted to records before the save.
TEST_F(Export, TheCommandReadsItsFilesAsRecords) {
  const lib::command* c = lib::find_command("save_export");
  ASSERT_NE(c, nullptr);
  const auto args = nlohmann::json::parse(R"({"folder":"VISTREL export","files":[{"name":"a.csv","content":"x"}]})");
  const auto path = c->run(args, "save_export", {});
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, (downloads / "VISTREL export").string());
  EXPECT_EQ(read(downloads / "VISTREL export" / "a.csv"), "x");
}

}  // namespace
}  // namespace vistrel::exports
