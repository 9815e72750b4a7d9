// The window's side of the helper: starting it, sending calls, relaying events and answers,
// answering its keyring questions, and ending it when idle.

#include "helper/helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fw/handle.hpp"
#include "fw/paths.hpp"
#include "fw/stop.hpp"
#include "helper/frames.hpp"
#include "secrets/secrets.hpp"

extern char** environ;

namespace vistrel::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The keyring entries the helper's commands read; it may ask for no other.
constexpr std::string_view helper_secrets[] = {"imap_password", "smtp_password", "uspto_api_key"};

constexpr const char* program_name = "vistrel-helper";

// How long a helper ended from this side may take to exit by itself: a little longer than it
// gives its own jobs (serve.cpp), so one that ends them in time is never killed.
constexpr auto reap_grace = 1200ms;

enum class outcome { ok, error, invalid };

struct answer {
  outcome how = outcome::error;
  ojson value;       // ok
  std::string text;  // error, invalid
};

// One call waiting for its answer.
struct pending {
  explicit pending(fw::emitter e) : events(std::move(e)) {}
  fw::emitter events;
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<answer> result;
};

answer failed(std::string text) { return {outcome::error, nullptr, std::move(text)}; }

// What the helper's end of the socket told us about how it ended.
std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return ::strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
  return "it stopped answering";
}

// One helper process and the socket to it. The reader thread alone reaps the process.
class connection {
 public:
  connection(pid_t pid, int fd, std::string context) : pid(pid), context(std::move(context)), fd_(fd) {
    reader_ = std::thread([this] { read_loop(); });
  }

