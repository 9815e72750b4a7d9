#pragma once
// The helper process. The commands that need the image, mail-parsing, XML and archive
// libraries (libvips, FreeType, fontconfig, GMime, libxml2, libzip) run in `vistrel-helper`, a
// child of the window's process that the first such command starts and that ends once it has
// been idle a while. So the window's process never loads those libraries, a decoder that
// crashes on a damaged file takes only the helper down (the command fails, the next one starts
// a new helper), and the memory a photo job used goes back to the system when the helper ends.
//
// The two processes speak length-prefixed JSON frames over a socket pair (frames.hpp):
//   window → helper  {"call": id, "name": command, "args": {...}}
//                    {"reply": q, "value": v} or {"reply": q, "error": text}
//   helper → window  {"call": id, "event": name, "payload": v}   (any number, before the answer)
//                    {"call": id, "ok": v} | {"call": id, "error": text} | {"call": id, "invalid": text}
//                    {"ask": q, "name": "secret", "args": {"key": name}}
// "invalid" is the "invalid args" text of a missing or mistyped argument. The helper asks the
// window's process for keyring entries, so the app keeps one keyring cache.

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fw/call.hpp"
#include "fw/result.hpp"
#include "lib/dispatch.hpp"

namespace vistrel::helper {

// ---- the window's side ----

// A command table entry's function for a command that runs in the helper: sends the call,
// relays its events and waits for its answer. A missing or mistyped argument throws
// lib::bad_args, as a local command's would. Any thread.
fw::result<lib::answer_json> forward(const nlohmann::json& args, std::string_view name, const fw::emitter& events);

// Runs one of the helper's own operations (see work_commands()) and waits. Any thread.
fw::result<nlohmann::json> call(std::string_view name, const nlohmann::json& args);

// How long an idle helper lives on (30 s). Tests shorten it.
void set_idle_time(std::chrono::milliseconds idle);

// Ends every helper: calls in flight fail at once (fw::stopped_text), and each helper gets about
// a second to stop its jobs before it is killed. The next call starts a new one. Any thread.
void stop();

// The running helper's process id, or 0. For tests.
pid_t running_pid();

// ---- the helper's side ----

// Serves calls from the window's process on `fd` with `table` until the window's process goes
// away; then asks the calls still running to stop, gives them about a second to end and ends the
// process. Each call runs on the task pool.
[[noreturn]] void serve(int fd, std::span<const lib::command> table);

// The helper's command table (work.cpp, in the helper's program only).
std::span<const lib::command> work_commands();

// Asks the window's process a question and waits for the answer. Helper only; any thread.
fw::result<nlohmann::json> ask(std::string_view name, const nlohmann::json& args);

}  // namespace vistrel::helper
