// Sends 100 pitches with smtp_send to the loopback aiosmtpd peer over implicit TLS (port 10465),
// one at a time and then four at a time, and the same 100 messages with Python's smtplib, and
// prints a Markdown section with the sends per minute and their ratios. bench/run starts the mail
// peers and a keyring, and sets VISTREL_MAIL_PEERS to the peers' folder.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mail/mail.hpp"
#include "secrets/secrets.hpp"

namespace fs = std::filesystem;
using namespace vistrel;

namespace {

// Used by the sending loops and by per_minute, so every rate in the table assumes exactly this
// many messages were sent.
constexpr int messages = 100;
// The thread count for the second run of ours and also the pool size handed to the Python sender,
// so both sides of the "4 at a time" row use the same concurrency.
constexpr int workers = 4;
constexpr int rounds = 3;
// Must match the port written into python_sender, where 10465 appears as a literal.
constexpr std::uint16_t port = 10465;

// The same connection per message as smtp_send: TLS verified against the system's roots, login,
// one message, QUIT. Prints the seconds the sends took, not counting the interpreter's start.
constexpr const char* python_sender = R"(
import concurrent.futures, os, smtplib, ssl, sys, time
folder, workers = sys.argv[1], int(sys.argv[2])
ctx = ssl.create_default_context()
jobs = []
for name in sorted(os.listdir(folder)):
    lines = open(os.path.join(folder, name), "rb").read().split(b"\n", 2)
    jobs.append((lines[0].strip().decode(), lines[1].strip().decode(), lines[2]))
def send(job):
    with smtplib.SMTP_SSL("localhost", 10465, context=ctx, local_hostname="localhost", timeout=60) as s:
        s.login("vtest", "vtest-pw")
        s.sendmail(job[0], [job[1]], job[2])
t0 = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(workers) as pool:
    list(pool.map(send, jobs))
print(time.monotonic() - t0)
)";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds message n for the recipient. The subject and the Message-ID both carry n, so each of the
// 100 messages is distinct.
mail::OutgoingEmail pitch(int n, const std::string& to) {
  std::string text =
      "Hi Sam,\n\nI photographed the spring menu launch at Salt & Ember last week and put together a few "
      "frames for your new site. You can see them here:\nhttps://photos.example.com/s/" +
      std::to_string(n) + "\n\n";
  // Eight copies of one sentence pad the plain-text part to a pitch's length.
  for (int i = 0; i < 8; ++i)
    text += "A paragraph about light, plates and the room, so the body has a pitch's length. ";
  text += "\n\nBest,\nZoë\n\n—\nZoë O'Brien · 12 Harbour Street, Portland ME\nNot interested? Reply \"unsubscribe\".";
  std::string html =
      "<!doctype html><html><body style=\"margin:0;padding:0\"><table role=\"presentation\" width=\"100%\">";
  // Thirty styled table rows make the HTML alternative the larger part of each message.
  for (int i = 0; i < 30; ++i)
    html +=
        "<tr><td style=\"font:16px/1.5 Georgia,serif;color:#1a1a1a;padding:0 28px\">A paragraph about light, "
        "plates and the room — styled inline as mail clients need.</td></tr>";
  html += "</table></body></html>";
  mail::OutgoingEmail e{to, "New photos for Salt & Ember (" + std::to_string(n) + ")", text, html};
  e.messageId = "<bench" + std::to_string(n) + "k2m4n6p8q9r3s5t7.vistrel@example.com>";
  e.listUnsubscribe = "<mailto:zoe@example.com?subject=unsubscribe>";
  return e;
}

// Sends every message with `parallel` threads taking the next one in turn; the seconds taken.
double ours(const mail::SmtpConfig& config, const std::vector<mail::OutgoingEmail>& mails, int parallel) {
  // A shared ticket counter: each thread takes the next index with an atomic post-increment, so
  // each message is sent by exactly one thread whatever the thread count.
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < parallel; ++w)
    threads.emplace_back([&] {
      // Threads stop once the index they draw reaches the size. With 4 threads and 100 messages,
      // indices 100 to 103 are drawn once each and simply end the loops.
      for (int i; (i = next++) < static_cast<int>(mails.size());) {
        auto r = mail::smtp_send(config, mails[i]);
        // exchange returns the previous flag, so only the first failing send prints its error. The
        // other threads keep sending to the end.
        if (!r && !failed.exchange(true)) std::fprintf(stderr, "smtp_bench: %s\n", r.error().text.c_str());
      }
    });
  for (auto& t : threads) t.join();
  const double s = seconds_since(t0);
  // The process exits only after every thread has joined, so a failed round never returns a time.
  if (failed) std::exit(1);
  return s;
}

// Writes the Python script beside the messages folder, runs it with the folder and the thread
// count, and reads back the seconds it prints.
double python(const fs::path& folder, int parallel) {
  const fs::path script = folder.parent_path() / "send.py";
  std::ofstream(script) << python_sender;
  const std::string command =
      "/usr/bin/python3 " + script.string() + " " + folder.string() + " " + std::to_string(parallel);
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // A non-zero exit status throws away whatever was printed, so a crashed run falls into the
    // failure branch below instead of being parsed.
    if (::pclose(p) != 0) out.clear();
  }
  if (out.empty()) {
    std::fprintf(stderr, "smtp_bench: Python's smtplib failed\n");
    std::exit(1);
  }
  // The figure parsed here is measured inside Python from its first send, so the interpreter's
  // start and the reading of the files are not counted.
  return std::stod(out);
}

