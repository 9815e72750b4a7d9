#pragma once
// Owners for the GLib, GTK and WebKit handles the framework keeps.

#include <memory>

#include <glib-object.h>
#include <glib.h>

#include "fw/handle.hpp"

namespace fw::gtk {


using gchar_ptr = std::unique_ptr<gchar, c_free<g_free>>;
using error_ptr = std::unique_ptr<GError, c_free<g_error_free>>;
using bytes_ptr = std::unique_ptr<GBytes, c_free<g_bytes_unref>>;

// A GObject reference. Adopts a full reference; call ref() to take one on a borrowed pointer.
template <class T>
using object_ptr = std::unique_ptr<T, c_free<g_object_unref>>;

template <class T>
object_ptr<T> ref(T* p) {
  return object_ptr<T>(static_cast<T*>(g_object_ref(p)));
}

}  // namespace fw::gtk
