#pragma once
// One IMAP connection, TLS from the first byte: tagged commands and the responses they bring.
// A session belongs to one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/result.hpp"
#include "inbox/imap_response.hpp"
#include "net/stream.hpp"

namespace vistrel::inbox {

// The most one literal (one message) and one response may hold. A larger claim fails at once,
// before anything is allocated for it.
constexpr std::size_t max_literal = std::size_t{64} << 20;
constexpr std::size_t max_response = max_literal + (std::size_t{1} << 20);

// A command's text. Values go in as quoted strings, or as literals when they hold bytes a
// quoted string can't carry; a literal waits for the server's "+" before it is sent.
class command {
 public:
  explicit command(std::string_view text) : pieces_{std::string(text)} {}
  command& text(std::string_view more);
  command& string(std::string_view value);

 private:
  friend class session;
  std::vector<std::string> pieces_;  // each but the last ends with "{n}"; the next starts with those n bytes
};

// How a command ended: OK, NO or BAD, and the server's text.
struct completion {
  std::string status;
  std::string text;
  bool ok() const { return status == "OK"; }
};

// What one session lets a server take, so that a server that keeps sending without finishing
// can't hold it, or its memory, for ever: all of its time, the untagged responses between two
// tagged ones (that is, to one command), and the bytes it reads in all.
struct limits {
  std::chrono::milliseconds time;
  std::size_t untagged;
  std::uint64_t bytes;
};

class session {
 public:
  // TCP to host:port within `connect_timeout`, the TLS handshake verified for host, and the
  // greeting; every later wait lasts at most `timeout`, and everything ends within `l.time`.
  static fw::result<session> open(const std::string& host, std::uint16_t port, std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds timeout, const limits& l);

  // Everything from now on ends within `time` of now: for a connection that lives on step by
  // step (the watcher's).
  void limit_time(std::chrono::milliseconds time);

  using untagged = std::function<fw::result<void>(const imap::response&)>;

  // Sends the command and reads up to its tagged completion, handing every untagged response
  // to `seen` (a failure there ends the command). A NO or BAD is a completion; a silent,
  // broken or garbled connection is a failure.
  fw::result<completion> run(const command& c, const untagged& seen = {});

  // For IDLE and for commands kept in flight together: `start` sends a command without
  // literals and answers its tag; `receive` reads one response within the time-out, `next` one
  // that may not come (nullopt when `deadline` passes before it starts); `write_line` sends
  // "DONE"; `finish` reads up to the tagged completion.
  fw::result<std::string> start(std::string_view text);
  fw::result<imap::response> receive();
  fw::result<std::optional<imap::response>> next(std::chrono::steady_clock::time_point deadline);
  fw::result<void> write_line(std::string_view line);
  fw::result<completion> finish(const std::string& tag, const untagged& seen = {});

  // LOGOUT and close; failures are ignored.
  void logout();

 private:
  fw::result<std::optional<imap::response>> read(std::optional<std::chrono::steady_clock::time_point> deadline);
  fw::result<imap::response> read();
  fw::failure lost(const fw::failure& f) const;
  fw::failure out_of_time() const;

  net::stream s_;
  unsigned tags_ = 0;
  std::string bye_;  // the text of a BYE the server sent
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds time_{};  // what the deadline allowed, for the error text
  std::size_t max_untagged_ = 0, untagged_ = 0;
  std::uint64_t max_bytes_ = 0, bytes_ = 0;
};

// A completion that is not OK, as the text a command answers: "The mail server refused
// SELECT: Mailbox doesn't exist."
fw::failure refused(std::string_view verb, const completion& c);

}  // namespace vistrel::inbox