// Takes the upper middle element of the sorted copy. With the three rounds, {5.1, 4.2, 4.8} sorts
// to {4.2, 4.8, 5.1} and gives 4.8.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// For example, 100 messages in 30 s gives 100 × 60 / 30 = 200 per minute.
double per_minute(double seconds) { return messages * 60.0 / seconds; }

}  // namespace

int main() {
  // Needed at the end to find and delete the peer's received copies for this run.
  const char* peers = std::getenv("VISTREL_MAIL_PEERS");
  if (!peers) {
    std::fprintf(stderr, "smtp_bench: VISTREL_MAIL_PEERS must be set\n");
    return 2;
  }
  // Stores the password under "smtp_password"; it is the same one the Python script logs in with.
  // If storing fails, the run stops with status 2.
  if (!secrets::secret_set("smtp_password", "vtest-pw")) return 2;

  const mail::SmtpConfig config{"localhost", port, "ssl", "vtest", "Zoë O'Brien", "zoe@example.com"};
  // The process id in the recipient makes this run's folder under the peer's "received" directory
  // unique, so only it is removed afterwards.
  const std::string to = "bench-" + std::to_string(::getpid()) + "@example.com";
  std::vector<mail::OutgoingEmail> mails;
  for (int n = 0; n < messages; ++n) mails.push_back(pitch(n, to));

  // The very messages smtp_send builds, for Python: envelope sender, recipient, then the data.
  const fs::path work = fs::temp_directory_path() / ("vistrel-smtp-bench-" + std::to_string(::getpid()));
  const fs::path folder = work / "messages";
  fs::create_directories(folder);
  std::size_t bytes = 0;
  for (int n = 0; n < messages; ++n) {
    // Composed with the current time. The byte total feeds the "KB each" figure in the report.
    auto m = mail::compose(config, mails[n], std::time(nullptr));
    if (!m) {
      std::fprintf(stderr, "smtp_bench: %s\n", m.error().text.c_str());
      return 1;
    }
    bytes += m->data.size();
    char name[16];
    // Three-digit names (000.eml to 099.eml) make Python's sorted listing follow n.
    std::snprintf(name, sizeof name, "%03d.eml", n);
    // One file per message: the envelope sender on line one, the recipient on line two, then the
    // raw data, matching the script's split(b"\n", 2).
    std::ofstream(folder / name, std::ios::binary) << m->from << "\n" << m->to << "\n" << m->data;
  }

  // Rounds of ours and the peer's in turn; the medians are shown.
  std::vector<double> ours_one, ours_four, peer_one, peer_four;
  // Each round runs the peer and then ours, one at a time and then four at a time, so both see the
  // same conditions across rounds.
  for (int round = 0; round < rounds; ++round) {
    peer_one.push_back(python(folder, 1));
    ours_one.push_back(ours(config, mails, 1));
    peer_four.push_back(python(folder, workers));
    ours_four.push_back(ours(config, mails, workers));
  }
  fs::remove_all(work);
  // Removes the copies the peer saved for this run's recipient.
  fs::remove_all(fs::path(peers) / "received" / to);

  // Each ratio below is the peer's time over ours, so a value above 1 means ours was faster.
  const double o1 = median(ours_one), o4 = median(ours_four), p1 = median(peer_one), p4 = median(peer_four);
  std::printf("\n## Mail sending\n\n");
  std::printf(
      "%d pitches with their HTML alternative (%.0f KB each) sent with `smtp_send` to the loopback aiosmtpd peer over\n"
      "implicit TLS, each on its own connection (connect, TLS, EHLO, AUTH PLAIN, MAIL, RCPT, DATA, QUIT), and the "
      "same\n"
      "messages with Python's smtplib (`SMTP_SSL`, one connection per message); median of %d rounds, ours and the\n"
      "peer's in turn.\n\n",
      messages, static_cast<double>(bytes) / messages / 1000.0, rounds);
  std::printf("| Sending | Goal | Ours | | Peer, same run |\n|---|---|---|---|---|\n");
  // The "met" or "missed" verdict looks only at our own rate against the 100-per-minute goal, not
  // at the ratio.
  std::printf("| One at a time | ≥ 100/min | %.0f/min (%.1f s) | ×%.2f, %s | smtplib: %.0f/min (%.1f s) |\n",
              per_minute(o1), o1, p1 / o1, per_minute(o1) >= 100 ? "met" : "missed", per_minute(p1), p1);
  std::printf("| %d at a time | ≥ 100/min | %.0f/min (%.1f s) | ×%.2f, %s | smtplib, %d threads: %.0f/min (%.1f s) |\n",
              workers, per_minute(o4), o4, p4 / o4, per_minute(o4) >= 100 ? "met" : "missed", workers, per_minute(p4),
              p4);
  std::printf(
      "\nThe ratio is the peer's time over ours (above 1: ours is faster). The keychain is read through its cache, so\n"
      "after the first send each call's cost is the connection and the TLS handshake.\n");
  return 0;
}
