// Reads 2,000 messages from the loopback dovecot peer with imap_fetch (date mode, every sender
// known, so both the header pass and the body pass run), against the server's floor for the same
// commands (all written at once, the responses only read) and against Python's imaplib (one
// command at a time), and prints a Markdown section with the rates, their ratios and what the
// connections alone cost. bench/run starts the peers and a keyring and sets VISTREL_MAIL_PEERS.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/cpp/dovecot_peer.hpp"
#include "inbox/inbox.hpp"
#include "net/stream.hpp"
#include "secrets/secrets.hpp"

using namespace vistrel;

namespace {

constexpr int message_count = 2000;
constexpr int senders = 50;
constexpr const char* since = "01-Jan-2000";

// About 5 KB each: a plain part and an HTML part, as a client's reply might be.
std::string message(int i) {
  std::string text;
  for (int k = 0; k < 24; ++k)
    text += "Thanks for the photos from the session, number " + std::to_string(i) + ". Line " + std::to_string(k) + ".\n";
  std::string html = "<html><body>";
  for (int k = 0; k < 24; ++k)
    html += "<p style=\"margin:0 0 16px\">Thanks for the <b>photos</b> from the session, number " + std::to_string(i) +
            ". Line " + std::to_string(k) + ".</p>\n";
  html += "</body></html>\n";
  return dovecot_peer::crlf("From: Client " + std::to_string(i % senders) + " <client" + std::to_string(i % senders) +
                            "@example.test>\nTo: Studio <me@studio.test>\nSubject: Re: Your session " +
                            std::to_string(i) + "\nDate: Tue, 3 Mar 2026 10:15:30 +0100\nMessage-ID: <reply-" +
                            std::to_string(i) + "@example.test>\nIn-Reply-To: <pitch-" + std::to_string(i) +
                            "@studio.test>\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=b\n\n"
                            "--b\nContent-Type: text/plain; charset=utf-8\n\n" +
                            text + "--b\nContent-Type: text/html; charset=utf-8\n\n" + html + "--b--\n");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User and system CPU of this process so far, in seconds.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall time and the client's own CPU time of one full read, and how many connections it took.
struct run_time {
  double wall;
  double cpu;
  int calls = 0;
};

// One call of the check as ours made it: its UID SEARCH, the UIDs whose headers it read and
// those it read whole.
struct call_plan {
  std::string search;
  std::vector<std::uint32_t> scanned, wanted;
};

// The front end's inbox check, call after call until nothing is new: 400 UIDs per call. With
// `plan`, what each call sent goes there.
run_time ours(const inbox::ImapConfig& config, const inbox::Known& known, std::vector<call_plan>* plan = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  std::uint32_t last = 0, validity = 0;
  std::size_t read = 0;
  int calls = 0;
  for (;; ++calls) {
    auto r = inbox::imap_fetch(config, last, validity, since, known);
    if (!r) {
      std::fprintf(stderr, "imap_bench: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    read += r->messages.size();
    if (plan) {
      call_plan c;
      c.search = last > 0 && validity == r->uidValidity ? "UID SEARCH UID " + std::to_string(last + 1) + ":*"
                                                         : std::string("UID SEARCH SINCE ") + since;
      // One import into a new mailbox numbers the messages without gaps.
      if (r->scanned != r->lastUid - last) {
        std::fprintf(stderr, "imap_bench: the mailbox's UIDs have gaps\n");
        std::exit(1);
      }
      for (std::uint32_t uid = last + 1; uid <= r->lastUid; ++uid) c.scanned.push_back(uid);
      for (const auto& m : r->messages) c.wanted.push_back(m.uid);
      std::sort(c.wanted.begin(), c.wanted.end());  // the order the header pass found them in
      plan->push_back(std::move(c));
    }
    if (r->scanned == 0) break;
    last = r->lastUid;
    validity = r->uidValidity;
  }
  const run_time t{seconds_since(t0), cpu_seconds() - cpu0, calls + 1};
  if (read != message_count) {
    std::fprintf(stderr, "imap_bench: read %zu messages, not %d\n", read, message_count);
    std::exit(1);
  }
  return t;
}

// The part of each call that reads nothing: connecting, TLS, LOGIN, SELECT and LOGOUT
// (imap_test), as many times as the check connects. Dovecot starts a login process and a mail
// process for each; no client can make that quicker.
double connections(const inbox::ImapConfig& config, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < calls; ++k)
    if (auto r = inbox::imap_test(config); !r) {
      std::fprintf(stderr, "imap_bench: %s\n", r.error().text.c_str());
      std::exit(1);
    }
  return seconds_since(t0);
}

// The server's floor for the same work: the same connections, and on each LOGIN, SELECT, the
// call's UID SEARCH, the same UID FETCH commands with the items imap_fetch asks for
// (src/inbox/fetch.cpp) and LOGOUT, all written at once; the responses are only read, literals
// skipped by their announced size, until every tagged completion is in. No client can get the
// same bytes from this server sooner. Answers the literals read (one per header, one per body).
std::size_t floor_call(const call_plan& c, const std::string& user) {
  constexpr std::string_view header_items =
      "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM TO CC IN-REPLY-TO REFERENCES CONTENT-TYPE)])";
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "imap_bench: floor: %s\n", why.c_str());
    std::exit(1);
  };
  auto s = net::stream::open("127.0.0.1", 10993, std::chrono::seconds(60));
  if (!s) fail(s.error().text);
  if (auto tls = s->start_tls("127.0.0.1"); !tls) fail(tls.error().text);
  std::string out;
  int commands = 0;
  const auto add = [&](const std::string& text) { out += "f" + std::to_string(commands++) + " " + text + "\r\n"; };
  const auto groups = [&](const std::vector<std::uint32_t>& uids, std::size_t size, std::string_view items) {
    for (std::size_t at = 0; at < uids.size(); at += size) {
      std::string set;
      for (std::size_t k = at; k < std::min(uids.size(), at + size); ++k)
        set += (set.empty() ? "" : ",") + std::to_string(uids[k]);
      add("UID FETCH " + set + " " + std::string(items));
    }
  };
  add("LOGIN \"" + user + "\" \"vtest-pw\"");
  add("SELECT \"INBOX\"");
  add(c.search);
  groups(c.scanned, 100, header_items);
  groups(c.wanted, 25, "(UID BODY.PEEK[])");
  add("LOGOUT");
  if (auto w = s->write(out); !w) fail(w.error().text);
  std::size_t literals = 0;
  for (int done = 0; done < commands;) {
    auto line = s->read_line(inbox::max_response);
    if (!line) fail(line.error().text);
    if (!line->empty() && line->front() == 'f') {
      if (line->find(" OK") != line->find(' ')) fail("a command failed: " + *line);
      ++done;
    }
    while (const auto size = inbox::imap::literal_size(*line)) {
      if (auto bytes = s->read_exact(static_cast<std::size_t>(*size)); !bytes) fail(bytes.error().text);
      ++literals;
      line = s->read_line(inbox::max_response);
      if (!line) fail(line.error().text);
    }
  }
  s->close();
  return literals;
}

run_time server_floor(const std::vector<call_plan>& plan, const std::string& user) {
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  std::size_t literals = 0, expected = 0;
  for (const auto& c : plan) {
    literals += floor_call(c, user);
    expected += c.scanned.size() + c.wanted.size();
  }
  const run_time t{seconds_since(t0), cpu_seconds() - cpu0, static_cast<int>(plan.size())};
  if (literals != expected) {
    std::fprintf(stderr, "imap_bench: floor: read %zu literals, not %zu\n", literals, expected);
    std::exit(1);
  }
  return t;
}

// The same passes through imaplib: per call a connection, SELECT, UID SEARCH, the headers
// in groups of 100 and the bodies in groups of 25. It prints its own wall and CPU time, without
// Python's start.
const char* python = R"PY(
import imaplib, ssl, sys, time
user, since = sys.argv[1], sys.argv[2]
t0, cpu0 = time.perf_counter(), time.process_time()
last = validity = read = 0
while True:
    m = imaplib.IMAP4_SSL('127.0.0.1', 10993, ssl_context=ssl.create_default_context())
    m.login(user, 'vtest-pw')
    m.select('INBOX')
    v = int(m.response('UIDVALIDITY')[1][0])
    if last > 0 and v == validity:
        found = m.uid('SEARCH', 'UID %d:*' % (last + 1))[1]
    else:
        found = m.uid('SEARCH', 'SINCE ' + since)[1]
    uids = sorted(u for u in (int(x) for x in found[0].split()) if u > last)[:400]
    if not uids:
        m.logout()
        break
    kept = []
    for i in range(0, len(uids), 100):
        for item in m.uid('FETCH', ','.join(map(str, uids[i:i + 100])), '(UID RFC822.HEADER)')[1]:
            if isinstance(item, tuple):
                kept.append(int(item[0].split(b'UID ')[1].split()[0]))
    for i in range(0, len(kept), 25):
        for item in m.uid('FETCH', ','.join(map(str, kept[i:i + 25])), '(UID BODY.PEEK[])')[1]:
            if isinstance(item, tuple):
                read += 1
    last, validity = uids[-1], v
    m.logout()
print(time.perf_counter() - t0, time.process_time() - cpu0, read)
)PY";