  // Ends the helper; calls still waiting fail.
  ~connection() {
    end();
    reader_.join();
    ::close(fd_);
  }

  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  answer call(std::string_view name, const json& args, const fw::emitter& events) {
    auto p = std::make_shared<pending>(events);
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return failed(*gone_);
      id = next_++;
      calls_.emplace(id, p);
    }
    const std::string frame = ojson{{"call", id}, {"name", name}, {"args", args}}.dump(
        -1, ' ', false, ojson::error_handler_t::replace);
    {
      std::lock_guard lock(write_mutex_);
      // A failed write means the helper is gone: the reader notices and settles the call.
      write_frame(fd_, frame);
    }
    std::unique_lock lock(p->mutex);
    p->settled.wait(lock, [&] { return p->result.has_value(); });
    return std::move(*p->result);
  }

  // Ends the helper: calls still waiting fail at once, and the helper gets a moment to end its
  // jobs before it is killed. Any thread.
  void end() {
    ending_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool gone() {
    std::lock_guard lock(mutex_);
    return gone_.has_value();
  }

  const pid_t pid;
  const std::string context;  // the environment it was started in
  // Guarded by the client's lock.
  std::size_t busy = 0;
  clock::time_point last_used = clock::now();

 private:
  void read_loop() {
    while (auto frame = read_frame(fd_)) {
      ojson m = ojson::parse(*frame, nullptr, false);
      if (!m.is_object()) break;  // out of step: nothing after it can be trusted
      if (m.contains("ask")) {
        reply(m);
        continue;
      }
      std::shared_ptr<pending> p;
      const auto id = m.value("call", std::uint64_t{0});
      {
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(id); it != calls_.end()) p = it->second;
      }
      if (!p) continue;
      if (auto e = m.find("event"); e != m.end() && e->is_string()) {
        p->events.emit(e->get<std::string>(), m.contains("payload") ? m["payload"] : ojson());
        continue;
      }
      answer a;
      if (auto ok = m.find("ok"); ok != m.end()) {
        a = {outcome::ok, std::move(*ok), {}};
      } else if (auto bad = m.find("invalid"); bad != m.end() && bad->is_string()) {
        a = {outcome::invalid, nullptr, bad->get<std::string>()};
      } else {
        a = failed(m.value("error", std::string("The helper process answered nothing.")));
      }
      {
        std::lock_guard lock(mutex_);
        calls_.erase(id);
      }
      settle(*p, std::move(a));
    }
    if (ending_) {
      // Ended from this side: the calls fail now, while the helper, which sees its socket close,
      // stops its jobs (they remove their temporary files) and exits.
      fail_all(fw::stopped_text);
      int status = 0;
      reap(reap_grace, status);
    } else {
      fail_all(ended());
    }
  }

  enum class reaped { exited, killed, unknown };

  // Waits up to `grace` for the helper to exit, then kills it; reaps it either way.
  reaped reap(clock::duration grace, int& status) {
    for (const auto until = clock::now() + grace;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return reaped::exited;
      if (r < 0 && errno != EINTR) return reaped::unknown;
      if (clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return reaped::killed;
  }

  // Reaps a helper that closed its end by itself and says why it is gone.
  std::string ended() {
    int status = 0;
    // It is ending by itself: give it a moment to say how.
    switch (reap(1s, status)) {
      case reaped::exited:
        return "The helper process stopped unexpectedly (" + how_it_ended(status) +
               ") before this was done. Try again.";
      case reaped::unknown: return "The helper process stopped unexpectedly. Try again.";
      case reaped::killed: break;
    }
    return "The helper process stopped answering before this was done. Try again.";
  }

  void fail_all(const std::string& text) {
    std::map<std::uint64_t, std::shared_ptr<pending>> waiting;
    {
      std::lock_guard lock(mutex_);
      gone_ = text;
      waiting.swap(calls_);
    }
    for (auto& [id, p] : waiting) settle(*p, failed(text));
  }

  static void settle(pending& p, answer a) {
    std::lock_guard lock(p.mutex);
    p.result = std::move(a);
    p.settled.notify_all();
  }

  // The helper's questions. The keyring is read here, on the reader thread: a pool thread could
  // be taken by the very calls that wait for this answer.
  void reply(const ojson& m) {
    ojson out{{"reply", m["ask"]}};
    const std::string key = m.contains("args") && m["args"].is_object() ? m["args"].value("key", "") : "";
    if (m.value("name", "") != "secret" ||
        std::find(std::begin(helper_secrets), std::end(helper_secrets), key) == std::end(helper_secrets)) {
      out["error"] = "The helper process may not ask for that.";
    } else if (auto value = secrets::read(key); !value) {
      out["error"] = value.error().text;
    } else {
      out["value"] = *value ? ojson(**value) : ojson(nullptr);
    }
    std::lock_guard lock(write_mutex_);
    write_frame(fd_, out.dump(-1, ' ', false, ojson::error_handler_t::replace));
  }

  int fd_;
  std::atomic<bool> ending_{false};
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<pending>> calls_;
  std::uint64_t next_ = 1;
  std::optional<std::string> gone_;
  std::thread reader_;
};

// The helper program: beside this executable (the build folder), else where an installation
// puts it.
fw::result<std::string> helper_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fw::fail("Couldn't find VISTREL's own program: " + ec.message());
  const fs::path beside = self.parent_path() / program_name;
  const fs::path installed = (self.parent_path() / VISTREL_HELPER_FROM_BIN).lexically_normal();
  for (const fs::path& p : {beside, installed})
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  return fw::fail("VISTREL's helper program is missing (" + installed.string() + "). Reinstall VISTREL.");
}

// The application id and the environment: a helper works in those it was started with.
std::string context_now() {
  std::string c = fw::app_id();
  for (char** e = environ; e && *e; ++e) c.append(1, '\0').append(*e);
  return c;
}

