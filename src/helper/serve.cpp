// The helper's side: reads calls from the window's process, runs each on the task pool with the
// helper's command table, and writes back its events and its answer.

#include "helper/helper.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "fw/stop.hpp"
#include "fw/task_pool.hpp"
#include "helper/frames.hpp"
#include "studio/temp_file.hpp"

namespace vistrel::helper {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct question {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<fw::result<json>> answer;
};

// The connection to the window's process, once serve() has started.
struct link {
  int fd = -1;
  std::mutex write_mutex;
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<question>> asked;
  std::uint64_t next = 1;
  bool closed = false;  // the window's process has gone: no question can be answered

  void send(const ojson& message) {
    const std::string text = message.dump(-1, ' ', false, ojson::error_handler_t::replace);
    std::lock_guard lock(write_mutex);
    // The window's process is gone when this fails; the reader then ends the helper.
    write_frame(fd, text);
  }
};

link& the_link() {
  static auto* l = new link;
  return *l;
}

void settle(question& q, fw::result<json> answer) {
  std::lock_guard lock(q.mutex);
  q.answer = std::move(answer);
  q.answered.notify_all();
}

// The calls still running.
struct calls {
  std::mutex mutex;
  std::condition_variable none_left;
  int running = 0;
};

calls& in_flight() {
  static auto* c = new calls;
  return *c;
}

// How long the calls still running get to end, once the window's process has gone, before the
// helper ends anyway. The window's side waits a little longer before it kills the helper.
constexpr auto jobs_grace = std::chrono::seconds(1);

void run_call(const lib::command* c, std::uint64_t id, std::string name, json args) {
  link& l = the_link();
  if (!c) {
    l.send({{"call", id}, {"error", fw::unknown_command_text(name)}});
    return;
  }
  const fw::emitter events([&l, id](std::string event, std::string payload) {
    l.send({{"call", id}, {"event", std::move(event)}, {"payload", ojson::parse(payload, nullptr, false)}});
  });
  try {
    auto r = c->run(args, c->name, events);
    if (r)
      l.send({{"call", id}, {"ok", std::move(*r)}});
    else
      l.send({{"call", id}, {"error", r.error().text}});
  } catch (const lib::bad_args& e) {
    l.send({{"call", id}, {"invalid", e.text}});
  } catch (const std::exception& e) {
    l.send({{"call", id}, {"error", e.what()}});
  }
}

}  // namespace

void serve(int fd, std::span<const lib::command> table) {
  link& l = the_link();
  l.fd = fd;
  while (auto frame = read_frame(fd)) {
    json m = json::parse(*frame, nullptr, false);
    if (!m.is_object()) break;
    if (auto q = m.find("reply"); q != m.end()) {
      std::shared_ptr<question> waiting;
      {
        std::lock_guard lock(l.mutex);
        if (auto it = l.asked.find(q->get<std::uint64_t>()); it != l.asked.end()) {
          waiting = it->second;
          l.asked.erase(it);
        }
      }
      if (!waiting) continue;
      if (auto e = m.find("error"); e != m.end())
        settle(*waiting, fw::fail(e->is_string() ? e->get<std::string>() : "The question went unanswered."));
      else
        settle(*waiting, m.value("value", json()));
      continue;
    }
    const auto id = m.value("call", std::uint64_t{0});
    std::string name = m.value("name", "");
    const lib::command* c = nullptr;
    for (const auto& entry : table)
      if (entry.name == name) c = &entry;
    json args = m.contains("args") ? std::move(m["args"]) : json::object();
    {
      std::lock_guard lock(in_flight().mutex);
      ++in_flight().running;
    }
    fw::task_pool::shared().submit([c, id, name = std::move(name), args = std::move(args)](std::stop_token) mutable {
      run_call(c, id, std::move(name), std::move(args));
      calls& f = in_flight();
      bool last;
      {
        std::lock_guard lock(f.mutex);
        last = --f.running == 0;
      }
      if (!last) return;
      f.none_left.notify_all();
      // glibc keeps most of what a photo job freed in its per-thread arenas; with nothing else
      // running, the pages go back to the system now rather than when the idle helper ends.
      ::malloc_trim(0);
    });
  }
  // The window's process has gone (or sent nothing we can read): nothing is left to answer.
  // The running calls are told to stop, and a question one waits on fails, so each ends its
  // work and removes its temporary files; whatever is still running after a moment ends with
  // the process, its temporary files removed here.
  fw::task_pool::shared().request_stop();
  std::map<std::uint64_t, std::shared_ptr<question>> unanswered;
  {
    std::lock_guard lock(l.mutex);
    l.closed = true;
    unanswered.swap(l.asked);
  }
  for (auto& [q, waiting] : unanswered) settle(*waiting, fw::fail(fw::stopped_text));
  {
    calls& f = in_flight();
    std::unique_lock lock(f.mutex);
    f.none_left.wait_for(lock, jobs_grace, [&] { return f.running == 0; });
  }
  studio::remove_temp_files();
  std::_Exit(0);
}

fw::result<json> ask(std::string_view name, const json& args) {
  link& l = the_link();
  auto q = std::make_shared<question>();
  std::uint64_t id;
  {
    std::lock_guard lock(l.mutex);
    if (l.closed) return fw::fail(fw::stopped_text);
    id = l.next++;
    l.asked.emplace(id, q);
  }
  l.send({{"ask", id}, {"name", name}, {"args", args}});
  std::unique_lock lock(q->mutex);
  q->answered.wait(lock, [&] { return q->answer.has_value(); });
  return std::move(*q->answer);
}

}  // namespace vistrel::helper
