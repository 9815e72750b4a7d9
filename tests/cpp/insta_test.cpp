// The Instagram export reader: small exports generated here as ZIP files and as folders, in the
// JSON and the HTML form, then the readers one by one.

#include "insta/insta.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "insta/read.hpp"

namespace vistrel::insta {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using files = std::vector<std::pair<std::string, std::string>>;  // path in the export, content

// A fresh directory under the system temp path for one test, removed with everything inside it
// when the test ends. mkdtemp fills in the XXXXXX in place, so the pattern must be a writable
// buffer, and the path is taken from what it returns.
struct temp_dir {
  fs::path path;
  temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "insta-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~temp_dir() { fs::remove_all(path); }
  // Copying is off, because a copy's destructor would remove the tree while the original still
  // points at it.
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

// Parent directories are made first so that nested export paths such as
// your_instagram_activity/content/posts_1.json can be written in one call. Binary mode keeps bytes
// like the \xFF of a fake JPEG exactly as given.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Streams the whole file through rdbuf into a string. Binary mode returns ZIP bytes unchanged so
// they can be patched and written back.
std::string read_whole(const fs::path& path) {
  std::ostringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// ZIP_TRUNCATE makes a reused path start empty. With 0 as the last argument, zip_source_buffer
// does not take ownership of the content, so the strings in entries must outlive zip_close, which
// is where the archive is actually written. EXPECT is used rather than ASSERT because gtest's
// ASSERT macros cannot return from a function that returns a value.
fs::path write_zip(const fs::path& path, const files& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << name;
    // Level 1 deflate keeps the multi-megabyte padded entries in the limit tests quick to
    // compress.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);  // fast, for the big ones
  }
  // Nothing reaches the disk until zip_close. A nonzero result means the archive is incomplete.
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

// The same entry list written as plain files under root, so the zip and folder forms of a test
// hold identical bytes.
fs::path write_folder(const fs::path& root, const files& entries) {
  for (const auto& [name, content] : entries) write_file(root / name, content);
  return root;
}

// Text as Instagram's JSON writes it: every byte of its UTF-8 a character of its own.
std::string mojibake(const std::string& text) {
  // Each byte of the input UTF-8 becomes one code point, re-encoded as UTF-8. For example, "é" is
  // C3 A9: 0xC3 gives C3 83 (0xC0|3, 0x80|0x03) and 0xA9 gives C2 A9, so one character turns into
  // two. ASCII bytes pass through unchanged.
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// JSON as Instagram writes it: everything above ASCII escaped.
std::string instagram_json(const json& j) { return j.dump(-1, ' ', true); }

// One comment record shaped like the export's string_map_data. Only the comment text is mangled,
// the owner is stored as given, and the time lives under the Time entry's timestamp while the
// Comment entry's own timestamp stays 0.
json comment(const std::string& text, const std::string& owner, std::int64_t at) {
  return {{"media_list_data", json::array()},
          {"string_map_data",
           {{"Comment", {{"href", ""}, {"value", mojibake(text)}, {"timestamp", 0}}},
            {"Media Owner", {{"href", ""}, {"value", owner}, {"timestamp", 0}}},
            {"Time", {{"href", ""}, {"value", ""}, {"timestamp", at}}}}}};
}

// A single-photo post: the caption is the post's own title, its photo's title is empty, and both
// carry the same creation time.
json post(const std::string& caption, std::int64_t at) {
  return {{"media", {{{"uri", "media/posts/202311/1.jpg"}, {"creation_timestamp", at}, {"title", ""}}}},
          {"title", mojibake(caption)},
          {"creation_timestamp", at}};
}

// The profile document shape, with the name at profile_user[0].string_map_data.Username.value.
json profile(const std::string& username) {
  return {{"profile_user",
           {{{"title", ""},
             {"media_map_data", json::object()},
             {"string_map_data", {{"Username", {{"href", ""}, {"value", username}, {"timestamp", 0}}}}}}}}};
}

// Reduces items to their texts so whole lists can be compared with one EXPECT_EQ.
std::vector<std::string> texts(const std::vector<InstaItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

// Same as texts, for the timestamps, so order and times can be checked separately.
std::vector<std::int64_t> times(const std::vector<InstaItem>& items) {
  std::vector<std::int64_t> out;
  for (const auto& i : items) out.push_back(i.at);
  return out;
}

// Each export is read once as a ZIP and once unpacked into a folder.
enum class form { zip, folder };

// The zip and the folder get different names in the same temp directory, so one test can write
// both forms without them clashing.
fs::path write_export(const temp_dir& dir, form f, const files& entries) {
  return f == form::zip ? write_zip(dir.path / "instagram.zip", entries)
                        : write_folder(dir.path / "instagram", entries);
}

class ExportForms : public testing::TestWithParam<form> {};

// The lambda names each instance Zip or Folder, so a failure shows which form it came from.
INSTANTIATE_TEST_SUITE_P(Insta, ExportForms, testing::Values(form::zip, form::folder),
                         [](const auto& info) { return info.param == form::zip ? "Zip" : "Folder"; });

// Captions come out newest first across posts, reels and threads: 300, 200, 100, 050. The carousel
// post has no title of its own, so it takes its photo's title. Seven documents count: two content
// files, the threads file, three comment files and the profile. The message, the JPEG and the
// damaged post_comments_2 are not counted.
TEST_P(ExportForms, JsonExportGivesHisWordsInThreeLists) {
  const files entries = {
      {"your_instagram_activity/content/posts_1.json",
       instagram_json({post("Café by the sea at dusk", 1700000300),
                       // A carousel: the post has no title of its own, its photo does.
                       {{"media",
                         {{{"uri", "media/posts/202311/2.jpg"},
                           {"creation_timestamp", 1700000100},
                           {"title", "Morning fog on the river"}}}}}})},
      {"your_instagram_activity/content/reels.json",
       instagram_json({{"ig_reels_media",
                        {{{"media", {{{"title", "Reel of the harbour"}, {"creation_timestamp", 1700000200}}}}}}}})},
      {"your_instagram_activity/threads/threads_and_replies.json",
       instagram_json({{"text_post_app_text_posts",
                        {{{"media", {{{"title", "A thread post"}, {"creation_timestamp", 1700000050}}}}}}}})},
      {"your_instagram_activity/comments/post_comments_1.json",
       instagram_json({comment("Thank you Anna, that light was lucky", "Bob.Lens", 1700000500),
                       comment("What a view from up there", "anna.k", 1700000400)})},
      {"your_instagram_activity/comments/reels_comments.json",
       instagram_json({{"comments_reels_comments", {comment("Lovely tones", "carl", 1700000450)}}})},
      {"your_instagram_activity/comments/hype_comments.json", instagram_json({comment("Not his words", "carl", 1)})},
      {"personal_information/personal_information/personal_information.json", instagram_json(profile("bob.lens"))},
      // Never read: direct messages (even in a folder named like posts), media, damaged JSON.
      {"your_instagram_activity/messages/inbox/posts_fan_123/message_1.json",
       instagram_json({{"title", "Posts Fan"}, {"messages", {{{"content", "hi"}, {"timestamp_ms", 1}}}}})},
      {"media/posts/202311/1.jpg", "\xFF\xD8\xFF\xE0 not json"},
      {"your_instagram_activity/comments/post_comments_2.json", "[{\"string_map_data\": "},
  };
  temp_dir dir;
  // Blanks before the path and a trailing newline are added on purpose, so the reader has to trim
  // its argument before opening it.
  const auto r = read_instagram_export("  " + write_export(dir, GetParam(), entries).string() + "\n");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->username, "bob.lens");
  EXPECT_EQ(texts(r->captions), (std::vector<std::string>{"Café by the sea at dusk", "Reel of the harbour",
                                                          "Morning fog on the river", "A thread post"}));
  EXPECT_EQ(times(r->captions), (std::vector<std::int64_t>{1700000300, 1700000200, 1700000100, 1700000050}));
  // The owner is his own name in other letters: a reply.
  EXPECT_EQ(texts(r->replies), std::vector<std::string>{"Thank you Anna, that light was lucky"});
  // The reels comment (450) comes before the post comment (400) even though it is in a later file,
  // because comments are ordered by time and not by file.
  EXPECT_EQ(texts(r->comments), (std::vector<std::string>{"Lovely tones", "What a view from up there"}));
  EXPECT_EQ(times(r->comments), (std::vector<std::int64_t>{1700000450, 1700000400}));
  EXPECT_EQ(r->files, 7u);  // the hype file counts, though it adds nothing
}

// The HTML form has no timestamps in the shapes read here, so every caption's time is 0. "Two
// words" is dropped because HTML captions need three words, and BOB.LENS still matches the profile
// name bob.lens, so that comment is a reply.
TEST_P(ExportForms, HtmlExportGivesHisWordsInThreeLists) {
  const std::string row =
      R"(<tr><td class="_2pin _a6_q">{label}<div><div>{value}</div><div>Jan 1, 2024</div></div></td></tr>)";
  // Each call copies the row template. The 7 in both replacements is the length of "{label}" and
  // of "{value}".
  const auto cell = [&](const std::string& label, const std::string& value) {
    std::string s = row;
    s.replace(s.find("{label}"), 7, label);
    s.replace(s.find("{value}"), 7, value);
    return s;
  };
  const files entries = {
      {"your_instagram_activity/content/posts_1.html",
       "<html><body><div class=\"pam\"><h2 class=\"_3-95 _2pim _a6-h _a6-i\">Golden light over the harbour</h2>"
       "<div><img src=\"media/posts/1.jpg\"></div></div>"
       "<div class=\"pam\"><h2>Two words</h2></div>"
       "<div class=\"pam\"><h2 class=\"x\">Fish &amp; chips <b>by</b>&nbsp;the quay</h2></div></body></html>"},
      {"your_instagram_activity/comments/post_comments_1.html",
       "<table>" + cell("Comment", "Thank you, Anna!") + cell("Media Owner", "BOB.LENS") + "</table><table>" +
           cell("Comment", "Great framing here") + cell("Media Owner", "anna.k") + "</table>"},
      {"personal_information/personal_information/personal_information.html",
       "<table>" + cell("Name", "Bob") + cell("Username", "bob.lens") + "</table>"},
  };
  temp_dir dir;
  const auto r = read_instagram_export(write_export(dir, GetParam(), entries).string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->username, "bob.lens");
  EXPECT_EQ(texts(r->captions),
            (std::vector<std::string>{"Golden light over the harbour", "Fish & chips by\u00A0the quay"}));
  EXPECT_EQ(times(r->captions), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(texts(r->replies), std::vector<std::string>{"Thank you, Anna!"});
  EXPECT_EQ(texts(r->comments), std::vector<std::string>{"Great framing here"});
  EXPECT_EQ(r->files, 3u);
}

// Wanted files are found only outside messages, so an export holding only direct messages and
// their photos is reported as having no posts or comments.
TEST_P(ExportForms, OnlyMessagesIsNoExport) {
  temp_dir dir;
  const auto path = write_export(
      dir, GetParam(),
      {{"your_instagram_activity/messages/inbox/anna_1/message_1.json", instagram_json({{"title", "Anna"}})},
       {"your_instagram_activity/messages/inbox/anna_1/photos/1.jpg", "\xFF\xD8"}});
  const auto r = read_instagram_export(path.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "No posts or comments were found in that download. Make sure it includes Posts and Comments.");
}

// With no profile document the username is empty, so no owner can match it. Both comments stay
// comments, ordered newest first by their Time stamps, 2 then 1.
TEST(InstaExport, WithoutProfileEveryCommentIsAComment) {
  temp_dir dir;
  const auto path = write_zip(
      dir.path / "x.zip",
      {{"your_instagram_activity/comments/post_comments_1.json",
        instagram_json({comment("On my own post", "bob.lens", 2), comment("On someone else's", "anna.k", 1)})}});
  const auto r = read_instagram_export(path.string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->username, "");
  EXPECT_TRUE(r->replies.empty());
  EXPECT_EQ(texts(r->comments), (std::vector<std::string>{"On my own post", "On someone else's"}));
}

// 700 numbered posts at times 1001 to 1700, plus two spellings of one caption and a tie at 7000.
// After sorting newest first, the two ties keep their export order, the 6000 "golden hour"
// survives and the 5000 one is dropped as the same words.
TEST(InstaExport, ListsAreNewestFirstEachTextOnceAndCapped) {
  json posts = json::array();
  for (int i = 1; i <= 700; ++i) posts.push_back(post("Caption number " + std::to_string(i), 1000 + i));
  // Same words, other case and blanks: only the newer one stays, as written.
  posts.push_back(post("  Golden HOUR at the pier ", 5000));
  posts.push_back(post("golden hour at the pier", 6000));
  // Equal times keep the export's order.
  posts.push_back(post("Tie first", 7000));
  posts.push_back(post("Tie second", 7000));
  temp_dir dir;
  const auto path =
      write_zip(dir.path / "x.zip", {{"your_instagram_activity/content/posts_1.json", instagram_json(posts)}});
  const auto r = read_instagram_export(path.string());
  ASSERT_TRUE(r) << r.error().text;
  // The expected last item fixes the count: 3 special captions plus numbers 700 down to 104, which
  // is 597, gives 600.
  ASSERT_EQ(r->captions.size(), list_limit);
  EXPECT_EQ(texts(r->captions).at(0), "Tie first");
  EXPECT_EQ(texts(r->captions).at(1), "Tie second");
  EXPECT_EQ(texts(r->captions).at(2), "golden hour at the pier");
  EXPECT_EQ(texts(r->captions).at(3), "Caption number 700");
  // 3 + 597 captions: the oldest kept is number 104.
  EXPECT_EQ(r->captions.back().text, "Caption number 104");
  EXPECT_EQ(r->captions.back().at, 1104);
}

// Each bad pick must give its own message. Text named .zip and an empty file both read as not a
// ZIP. A missing path reports the system's error text. An empty folder is a readable export with
// nothing in it.
TEST(InstaExport, FailuresSayWhatToPick) {
  temp_dir dir;
  write_file(dir.path / "notes.zip", "just some text, not an archive");
  write_file(dir.path / "empty.zip", "");
  const std::string not_zip = "That isn't a .zip from Instagram. Pick the .zip, or the folder you unzipped it into.";
  struct case_ {
    const char* name;
    std::string path;
    std::string text;
  } cases[] = {
      {"not a zip", (dir.path / "notes.zip").string(), not_zip},
      {"empty file", (dir.path / "empty.zip").string(), not_zip},
      {"named pipe", (dir.path / "pipe.zip").string(), not_zip},
      {"missing", (dir.path / "gone.zip").string(), "Couldn't open that file: No such file or directory"},
      {"empty folder", dir.path.string() + "/empty",
       "No posts or comments were found in that download. Make sure it includes Posts and Comments."},
  };
  // The FIFO is made after the cases only hold its path as a string. Opening a FIFO for reading
  // blocks until a writer appears, so this case only finishes if the reader turns it down without
  // such an open.
  ASSERT_EQ(::mkfifo((dir.path / "pipe.zip").c_str(), 0600), 0);
  fs::create_directory(dir.path / "empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_instagram_export(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(InstaExport, KeysKeepTheirOrder) {
  // The aggregate is initialised in order: username, captions, replies, comments, files.
  // ordered_json keeps that order, which is what the expected string spells out.
  const InstaText t{"bob", {{"c", 3}}, {{"r", 2}}, {{"m", 1}}, 4};
  EXPECT_EQ(nlohmann::ordered_json(t).dump(),
            R"({"username":"bob","captions":[{"text":"c","at":3}],"replies":[{"text":"r","at":2}],)"
            R"("comments":[{"text":"m","at":1}],"files":4})");
}

// ---- limits ----

const std::string hidden_json = R"([{"title":"Hidden caption","creation_timestamp":9}])";
// One readable comment file, so each limits test still yields a successful export and can check
// that only the oversized or out-of-reach entries were left out.
const files small_comments = {
    {"your_instagram_activity/comments/post_comments_1.json", instagram_json({comment("Seen", "x", 1)})}};

// Blank padding leaves the caption readable, while the total length sets the size. The entry of
// exactly entry_limit bytes is read, the one a byte over is skipped, and files counts only the
// comments and the posts_1 entry.
TEST(InstaLimits, EntriesOverTheLimitAreSkipped) {
  // HTML padded with blanks: only the size decides, and it is quick to read.
  const std::string at_limit = "<h2>Caption at the limit</h2>", over = "<h2>Hidden caption over it</h2>";
  files entries = small_comments;
  entries.push_back(
      {"your_instagram_activity/content/posts_1.html", at_limit + std::string(entry_limit - at_limit.size(), ' ')});
  entries.push_back(
      {"your_instagram_activity/content/posts_2.html", over + std::string(entry_limit + 1 - over.size(), ' ')});
  temp_dir dir;
  // Both forms are written into the same temp directory under different names, so the second write
  // does not disturb the first.
  for (form f : {form::zip, form::folder}) {
    SCOPED_TRACE(f == form::zip ? "zip" : "folder");
    const auto r = read_instagram_export(write_export(dir, f, entries).string());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(texts(r->captions), std::vector<std::string>{"Caption at the limit"});
    EXPECT_EQ(r->files, 2u);
  }
}

// An archive that declares a small size for an entry that inflates far past the limit.
TEST(InstaLimits, DeclaredSizesAreNotTrusted) {
  temp_dir dir;
  // The posts entry comes first, so its local header starts at byte 0 and its record is the first
  // in the central directory. Its real size is more than ten million bytes past the limit.
  files entries = {
      {"your_instagram_activity/content/posts_1.json", hidden_json + std::string(entry_limit + 10'000'000, ' ')}};
  entries.insert(entries.end(), small_comments.begin(), small_comments.end());
  std::string bytes = read_whole(write_zip(dir.path / "honest.zip", entries));
  // ZIP header fields are little-endian, so put32 and get32 write and read the low byte first.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto get32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // The first entry's uncompressed size, in its local header (first in the file) and in the
  // central directory (where the end record points).
  const std::size_t end_record = bytes.rfind("PK\x05\x06");
  ASSERT_NE(end_record, std::string::npos);
  const std::size_t central = get32(end_record + 16);
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  ASSERT_EQ(bytes.compare(central, 4, "PK\x01\x02"), 0);
  // Offset 22 in a local file header and offset 24 in a central directory record both hold the
  // uncompressed size. Both are set to 100, while the compressed data still inflates to the full
  // size.
  put32(22, 100);
  put32(central + 24, 100);
  write_file(dir.path / "lying.zip", bytes);

  const auto r = read_instagram_export((dir.path / "lying.zip").string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->captions.empty());
  EXPECT_EQ(texts(r->comments), std::vector<std::string>{"Seen"});
  // Only the comments file counts, so the inflated caption was refused however small its declared
  // size.
  EXPECT_EQ(r->files, 1u);
}

// read_at_most pulls from a source that fills buf with up to n bytes and returns the count, 0 at
// the end, or -1 on failure.
TEST(InstaLimits, ReadingStopsJustPastTheLimit) {
  // A source that never ends, one that ends at the limit, and one that fails.
  std::size_t produced = 0;
  const auto endless = [&](char* buf, std::size_t n) {
    std::fill(buf, buf + n, 'x');
    produced += n;
    return static_cast<long>(n);
  };
  EXPECT_FALSE(read_at_most(endless, 100'000));
  // Exactly one byte past the limit was requested in total, so the reader can tell that an endless
  // source is over the limit without reading more.
  EXPECT_EQ(produced, 100'001u);

  std::size_t left = 100'000;
  const auto exact = [&](char* buf, std::size_t n) {
    n = std::min(n, left);
    std::fill(buf, buf + n, 'x');
    left -= n;
    return static_cast<long>(n);
  };
  // A source that ends right at the limit is accepted whole. value_or("") turns a refusal into
  // size 0, so a wrong refusal fails this check.
  EXPECT_EQ(read_at_most(exact, 100'000).value_or("").size(), 100'000u);
  // A source that fails on its first read gives no result, not an empty string.
  EXPECT_FALSE(read_at_most([](char*, std::size_t) { return -1L; }, 10));
}

// The export holds a file link and a directory link that both lead outside it to a caption, a link
// back to its own root, and a caption 100 levels down. Only the comments file may be read.
// Following the loop link would make the walk unbounded.
TEST(InstaFolder, LinksAreNotFollowedAndDepthIsBounded) {
  temp_dir dir;
  const fs::path outside = write_folder(dir.path / "outside", {{"content/posts_1.json", hidden_json}});
  const fs::path root = write_folder(dir.path / "export", small_comments);
  fs::create_directories(root / "your_instagram_activity/content");
  fs::create_symlink(outside / "content/posts_1.json", root / "your_instagram_activity/content/posts_1.json");
  fs::create_directory_symlink(outside / "content", root / "your_instagram_activity/posts");
  fs::create_directory_symlink(root, root / "your_instagram_activity/loop");
  // A caption far deeper than any export is left alone.
  fs::path deep = root;
  for (int i = 0; i < 100; ++i) deep /= "d";
  write_file(deep / "posts_1.json", hidden_json);

  const auto r = read_instagram_export(root.string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->captions.empty());
  EXPECT_EQ(texts(r->comments), std::vector<std::string>{"Seen"});
  EXPECT_EQ(r->files, 1u);
}

// The export sits under folders named messages and "posts and comments". The path rules must apply
// only to paths inside the export, or the caption would be excluded, or the whole folder taken for
// something else.
TEST(InstaFolder, WhereTheFolderLivesDoesNotMatter) {
  // Words of the paths' rules in the folder's own location ("comments", "messages") change nothing.
  temp_dir dir;
  const auto root =
      write_folder(dir.path / "messages" / "posts and comments",
                   {{"your_instagram_activity/content/posts_1.json", instagram_json({post("A calm grey sea", 1)})}});
  const auto r = read_instagram_export(root.string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(texts(r->captions), std::vector<std::string>{"A calm grey sea"});
}

// ---- the readers ----

TEST(InstaReaders, WantedPaths) {
  // Paths are given relative to the export root with a leading slash. The extension is matched in
  // any case, and a posts_1 file is wanted even at the root.
  for (const char* path :
       {"/your_instagram_activity/content/posts_1.json", "/your_instagram_activity/content/reels.json",
        "/your_instagram_activity/comments/post_comments_1.html",
        "/your_instagram_activity/threads/threads_and_replies.json",
        "/personal_information/personal_information/personal_information.json",
        "/personal_information/personal_information/Profile_Information.HTML", "/posts_1.JSON"})
    EXPECT_TRUE(wanted(path)) << path;
  // Folders named like posts inside messages, media files, extra suffixes like .bak, likes and
  // other personal information files are all refused.
  for (const char* path :
       {"/your_instagram_activity/messages/inbox/posts_fan/message_1.json", "/media/posts/202311/1.jpg",
        "/your_instagram_activity/content/posts_1.json.bak", "/your_instagram_activity/likes/liked_posts.json",
        "/personal_information/information_about_you/account_based_in.json"})
    EXPECT_FALSE(wanted(path)) << path;
}

TEST(InstaReaders, FixUndoesInstagramsByteEscapes) {
  struct case_ {
    const char* name;
    std::string text;
    std::string fixed;
  } cases[] = {
      {"accent", "Caf\u00C3\u00A9", "Café"},
      {"emoji", "\u00F0\u009F\u0098\u0080 sunset", "😀 sunset"},
      {"plain ascii", "plain words", "plain words"},
      {"a character above U+00FF", "Caf\u00C3\u00A9 \u2713", "Caf\u00C3\u00A9 \u2713"},
      {"bytes that are not UTF-8", "\u00C3 and \u00E9", "\u00C3 and \u00E9"},
      {"not UTF-8 at all", "\xC3(", "\xC3("},
  };
  // fix turns the one-code-point-per-byte text back into UTF-8 only when every character is at
  // most U+00FF and the bytes form valid UTF-8. Otherwise the text is returned unchanged, even the
  // parts that could have been fixed, as the U+2713 case shows.
  for (const auto& c : cases) EXPECT_EQ(fix(c.text), c.fixed) << c.name;
}

TEST(InstaReaders, UsernameIsTheFirstFound) {
  struct case_ {
    const char* name;
    json value;
    std::optional<std::string> username;
  } cases[] = {
      {"capitalised key first",
       {{"a", {{"username", {{"value", "late"}}}}}, {"Username", {{"value", "first"}}}},
       "first"},
      {"lower-case key", {{"x", {{"username", {{"value", "b\u00C3\u00B8b"}}}}}}, "bøb"},
      {"first element of a list",
       json::array({json::object(), {{"Username", {{"value", "one"}}}}, {{"Username", {{"value", "two"}}}}}), "one"},
      {"a blank name is none", {{"Username", {{"value", " "}}}, {"z", {{"username", {{"value", "next"}}}}}}, "next"},
      {"value not text", {{"Username", {{"value", 3}}}}, std::nullopt},
      {"nothing", {{"Name", {{"value", "Bob"}}}}, std::nullopt},
  };
  // Keys are visited in the sorted order of nlohmann::json, so "Username" (U, 0x55) comes before
  // "a" (0x61). A blank or non-text name is passed over, and a found name is run through fix, as
  // "bøb" shows.
  for (const auto& c : cases) EXPECT_EQ(find_username(c.value), c.username) << c.name;
}

TEST(InstaReaders, CaptionTimesAreWholeNumbersOrZero) {
  const json value = json::parse(R"([
    {"title": "whole", "creation_timestamp": 1700000000},
    {"title": "fractional", "creation_timestamp": 1.5},
    {"title": "text", "creation_timestamp": "1700000000"},
    {"title": "too large", "creation_timestamp": 18446744073709551615},
    {"title": "missing"},
    {"title": "   "},
    {"title": 42}])");
  // captions keeps document order, and the newest-first sort happens only at the export level.
  // Titles that are blank or not text are dropped. Only an integer that fits int64 is kept as a
  // time: 2^64-1, 1.5 and "1700000000" all become 0.
  const auto found = captions(value);
  EXPECT_EQ(texts(found), (std::vector<std::string>{"whole", "fractional", "text", "too large", "missing"}));
  EXPECT_EQ(times(found), (std::vector<std::int64_t>{1700000000, 0, 0, 0, 0}));
}

TEST(InstaReaders, CommentsNestedInCommentsAreNotReadTwice) {
  json outer = comment("Outer words", "me", 2);
  outer["replies"] = {comment("Inner words", "me", 1)};
  const json value = {outer, comment("Elsewhere", "anna", 3), {{"string_map_data", {{"Comment", {{"value", 5}}}}}}};
  // The owner "me" matches "ME" regardless of case, so the outer comment is a reply. The comment
  // nested under its replies key is not collected again. An entry whose Comment value is a number
  // yields nothing.
  const auto c = comments(value, "ME");
  EXPECT_EQ(texts(c.replies), std::vector<std::string>{"Outer words"});
  EXPECT_EQ(texts(c.comments), std::vector<std::string>{"Elsewhere"});
}

// The command streams each document; its finds must be those of the readers on the parsed tree,
// which keeps members in key order and only the last of a repeated key.
TEST(InstaReaders, StreamingFindsWhatTheTreeWalkFinds) {
  // Each document goes through the streaming read_json and through the tree readers on
  // json::parse. The two must agree, including parse's rule that the last of a repeated key wins
  // and its sorted key order. For example, in the second case "a" ends as [], so neither A1 nor A2
  // is a caption.
  struct case_ {
    const char* name;
    const char* doc;
    std::vector<std::string> captions, comments;
    std::optional<std::string> username;
  } cases[] = {
      {"members in key order, the object's own first",
       R"({"b":{"title":"B"},"a":{"title":"A"},"title":"own","creation_timestamp":3})", {"own", "A", "B"}, {}, {}},
      {"the last of a repeated key", R"({"a":{"title":"A1"},"b":{"title":"B"},"a":{"title":"A2"},"t":1,"a":[]})",
       {"B"}, {}, {}},
      {"a repeated title that is no longer text", R"({"title":"x","title":7,"c":{"title":"kept"}})", {"kept"}, {}, {}},
      {"a comment hides the comments inside it, not its captions",
       R"([{"z":{"string_map_data":{"Comment":{"value":"inner"}}},"title":"t",)"
       R"("string_map_data":{"Time":{"timestamp":4},"Comment":{"value":"outer"},"Media Owner":{"value":"me"}}}])",
       {"t"}, {"outer"}, {}},
      {"a repeated string_map_data", R"({"string_map_data":{"Comment":{"value":"a"}},"string_map_data":{"Time":{}},)"
       R"("x":{"string_map_data":{"Comment":{"value":"inner"}}}})",
       {}, {"inner"}, {}},
      {"the name first found in key order",
       R"({"z":{"username":{"value":"late"}},"Username":{"value":" "},"a":{"Username":{"value":"first"}}})", {}, {},
       "first"},
  };
  // OwnedComment wraps the item with its owner, so the texts helper cannot be used here directly.
  const auto item_texts = [](const std::vector<OwnedComment>& found) {
    std::vector<std::string> out;
    for (const auto& c : found) out.push_back(c.item.text);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The want_ flags are bits, OR-ed together to ask for all three kinds of finds in one pass.
    const auto streamed = read_json(c.doc, want_captions | want_comments | want_username);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(texts(streamed->captions), c.captions);
    EXPECT_EQ(item_texts(streamed->comments), c.comments);
    EXPECT_EQ(streamed->username, c.username);
    const json tree = json::parse(c.doc);
    EXPECT_EQ(texts(captions(tree)), c.captions);
    EXPECT_EQ(item_texts(owned_comments(tree)), c.comments);
    EXPECT_EQ(find_username(tree), c.username);
  }
  // Only what is asked for, and nothing from a document that is not JSON.
  const auto only = read_json(cases[3].doc, want_comments);
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->captions.empty() && !only->username);
  EXPECT_EQ(only->comments.at(0).owner, "me");
  EXPECT_EQ(only->comments.at(0).item.at, 4);
  // Empty input, an unclosed array, text after the document and a number too large for a double
  // are each refused as a whole.
  for (const char* broken : {"", "[{\"title\":\"x\"}", "{\"title\":\"x\"} trailing", "{\"a\":1e999}"})
    EXPECT_FALSE(read_json(broken, want_captions)) << broken;
}

TEST(InstaReaders, StripTags) {
  struct case_ {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p class=\"a\">Hello <b>there</b></p>", "Hello there"},
      {"Fish &amp; chips &lt;3 &quot;yes&quot; &apos;no&apos;", "Fish & chips <3 \"yes\" 'no'"},
      {"&amp;lt; once", "&lt; once"},
      {"caf&#233; caf&#xE9; caf&#XE9;", "café café café"},
      {"&copy; &unknown; &#xD800; &#x110000; &#; &#x; &#12a;", "&copy; &unknown; &#xD800; &#x110000; &#; &#x; &#12a;"},
      {"&averyveryverylong; &#00000000065;", "&averyveryverylong; &#00000000065;"},
      {"&&amp; & alone", "&& & alone"},
      {"&nbsp; \t spaced \n&nbsp;", "spaced"},
      {"before <unclosed tag", "before"},
      {"a > b", "a > b"},
  };
  // Entities are decoded once (&amp;lt; gives &lt;), as named or numeric references in decimal or
  // hex with x or X. Unknown names, surrogates, values above U+10FFFF, empty or malformed numbers
  // and over-long names or digit runs are left as written. Blanks and no-break spaces are trimmed
  // from the ends, and an unclosed tag drops the rest of the text.
  for (const auto& c : cases) EXPECT_EQ(strip_tags(c.html), c.text) << c.html;
}

TEST(InstaReaders, HtmlValuesAndTheOwnerAfterEachComment) {
  const std::string html =
      "<td>Comment<div><div>First <i>one</i></div></div></td><td>Media Owner<div><div>Bob</div></div></td>"
      "<td>Comment<div><div>Second</div></div></td><td>Comment<div><div>Third</div></div></td>"
      "<td>Media Owner<div><div>anna</div></div></td><td>Comment</td><td>Comment<div><div>Last, no owner after";
  // The bare <td>Comment</td> has no value div, so it gives no value, which leaves four. Each
  // value's at is the byte offset of its label in the HTML.
  const auto values = html_values(html, "Comment");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].text, "First one");
  EXPECT_EQ(values[0].at, html.find("Comment"));
  EXPECT_EQ(values[3].text, "Last, no owner after");

  // A comment's owner is a Media Owner label that comes after it and before the next comment.
  // First one is followed by Bob, which matches "bob" regardless of case, so it is a reply. Second
  // meets another comment first, so it has no owner. Third's owner is anna.
  const auto with_name = html_comments(html, "bob");
  EXPECT_EQ(texts(with_name.replies), std::vector<std::string>{"First one"});
  EXPECT_EQ(texts(with_name.comments), (std::vector<std::string>{"Second", "Third", "Last, no owner after"}));
  // With an empty name nothing can match, so all four values are comments.
  const auto without = html_comments(html, "");
  EXPECT_TRUE(without.replies.empty());
  EXPECT_EQ(without.comments.size(), 4u);
}

TEST(InstaReaders, HtmlCaptionsNeedThreeWords) {
  // The unclosed heading has three words but is dropped because its h2 never closes. "Two words"
  // is one word short.
  const auto found = html_captions(
      "<h2>Two words</h2><h2 class=\"c\">Three <b>whole</b> words</h2><h2>one&nbsp;two three</h2><h2>unclosed words "
      "here");
  // A no-break space parts words too.
  EXPECT_EQ(texts(found), (std::vector<std::string>{"Three whole words", "one\u00A0two three"}));
}

TEST(InstaReaders, DeepJsonDoesNotExhaustTheStack) {
  std::string deep;
  // 200,000 repeats of an object holding an array give 400,000 levels of nesting around one
  // object. The test passes only if parse and all three readers get through that depth without
  // running out of stack.
  for (int i = 0; i < 200'000; ++i) deep += "{\"a\":[";
  deep +=
      R"({"title":"deep caption","string_map_data":{"Comment":{"value":"deep comment"}},"Username":{"value":"deep"}})";
  for (int i = 0; i < 200'000; ++i) deep += "]}";
  // The .json extension makes parse return the JSON alternative of its variant, which std::get
  // then takes out.
  auto parsed = parse("/posts_1.json", deep);
  ASSERT_TRUE(parsed);
  const json& value = std::get<json>(*parsed);
  EXPECT_EQ(texts(captions(value)), std::vector<std::string>{"deep caption"});
  EXPECT_EQ(texts(comments(value, "").comments), std::vector<std::string>{"deep comment"});
  EXPECT_EQ(find_username(value), "deep");
}

}  // namespace
}  // namespace vistrel::insta