fw::result<std::shared_ptr<connection>> start(std::string context) {
  auto program = helper_program();
  if (!program) return program.error();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fw::fail("Couldn't start VISTREL's helper: " + fw::errno_text(errno));
  fw::owned_fd ours(ends[0]);
  // The helper's end becomes its descriptor 3 (dup2 there drops close-on-exec); a copy at 10 or
  // above can't already be 3. Everything else stays behind.
  const fw::owned_fd theirs(::fcntl(ends[1], F_DUPFD_CLOEXEC, 10));
  ::close(ends[1]);
  if (theirs.fd < 0) return fw::fail("Couldn't start VISTREL's helper: " + fw::errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  // A pool thread's blocked signals would otherwise pass to the helper.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string name = program_name, flag = "--app-id", id = fw::app_id();
  char* argv[] = {name.data(), flag.data(), id.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fw::fail("Couldn't start VISTREL's helper (" + *program + "): " + fw::errno_text(rc));
  auto conn = std::make_shared<connection>(pid, ours.fd, std::move(context));
  ours.fd = -1;  // the connection closes it
  return conn;
}

struct client {
  std::mutex mutex;
  std::shared_ptr<connection> current;
  std::vector<std::weak_ptr<connection>> started;  // for stop()
  std::chrono::milliseconds idle_time = 30s;
  std::condition_variable wake;
  bool idler = false;
};

// Never destroyed: calls may still end on other threads while the process exits.
client& state() {
  static auto* c = new client;
  return *c;
}

// Retires the current helper once it has been idle long enough.
void idle_loop() {
  client& c = state();
  std::unique_lock lock(c.mutex);
  for (;;) {
    if (!c.current || c.current->busy > 0) {
      c.wake.wait(lock);
      continue;
    }
    const auto due = c.current->last_used + c.idle_time;
    if (clock::now() < due) {
      c.wake.wait_until(lock, due);
      continue;
    }
    auto idle = std::move(c.current);
    lock.unlock();
    idle.reset();  // ends it
    lock.lock();
  }
}

fw::result<std::shared_ptr<connection>> acquire() {
  std::shared_ptr<connection> old;  // let go after the lock
  client& c = state();
  std::lock_guard lock(c.mutex);
  // Closing: no new helper. Checked under the lock stop() takes, so none slips past it.
  if (fw::stop_requested()) return fw::fail(fw::stopped_text);
  std::string context = context_now();
  if (c.current && (c.current->gone() || c.current->context != context)) old = std::move(c.current);
  if (!c.current) {
    auto made = start(std::move(context));
    if (!made) return made.error();
    c.current = std::move(*made);
    std::erase_if(c.started, [](const auto& w) { return w.expired(); });
    c.started.push_back(c.current);
    if (!c.idler) {
      std::thread(idle_loop).detach();
      c.idler = true;
    }
  }
  ++c.current->busy;
  return c.current;
}

void release(const std::shared_ptr<connection>& conn) {
  client& c = state();
  std::lock_guard lock(c.mutex);
  --conn->busy;
  conn->last_used = clock::now();
  c.wake.notify_all();
}

answer run(std::string_view name, const json& args, const fw::emitter& events) {
  auto conn = acquire();
  if (!conn) return failed(conn.error().text);
  answer a = (*conn)->call(name, args, events);
  release(*conn);
  return a;
}

}  // namespace

fw::result<lib::answer_json> forward(const json& args, std::string_view name, const fw::emitter& events) {
  answer a = run(name, args, events);
  switch (a.how) {
    case outcome::ok: return std::move(a.value);
    case outcome::invalid: throw lib::bad_args{std::move(a.text)};
    case outcome::error: break;
  }
  return fw::fail(std::move(a.text));
}

fw::result<json> call(std::string_view name, const json& args) {
  answer a = run(name, args, {});
  if (a.how != outcome::ok) return fw::fail(std::move(a.text));
  return json(std::move(a.value));
}

void set_idle_time(std::chrono::milliseconds idle) {
  client& c = state();
  std::lock_guard lock(c.mutex);
  c.idle_time = idle;
  c.wake.notify_all();
}

void stop() {
  std::vector<std::shared_ptr<connection>> all;
  {
    client& c = state();
    std::lock_guard lock(c.mutex);
    for (const auto& w : c.started)
      if (auto s = w.lock()) all.push_back(std::move(s));
    c.started.clear();
    c.current.reset();
  }
  for (const auto& conn : all) conn->end();
}

pid_t running_pid() {
  client& c = state();
  std::lock_guard lock(c.mutex);
  return c.current && !c.current->gone() ? c.current->pid : 0;
}

}  // namespace vistrel::helper
