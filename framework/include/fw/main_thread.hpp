#pragma once
// Hand work to the GTK main thread. GTK, WebKit and JSC objects are touched only there.

#include <utility>

namespace fw {

namespace detail {
using idle_fn = int (*)(void*);
using destroy_fn = void (*)(void*);
void add_idle(idle_fn fn, void* data, destroy_fn destroy);  // any thread
}  // namespace detail

// Any thread. F runs once on the main loop; it is freed even if the loop never runs it.
// F must not throw.
template <class F>
void post_to_main(F f) {
  detail::add_idle(
      [](void* p) -> int {
        (*static_cast<F*>(p))();
        return 0;  // G_SOURCE_REMOVE
      },
      new F(std::move(f)), [](void* p) { delete static_cast<F*>(p); });
}

}  // namespace fw
