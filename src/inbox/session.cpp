/*
 * Drives one IMAP connection over TLS. `open` connects, arms the session's overall deadline and
 * its byte and untagged budgets, and checks the greeting. A `command` is split at each literal.
 * `run` tags the first piece, waits for the server's "+" before sending each literal piece, then
 * `finish` reads up to the tagged completion, handing untagged responses to the callback. Every
 * response goes through `read`, which joins a line with its literals, charges them against the
 * limits and records a BYE, so that `lost` can explain a later failure.
 */
#include "inbox/session.hpp"

#include "net/connect.hpp"

#include <algorithm>
#include <utility>

namespace vistrel::inbox {

using clock = std::chrono::steady_clock;

command& command::text(std::string_view more) {
  pieces_.back() += more;
  return *this;
}

command& command::string(std::string_view value) {
  bool plain = true;
  // Plain only when every byte is printable ASCII (0x20 to 0x7e); a tab or any UTF-8 byte forces a
  // literal.
  for (unsigned char c : value) plain = plain && c >= 0x20 && c < 0x7f;
  if (!plain) {
    // "{n}" closes the current piece and the value opens a new one, sent after the server's "+";
    // later `text` calls append to that new piece.
    pieces_.back() += "{" + std::to_string(value.size()) + "}";
    pieces_.emplace_back(value);
    return *this;
  }
  std::string& out = pieces_.back();
  out += '"';
  for (char c : value) {
    // Inside a quoted string, only a quote or a backslash needs a backslash before it.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return *this;
}

fw::result<session> session::open(const std::string& host, std::uint16_t port, std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds timeout, const limits& l) {
  // The connect wait never exceeds the whole session's time.
  auto s = net::stream::open(host, port, std::min(connect_timeout, l.time));
  if (!s) return s.error();
  session out;
  out.s_ = std::move(*s);
  out.s_.set_timeout(timeout);
  out.limit_time(l.time);
  out.max_untagged_ = l.untagged;
  out.max_bytes_ = l.bytes;
  if (auto tls = out.s_.start_tls(host); !tls) return out.lost(tls.error());
  auto greeting = out.read();
  if (!greeting) return greeting.error();
  if (greeting->kind != imap::kind::untagged || (greeting->name != "OK" && greeting->name != "PREAUTH"))
    return fw::fail("The mail server refused the connection: " + greeting->text);
  return out;
}

void session::limit_time(std::chrono::milliseconds time) {
  time_ = time;
  deadline_ = clock::now() + time;
  s_.set_deadline(deadline_);
}

fw::failure session::out_of_time() const {
  return fw::fail("The mail server kept sending without finishing, so the check stopped after " +
                  net::seconds_text(time_) + ".");
}

fw::failure session::lost(const fw::failure& f) const {
  if (!bye_.empty()) return fw::fail("The mail server ended the connection: " + bye_);
  if (clock::now() >= deadline_) return out_of_time();
  return f;
}

fw::result<std::optional<imap::response>> session::read(std::optional<clock::time_point> deadline) {
  // A server that keeps sending never lets a wait run out, so the limits are checked here.
  if (clock::now() >= deadline_) return out_of_time();
  const auto too_much = [&] {
    // Rounded up to whole MiB: a budget of 3 MiB plus one byte reads as 4.
    const std::uint64_t mib = max_bytes_ / (1 << 20) + (max_bytes_ % (1 << 20) != 0);
    return fw::fail("The mail server sent more than " + std::to_string(mib) + " MiB, so the check stopped.");
  };
  std::string all;
  std::string line;
  if (deadline) {
    auto first = s_.read_line_until(*deadline, max_response);
    if (!first) return lost(first.error());
    // Nothing arrived by the caller's deadline. That is only an empty answer while the session's
    // own deadline still holds.
    if (!*first) {
      if (clock::now() >= deadline_) return out_of_time();
      return std::optional<imap::response>();
    }
    line = std::move(**first);
  } else {
    auto first = s_.read_line(max_response);
    if (!first) return lost(first.error());
    line = std::move(*first);
  }
  for (;;) {
    // Each line is charged two more bytes for its line ending.
    bytes_ += line.size() + 2;
    if (bytes_ > max_bytes_) return too_much();
    // A line ending in a literal marker gives its size. The loop then reads exactly that many
    // bytes and the line that continues after them, until a line has no marker.
    const auto size = imap::literal_size(line);
    all += line;
    if (!size) break;
    // Both checks come before `reserve`, so an oversized claim allocates nothing.
    if (*size > max_literal || all.size() + 2 + *size > max_response)
      return fw::fail("The mail server sent an item larger than 64 MiB.");
    // Written as a subtraction so that `bytes_ + *size` can't overflow; `bytes_` is at most
    // `max_bytes_` here.
    if (*size > max_bytes_ - bytes_) return too_much();
    bytes_ += *size;
    all.reserve(all.size() + 2 + static_cast<std::size_t>(*size) + 256);
    all += "\r\n";
    auto bytes = s_.read_exact(static_cast<std::size_t>(*size));
    if (!bytes) return lost(bytes.error());
    all += *bytes;
    // Only the room left in `max_response` may be read, so the joined response stays within it.
    auto more = s_.read_line(max_response - all.size());
    if (!more) return lost(more.error());
    line = std::move(*more);
  }
  auto r = imap::parse_response(all);
  if (!r) return r.error();
  // A BYE is kept so that `lost` reports the server's reason instead of a bare broken connection.
  if (r->kind == imap::kind::untagged && r->name == "BYE") bye_ = r->text.empty() ? "BYE" : r->text;
  // A tagged answer ends a command, so the untagged count is per command.
  if (r->kind == imap::kind::tagged) {
    untagged_ = 0;
  } else if (r->kind == imap::kind::untagged && ++untagged_ > max_untagged_) {
    return fw::fail("The mail server sent more than " + std::to_string(max_untagged_) +
                    " answers to one command, so the check stopped.");
  }
  return std::optional<imap::response>(std::move(*r));
}

fw::result<imap::response> session::read() {
  auto r = read(std::nullopt);
  if (!r) return r.error();
  return std::move(**r);
}

fw::result<std::string> session::start(std::string_view text) {
  // Tags run a1, a2 and so on, so each one in flight is distinct.
  std::string tag = "a" + std::to_string(++tags_);
  if (auto w = s_.write(tag + " " + std::string(text) + "\r\n"); !w) return lost(w.error());
  return tag;
}

fw::result<void> session::write_line(std::string_view line) {
  if (auto w = s_.write(std::string(line) + "\r\n"); !w) return lost(w.error());
  return {};
}

fw::result<std::optional<imap::response>> session::next(clock::time_point deadline) { return read(deadline); }

fw::result<imap::response> session::receive() { return read(); }

fw::result<completion> session::finish(const std::string& tag, const untagged& seen) {
  for (;;) {
    auto r = read();
    if (!r) return r.error();
    if (r->kind == imap::kind::tagged) {
      if (r->tag != tag) return fw::fail("The mail server answered a command that wasn't sent.");
      return completion{r->name, r->text};
    }
    if (r->kind == imap::kind::continuation) return fw::fail("The mail server asked for more of a finished command.");
    if (seen)
      if (auto ok = seen(*r); !ok) return ok.error();
  }
}

fw::result<completion> session::run(const command& c, const untagged& seen) {
  auto tag = start(c.pieces_.front());
  if (!tag) return tag.error();
  // Each literal is sent once the server asks for it with "+"; a tagged answer instead means
  // the command was refused there and then.
  for (std::size_t i = 1; i < c.pieces_.size(); ++i) {
    for (;;) {
      auto r = read();
      if (!r) return r.error();
      if (r->kind == imap::kind::continuation) break;
      if (r->kind == imap::kind::tagged) {
        if (r->tag != *tag) return fw::fail("The mail server answered a command that wasn't sent.");
        return completion{r->name, r->text};
      }
      if (seen)
        if (auto ok = seen(*r); !ok) return ok.error();
    }
    if (auto w = write_line(c.pieces_[i]); !w) return w.error();
  }
  return finish(*tag, seen);
}

void session::logout() {
  // Any failure of LOGOUT is dropped; the stream is closed either way.
  if (auto tag = start("LOGOUT")) (void)finish(*tag);
  s_.close();
}

fw::failure refused(std::string_view verb, const completion& c) {
  // NO reads as refused; BAD or any other status reads as not accepted.
  const std::string how = c.status == "NO" ? "refused " : "didn't accept ";
  return fw::fail("The mail server " + how + std::string(verb) + ": " + c.text);
}

}  // namespace vistrel::inbox
