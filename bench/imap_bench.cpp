// Reads 2,000 messages from the loopback dovecot peer with imap_fetch (date mode, every sender
// known, so both the header pass and the body pass run), and the same commands with Python's
// imaplib, and prints a Markdown section with both rates and their ratio. bench/run starts the
// peers and a keyring and sets VISTREL_MAIL_PEERS.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/cpp/dovecot_peer.hpp"
#include "inbox/inbox.hpp"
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

// Wall time and the client's own CPU time of one full read.
struct run_time {
  double wall;
  double cpu;
};

// The front end's inbox check, call after call until nothing is new: 400 UIDs per call.
run_time ours(const inbox::ImapConfig& config, const inbox::Known& known) {
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  std::uint32_t last = 0, validity = 0;
  std::size_t read = 0;
  for (;;) {
    auto r = inbox::imap_fetch(config, last, validity, since, known);
    if (!r) {
      std::fprintf(stderr, "imap_bench: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    read += r->messages.size();
    if (r->scanned == 0) break;
    last = r->lastUid;
    validity = r->uidValidity;
  }
  const run_time t{seconds_since(t0), cpu_seconds() - cpu0};
  if (read != message_count) {
    std::fprintf(stderr, "imap_bench: read %zu messages, not %d\n", read, message_count);
    std::exit(1);
  }
  return t;
}

// The same commands through imaplib: per call a connection, SELECT, UID SEARCH, the headers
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

  // One untimed pass each, so both find dovecot's indexes and caches warm; then three rounds in
  // turn, medians shown.
  (void)ours(config, known);
  (void)peer(user);
  constexpr int rounds = 3;
  std::vector<double> our_wall, our_cpu, peer_wall, peer_cpu;
  for (int round = 0; round < rounds; ++round) {
    const run_time o = ours(config, known);
    const run_time p = peer(user);
    our_wall.push_back(o.wall);
    our_cpu.push_back(o.cpu);
    peer_wall.push_back(p.wall);
    peer_cpu.push_back(p.cpu);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double o = median(our_wall), p = median(peer_wall);
  const double oc = median(our_cpu), pc = median(peer_cpu);
  const double ratio = p / o;

  std::printf("\n## Inbox check\n\n");
  std::printf(
      "%d messages of about %.1f KB (a plain and an HTML part) in the loopback dovecot INBOX, every sender known so\n"
      "that both passes run: the header of every new UID in groups of 100, then whole messages in groups of 25, 400\n"
      "UIDs per call and a new connection per call, as the front end's check does. Python's imaplib sends the same\n"
      "commands in the same run (and parses no MIME); median of %d rounds, in turn.\n\n",
      message_count, static_cast<double>(bytes) / message_count / 1000.0, rounds);
  std::printf("| Check | Goal | Ours | | Peer, same run |\n|---|---|---|---|---|\n");
  std::printf("| `imap_fetch`, %d messages | ≥ 3 × peer | %.0f messages/s (%.2f s) | ×%.2f, %s | imaplib: %.0f messages/s (%.2f s) |\n",
              message_count, message_count / o, o, ratio, ratio >= 3 ? "met" : "missed", message_count / p, p);
  std::printf("| Client CPU for the same read | | %.0f ms | ×%.2f | imaplib: %.0f ms |\n", oc * 1000, pc / oc, pc * 1000);
  std::printf(
      "\nThe ratio is the peer's time over ours (above 1: ours is faster). On loopback the wall time is mostly\n"
      "dovecot's: a new login process and TLS handshake per connection, and reading the messages from disk, the same\n"
      "for both clients; the client's own work shows in its CPU time.\n");
  return 0;
}
