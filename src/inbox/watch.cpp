// The inbox watcher: one thread, one connection waiting in IDLE, and events for the page.

#include <algorithm>
#include <system_error>
#include <thread>

#include "fw/stop.hpp"
#include "inbox/inbox.hpp"

namespace vistrel::inbox {

std::atomic<std::uint64_t> WATCH_GEN{0};

namespace {

using clock = std::chrono::steady_clock;

std::atomic<std::size_t> watchers{0};

bool current(std::uint64_t gen) { return WATCH_GEN.load() == gen && !fw::stop_requested(); }

bool has_idle(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "IDLE") != capabilities.end();
}

// Untagged data that means the mailbox changed; status lines ("* OK Still here") do not.
bool is_change(const imap::response& r) {
  return r.kind == imap::kind::untagged && (r.name == "EXISTS" || r.name == "RECENT" || r.name == "EXPUNGE" || r.name == "FETCH");
}

// One IDLE cycle: enter, wait for a change, the cycle's end or a replacement, leave. True
// when the server reported a change.
fw::result<bool> idle_cycle(session& s, std::uint64_t gen, const timing& t) {
  auto tag = s.start("IDLE");
  if (!tag) return tag.error();
  bool changed = false;
  for (;;) {
    auto r = s.next(clock::now() + t.wait);
    if (!r) return r.error();
    if (!*r) return fw::fail("The mail server did not start waiting for new mail.");
    if ((*r)->kind == imap::kind::continuation) break;
    if ((*r)->kind == imap::kind::tagged) {
      if ((*r)->name == "OK") return fw::fail("The mail server ended IDLE before it began.");
      return refused("IDLE", completion{(*r)->name, (*r)->text});
    }
    changed = changed || is_change(**r);
  }
  // Waiting in slices, so a replaced watcher lets go of its connection within one slice.
  const auto cycle_end = clock::now() + t.idle;
  while (!changed && current(gen)) {
    const auto now = clock::now();
    if (now >= cycle_end) break;
    auto r = s.next(std::min(cycle_end, now + t.slice));
    if (!r) return r.error();
    if (*r) changed = is_change(**r);
  }
  if (auto done = s.write_line("DONE"); !done) return done.error();
  auto end = s.finish(*tag, [&](const imap::response& r) -> fw::result<void> {
    changed = changed || is_change(r);
    return {};
  });
  if (!end) return end.error();
  if (!end->ok()) return refused("IDLE", *end);
  return changed;
}

fw::result<std::uint32_t> select_uid_next(session& s) {
  std::uint32_t next = 0;
  auto done = s.run(command("SELECT \"INBOX\""), [&](const imap::response& r) -> fw::result<void> {
    if (r.code == "UIDNEXT") next = imap::code_number(r).value_or(0);
    return {};
  });
  if (!done) return done.error();
  if (!done->ok()) return refused("SELECT", *done);
  return next;
}

void emit_changed(const fw::emitter& events) {
  try {
    events.emit("inbox-changed", nullptr);
  } catch (...) {
  }
}

void watch_loop(fw::emitter events, ImapConfig config, std::uint64_t gen, const fw::stop_signal* stop) {
  // The app's closing stops the watcher's waits as it does a command's.
  const fw::stop_scope scope(*stop);
  const timing t = current_timing();
  auto backoff = t.backoff;
  bool failed = false;
  while (current(gen)) {
    auto once = watch_once(events, config, gen, failed);
    if (once && *once) break;
    if (once) {
      backoff = t.backoff;
      failed = false;
      continue;
    }
    emit_state(events, "offline", once.error().text);
    const auto until = clock::now() + backoff;
    for (auto now = clock::now(); now < until && current(gen); now = clock::now())
      fw::sleep_or_stop(static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::min<clock::duration>(t.slice, until - now)).count()));
    backoff = std::min(backoff * 2, t.max_backoff);
    failed = true;
  }
  --watchers;
}

}  // namespace

void emit_state(const fw::emitter& events, std::string_view state, std::string_view detail) {
  try {
    events.emit("inbox-watch", nlohmann::ordered_json(WatchState{std::string(state), std::string(detail)}));
  } catch (...) {
  }
}

std::size_t running_watchers() { return watchers.load(); }

fw::result<bool> watch_once(const fw::emitter& events, const ImapConfig& config, std::uint64_t gen, bool previous_failed) {
  auto s = connect(config);
  if (!s) return s.error();
  // Only whether IDLE is among them: a server may send many CAPABILITY answers, and none is kept.
  bool idle = false;
  auto caps = s->run(command("CAPABILITY"), [&](const imap::response& r) -> fw::result<void> {
    if (r.name == "CAPABILITY") idle = idle || has_idle(r.capabilities);
    return {};
  });
  // A connection that broke is retried; only a server that answers without IDLE ends the watcher.
  if (!caps) return caps.error();
  if (!caps->ok() || !idle) {
    s->logout();
    emit_state(events, "unsupported", "");
    return true;
  }
  auto next = select_uid_next(*s);
  if (!next) return next.error();
  emit_state(events, "live", "");
  if (previous_failed) emit_changed(events);

  const timing t = current_timing();
  const auto started = clock::now();
  while (current(gen) && clock::now() - started < t.connection_life) {
    // The connection lives on; each cycle, with its SELECT, gets the time of a command beyond its wait.
    s->limit_time(t.idle + t.command);
    auto changed = idle_cycle(*s, gen, t);
    if (!changed) return changed.error();
    if (!*changed) continue;
    auto now_next = select_uid_next(*s);
    if (!now_next) return now_next.error();
    if (*now_next != *next) {
      emit_changed(events);
      *next = *now_next;
    }
  }
  s->logout();
  return false;
}

fw::result<void> imap_watch(const std::optional<ImapConfig>& config, const fw::emitter& events) {
  const std::uint64_t gen = WATCH_GEN.fetch_add(1) + 1;
  if (!config) return {};
  ++watchers;
  try {
    std::thread(watch_loop, events, *config, gen, &fw::this_thread_stop()).detach();
  } catch (const std::system_error& e) {
    --watchers;
    emit_state(events, "offline", std::string("The inbox watcher couldn't start: ") + e.what());
  }
  return {};
}

}  // namespace vistrel::inbox
