// The message reader over real mail: CPython's e-mail test messages (../shared/corpus/python-email,
// never copied here), each read as the inbox reads it and compared with Python's email package
// (message_peer.py), field by field. Where the two differ by a choice of ours, the table below
// says what we give and why. Then the same mail, with more of its kind, through the dovecot peer.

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
#include "keyring_hold.hpp"
#include "secrets/secrets.hpp"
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

// ---- through the dovecot peer ----

constexpr std::size_t body_cap = std::size_t{2} << 20;

// 300 messages: the corpus, then replies, copies, bounces, HTML-only and 8-bit mail, automatic
// answers and strangers' mail, three of them past the size cap of a read.
std::vector<std::string> mailbox(const fs::path& corpus) {
  std::vector<std::string> out;
  if (fs::is_directory(corpus)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(corpus))
      if (e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out.push_back(dovecot_peer::crlf(slurp(f)));
  }
  std::string film;
  while (film.size() < body_cap + (std::size_t{1} << 19)) film += std::string(76, 'Q') + "\n";
  for (int i = 0; out.size() < 300; ++i) {
    const std::string n = std::to_string(i);
    std::string m;
    switch (i % 7) {
      case 0:
        m = "From: Lead " + n + " <lead" + n + "@client.test>\nTo: me@studio.test\nSubject: Re: your photos " + n +
            "\nDate: Tue, 3 Mar 2026 10:15:30 +0100\nMessage-ID: <R" + n + "@client.test>\nIn-Reply-To: <pitch-" + n +
            "@studio.test>\n\nYes please, " + n + ".\n";
        break;
      case 1:
        m = "From: colleague@other.test\nCc: Lead <lead@client.test>\nSubject: fwd " + n +
            "\nContent-Type: text/html; charset=utf-8\n\n<p>Caf&eacute; " + n + "</p>\n";
        break;
      case 2:
        m = "From: stranger" + n + "@else.test\nSubject: offer " + n + "\n\nBuy now.\n";
        break;
      case 3:
        m = "From: MAILER-DAEMON@mx.test\nSubject: Undelivered " + n +
            "\nContent-Type: multipart/report; report-type=delivery-status; boundary=r\n\n--r\nContent-Type: text/plain\n\n"
            "Could not deliver to lead" + n + "@gone.test.\n--r\nContent-Type: message/delivery-status\n\nStatus: 5.1.1\n--r--\n";
        break;
      case 4:
        m = "From: =?ISO-8859-1?Q?Ren=E9e?= <renee" + n + "@studio.org>\nSubject: =?ISO-8859-1?Q?s=E9ance_" + n +
            "?=\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\nLa s=E9ance " + n +
            " est confirm=E9e.\n";
        break;
      case 5:
        m = "From: noreply@auto.test\nAuto-Submitted: auto-replied\nReferences: <a@b.test> <PITCH-" + n +
            "@studio.test>\nSubject: Out of office\n\nAway until Monday.\n";
        break;
      default:
        m = "From: news@list.test\nSubject: news " + n +
            "\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\nw6lsw6h2ZQ==\n";
    }
    if (i % 100 == 10)
      m = "From: lead@client.test\nSubject: the film " + n +
          "\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nThe film is attached.\n--b\n"
          "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + film + "--b--\n";
    out.push_back(dovecot_peer::crlf(m));
  }
  return out;
}

// Commands in flight change when the server works, never what comes back: the records of
// imap_fetch and imap_search_from are the same, byte for byte, with one command at a time, and
// each is the delivered message read up to the cap.
TEST(InboxCorpusPeer, SeveralCommandsInFlightGiveTheSameRecordsAsOneAtATime) {
  if (!dovecot_peer::folder()) GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: start tests/peers/dovecot.sh to run this";
  const vistrel::test::keyring_hold keyring{{"imap_password"}};
  ASSERT_TRUE(secrets::secret_set("imap_password", "vtest-pw"));
  const std::string user = dovecot_peer::unique_user("corpus");
  const auto sources = mailbox(repo.parent_path() / "shared" / "corpus" / "python-email");
  ASSERT_EQ(sources.size(), 300u);
  ASSERT_TRUE(dovecot_peer::deliver_many(user, sources));

  const ImapConfig config{"127.0.0.1", 10993, user};
  Known known{{"lead@client.test"}, {"client.test", "studio.org", "python.org", "zope.com"}, {}};
  for (int i = 0; i < 300; ++i) known.messageIds.push_back("<pitch-" + std::to_string(i) + "@studio.test>");
  const std::vector<std::string> senders = {"colleague@other.test", "mailer-daemon@mx.test", "lead@client.test",
                                            "news@list.test"};
  const auto read = [&](std::size_t window) {
    timing t;
    t.window = window;
    set_timing(t);
    auto fetched = imap_fetch(config, 0, 0, "01-Jan-2000", known);
    auto searched = imap_search_from(config, senders, "01-Jan-2000");
    set_timing(timing{});
    EXPECT_TRUE(fetched) << fetched.error().text;
    EXPECT_TRUE(searched) << searched.error().text;
    return std::pair(fetched ? nlohmann::ordered_json(*fetched) : nlohmann::ordered_json(),
                     searched ? nlohmann::ordered_json(*searched) : nlohmann::ordered_json());
  };
  const auto [one_fetch, one_search] = read(1);
  const auto [many_fetch, many_search] = read(8);
  EXPECT_EQ(one_fetch.dump(), many_fetch.dump());
  EXPECT_EQ(one_search.dump(), many_search.dump());
  ASSERT_EQ(many_fetch.value("scanned", 0), 300);
  EXPECT_GT(many_fetch["messages"].size(), 150u);
  EXPECT_GT(many_search.size(), 80u);

  const mime_parser parser;
  const std::uint32_t validity = many_fetch.value("uidValidity", 0u);
  std::size_t large = 0;
  for (const auto& list : {many_fetch["messages"], many_search}) {
    for (const auto& m : list) {
      const std::uint32_t uid = m.value("uid", 0u);
      SCOPED_TRACE("UID " + std::to_string(uid));
      ASSERT_TRUE(uid >= 1 && uid <= sources.size());
      const std::string_view source = sources[uid - 1];
      large += source.size() > body_cap;
      const auto expected = to_message(parser, uid, source.substr(0, body_cap), validity);
      ASSERT_TRUE(expected);
      EXPECT_EQ(m.dump(), nlohmann::ordered_json(*expected).dump());
    }
  }
  EXPECT_EQ(large, 6u);  // the three films, in both lists
}

}  // namespace
}  // namespace vistrel::inbox
