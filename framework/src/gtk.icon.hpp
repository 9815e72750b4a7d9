#pragma once
// The icon of the application's windows.

#include "fw/app.hpp"

namespace fw::gtk {

// Main thread, after gtk_init. Installed, the icon theme has the app id's icon and the desktop
// picks its sizes from there; run from the build folder it has not, and the window's PNG asset
// stands in.
void set_default_icon(const context& ctx);

}  // namespace fw::gtk