run_time peer(const std::string& user) {
  const std::string script = (std::filesystem::temp_directory_path() / "imap_bench_peer.py").string();
  std::ofstream(script) << python;
  FILE* p = ::popen(("/usr/bin/python3 " + script + " " + user + " " + since).c_str(), "r");
  run_time t{0, 0};
  int read = 0;
  if (!p || std::fscanf(p, "%lf %lf %d", &t.wall, &t.cpu, &read) != 3 || ::pclose(p) != 0 || read != message_count) {
    std::fprintf(stderr, "imap_bench: imaplib failed (read %d messages)\n", read);
    std::exit(1);
  }
  std::filesystem::remove(script);
  return t;
}

}  // namespace

int main() {
  if (!dovecot_peer::folder()) {
    std::fprintf(stderr, "imap_bench: VISTREL_MAIL_PEERS must be set\n");
    return 2;
  }
  if (!secrets::secret_set("imap_password", "vtest-pw")) return 2;
  const std::string user = dovecot_peer::unique_user("bench");
  std::vector<std::string> sources;
  std::size_t bytes = 0;
  for (int i = 0; i < message_count; ++i) {
    sources.push_back(message(i));
    bytes += sources.back().size();
  }
  if (!dovecot_peer::deliver_many(user, sources)) {
    std::fprintf(stderr, "imap_bench: doveadm import failed\n");
    return 1;
  }
  const inbox::ImapConfig config{"127.0.0.1", 10993, user};
  inbox::Known known;
  for (int s = 0; s < senders; ++s) known.emails.push_back("client" + std::to_string(s) + "@example.test");

  // One untimed pass each, so both find dovecot's indexes and caches warm, ours noting what it
  // sent for the floor to send the same; then five rounds in turn (the server's time varies with
  // the machine's load), medians shown.
  std::vector<call_plan> plan;
  const int calls = ours(config, known, &plan).calls;
  (void)peer(user);
  constexpr int rounds = 5;
  std::vector<double> our_wall, our_cpu, peer_wall, peer_cpu, floor_wall, floor_cpu, conn_wall;
  for (int round = 0; round < rounds; ++round) {
    const run_time o = ours(config, known);
    const run_time p = peer(user);
    const run_time f = server_floor(plan, user);
    our_wall.push_back(o.wall);
    our_cpu.push_back(o.cpu);
    peer_wall.push_back(p.wall);
    peer_cpu.push_back(p.cpu);
    floor_wall.push_back(f.wall);
    floor_cpu.push_back(f.cpu);
    conn_wall.push_back(connections(config, calls));
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double o = median(our_wall), p = median(peer_wall), f = median(floor_wall);
  const double oc = median(our_cpu), pc = median(peer_cpu), fc = median(floor_cpu);
  const double c = median(conn_wall);
  // On loopback the wall time is the server's (processes started, TLS, messages read), which the
  // floor pays in full; the client's own part is what ours takes above it. So the goal bounds
  // that part, not a ratio to another client that pays the same server.
  constexpr double goal = 1.3;
  const double over_floor = std::round(o / f * 100) / 100;  // judged as shown

  std::printf("\n## Inbox check\n\n");
  std::printf(
      "%d messages of about %.1f KB (a plain and an HTML part) in the loopback dovecot INBOX, every sender known so\n"
      "that both passes run: the header of every new UID in groups of 100, then whole messages in groups of 25, 400\n"
      "UIDs per call and a new connection per call (%d calls), as the front end's check does. Ours keeps up to %zu\n"
      "commands in flight, reads only the header fields it filters on, and parses the messages in a second thread.\n"
      "The floor is the most this server allows for the same work: the same %d connections, and on each LOGIN,\n"
      "SELECT, the same UID SEARCH and UID FETCH commands as ours (the same items, the same UIDs read whole) and\n"
      "LOGOUT, all written at once after the TLS handshake, the responses only read up to their tagged completions,\n"
      "nothing parsed. Python's imaplib sends the same groups one command at a time with whole headers (and parses\n"
      "no MIME). All in the same run; median of %d rounds, in turn.\n\n",
      message_count, static_cast<double>(bytes) / message_count / 1000.0, calls, inbox::current_timing().window, calls,
      rounds);
  std::printf("| Check | Goal | Ours | | Peer, same run |\n|---|---|---|---|---|\n");
  std::printf(
      "| `imap_fetch`, %d messages | ≤ %.1f × floor | %.0f messages/s (%.2f s) | ×%.2f the floor's time, %s | floor: %.0f "
      "messages/s (%.2f s) |\n",
      message_count, goal, message_count / o, o, over_floor, over_floor <= goal ? "met" : "missed", message_count / f, f);
  std::printf("| The same, against imaplib | | | ×%.2f | imaplib: %.0f messages/s (%.2f s) |\n", p / o, message_count / p, p);
  std::printf("| Client CPU for the same read | | %.0f ms | | floor: %.0f ms; imaplib: %.0f ms |\n", oc * 1000, fc * 1000,
              pc * 1000);
  std::printf("| The %d connections alone (connect, TLS, LOGIN, SELECT, LOGOUT) | | %.2f s | | |\n", calls, c);
  std::printf(
      "\nAgainst the floor the ratio is our time over the floor's (at most %.1f meets the goal); against imaplib\n"
      "it is imaplib's time over ours (above 1: ours is faster). On loopback the wall time is the server's: a new\n"
      "login process, a new mail process and a TLS handshake per connection, and reading the messages, all of which\n"
      "the floor pays too; what ours takes above the floor is its own part (the search answered before the fetches\n"
      "go, at most %zu commands in flight, the last messages parsed). The connections alone are %.0f %% of the\n"
      "floor, and against imaplib no client could pass ×%.2f here (imaplib's time over the floor's).\n",
      goal, inbox::current_timing().window, 100 * c / f, p / f);
  return 0;
}
