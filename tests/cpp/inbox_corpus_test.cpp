// The message reader over real mail: CPython's e-mail test messages (../shared/corpus/python-email,
// never copied here), each read as the inbox reads it and compared with Python's email package
// (message_peer.py), field by field. Where the two differ by a choice of ours, the table below
// says what we give and why.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovecot_peer.hpp"
#include "inbox/inbox.hpp"
#include "test_paths.hpp"

namespace vistrel::inbox {
namespace {

namespace fs = std::filesystem;

const fs::path repo = test_paths::source_dir();

std::optional<fs::path> python3() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / "python3").c_str(), X_OK) == 0) return fs::path(dir) / "python3";
  return std::nullopt;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The peer's reading of every message of the folder, keyed by file name.
nlohmann::json peer_reading(const fs::path& python, const fs::path& folder) {
  const fs::path script = repo / "tests" / "cpp" / "message_peer.py";
  const std::string command = "'" + python.string() + "' '" + script.string() + "' '" + folder.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << "message_peer.py: " << out;
  return j;
}

// Each field of one message, as we read it and as the peer does.
std::map<std::string, nlohmann::json> fields(const InboxMessage& m) {
  return {{"subject", m.subject},     {"fromEmail", m.fromEmail}, {"fromName", m.fromName}, {"date", m.date},
          {"messageId", m.messageId}, {"inReplyTo", m.inReplyTo}, {"text", m.text}};
}

std::map<std::string, nlohmann::json> peer_fields(const nlohmann::json& p, std::uint32_t uid) {
  std::string text = p.value("text", "");
  // HTML becomes text by our converter on both sides: what is compared is which part is read and
  // how it is decoded.
  if (p.value("textType", "") == "html") text = html_to_text(text);
  const glong chars = std::min<glong>(g_utf8_strlen(text.c_str(), -1), 8000);
  const std::unique_ptr<gchar, decltype(&g_free)> first(g_utf8_substring(text.c_str(), 0, chars), g_free);
  std::string id = p.value("messageId", "");
  if (id.empty()) id = "uid-1-" + std::to_string(uid);
  return {{"subject", p.value("subject", "")}, {"fromEmail", p.value("fromEmail", "")},
          {"fromName", p.value("fromName", "")}, {"date", p.value("date", "")},
          {"messageId", id},                     {"inReplyTo", p.value("inReplyTo", nlohmann::json::array())},
          {"text", std::string(first.get())}};
}

// Where the reader differs from Python by choice: the file, the field ("message": whether there
// is one at all), what the reader gives, and why.
struct choice {
  const char* file;
  const char* field;
  nlohmann::json ours;
  const char* why;
};

// "From: bbb@ddd.com (John X. Doe)": the old way of writing a name, in a comment. Python leaves
// comments out of the display name; GMime, like the mail programs people read with, takes the
// comment as the name, and a name is what the Replies screen shows.
constexpr const char* comment_name = "the name in a comment after the address is the sender's name";

const std::vector<choice>& choices() {
  static const std::vector<choice> table = {
      {"msg_01.txt", "fromName", "John X. Doe", comment_name},
      {"msg_03.txt", "fromName", "John X. Doe", comment_name},
      {"msg_04.txt", "fromName", "Barry A. Warsaw", comment_name},
      {"msg_06.txt", "fromName", "Barry A. Warsaw", comment_name},
      {"msg_14.txt", "fromName", "John X. Doe", comment_name},
      {"msg_19.txt", "message", false,
       "a source whose first line is no header field is not a message (Python reads it all as a body): an "
       "IMAP server's message always starts with its header, and GMime refuses such bytes"},
      {"msg_20.txt", "fromName", "John X. Doe", comment_name},
      {"msg_27.txt", "fromName", "Anne P. Erson", comment_name},
      {"msg_29.txt", "fromName", "John X. Doe", comment_name},
      {"msg_44.txt", "fromName", "Barry A. Warsaw", comment_name},
  };
  return table;
}

const choice* chosen_for(const std::string& file, const std::string& field) {
  const auto c = std::find_if(choices().begin(), choices().end(),
                              [&](const choice& c) { return file == c.file && field == c.field; });
  return c == choices().end() ? nullptr : &*c;
}

TEST(InboxCorpus, RealMailReadsAsPythonReadsIt) {
  const fs::path folder = repo.parent_path() / "shared" / "corpus" / "python-email";
  if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is missing";
  const auto python = python3();
  if (!python) GTEST_SKIP() << "python3 is not on the PATH";
  const nlohmann::json peer = peer_reading(*python, folder);
  ASSERT_TRUE(peer.is_object());

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 50u);

  const mime_parser parser;
  std::set<std::pair<std::string, std::string>> chosen;
  std::uint32_t uid = 0;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    ++uid;
    const auto m = to_message(parser, uid, dovecot_peer::crlf(slurp(file)), 1);
    if (const choice* c = chosen_for(name, "message")) {
      chosen.insert({name, c->field});
      EXPECT_EQ(nlohmann::json(m.has_value()), c->ours) << c->why;
    }
    if (!m) {
      if (!chosen_for(name, "message")) ADD_FAILURE() << "Python reads it as a message";
      continue;
    }
    (void)nlohmann::ordered_json(*m).dump();  // every text is valid UTF-8
    if (!peer.contains(name) || peer[name].contains("error")) {
      ADD_FAILURE() << "the peer: " << peer.value(name, nlohmann::json());
      continue;
    }
    const auto& p = peer[name];
    const auto ours = fields(*m);
    const auto theirs = peer_fields(p, uid);
    for (const auto& [field, value] : ours) {
      const choice* c = chosen_for(name, field);
      if (!c) {
        EXPECT_EQ(value, theirs.at(field)) << field;
        continue;
      }
      chosen.insert({name, field});
      EXPECT_EQ(value, c->ours) << field << ": " << c->why;
      EXPECT_NE(value, theirs.at(field)) << field << " now agrees with Python: drop it from the table";
    }
  }
  for (const auto& c : choices())
    EXPECT_TRUE(chosen.contains({c.file, c.field})) << c.file << " " << c.field << " is not in the corpus";
}

}  // namespace
}  // namespace vistrel::inbox
