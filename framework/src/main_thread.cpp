#include "fw/main_thread.hpp"

#include <glib.h>

namespace fw::detail {

void add_idle(idle_fn fn, void* data, destroy_fn destroy) {
  g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(fn), data, destroy);
}

}  // namespace fw::detail
