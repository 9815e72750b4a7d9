/*
 * Finds a page call's command by exact name in the table and runs it, either at once on the
 * calling thread or as a job on the shared task pool, turning its result or any caught exception
 * into the reply.
 */
#include "lib/dispatch.hpp"

#include "fw/task_pool.hpp"

namespace vistrel::lib {

const command* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

void run_command(const command& c, const fw::invocation& inv) {
  try {
    // The arguments must be a JSON object; for example, a list is rejected with "found a list"
    // before any key is read.
    if (!inv.args.is_object()) {
      inv.reply.reject("invalid args for command `" + std::string(c.name) + "`: expected an object of arguments, found " +
                       found(inv.args));
      return;
    }
    auto r = c.run(inv.args, c.name, inv.events);
    if (r)
      inv.reply.resolve_json(r->dump(-1, ' ', false, answer_json::error_handler_t::replace));
    else
      inv.reply.reject(r.error().text);
  } catch (const bad_args& e) {
    inv.reply.reject(e.text);
  } catch (const std::exception& e) {
    inv.reply.reject(e.what());
  }
}

bool dispatch(fw::invocation& inv) {
  const command* c = find_command(inv.name);
  if (!c) return false;
  if (c->runs == where::at_once) {
    run_command(*c, inv);
  } else {
    // The invocation is moved into the job, so the caller's copy is empty afterwards; `c` points
    // into the static table, so it outlives the job.
    fw::task_pool::shared().submit([c, inv = std::move(inv)](std::stop_token) { run_command(*c, inv); });
  }
  return true;
}

}  // namespace vistrel::lib
