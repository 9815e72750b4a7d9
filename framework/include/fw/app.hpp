#pragma once
// The desktop application: bridges, a command handler, one window on the embedded front end.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fw/assets.hpp"
#include "fw/bridge.hpp"
#include "fw/call.hpp"
#include "fw/result.hpp"

namespace fw {

struct window_config {
  std::string label;
  std::string title;
  std::string start_page;  // a path under app://<host>/
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool centered = false;
  std::string icon;  // a PNG asset: the windows' icon when the icon theme has none for the app id
};

// Everything the running application needs, built before the event loop starts.
struct context {
  std::string app_id;
  std::string product_name;
  std::string version;
  std::string content_security_policy;
  // The policy of documents shown in frames (app::add_frame_document). The framework adds
  // `frame-ancestors` (the app's own origin) and `sandbox allow-scripts`, so such a document runs in
  // an origin of its own, out of reach of the page and the IPC, whatever the frame element allows.
  std::string frame_security_policy;
  // The names the page knows the application by. They go into the page's URL and into script
  // text, so run() refuses any that validate() does not accept; none has a default.
  std::string host;             // the front end is served from app://HOST/
  std::string message_handler;  // calls travel through window.webkit.messageHandlers.NAME
  std::string page_global;      // window.NAME.invoke and listen; events come through window.__NAMEEmit
  window_config window;
  std::shared_ptr<const asset_pack> assets;
  bool automation = false;       // let WebKitWebDriver drive the window
  bool developer_tools = false;  // the web inspector
};

// Any thread. Whether the context's names fit where they go: a lowercase host name and two
// JavaScript identifiers. The failure names the field and the value.
result<void> validate(const context& ctx);

// Takes one call for the application's own commands. Returns false when no command of that
// name exists; the framework then answers "unknown command".
using command_handler = std::function<bool(invocation&)>;

class app {
 public:
  app();
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  void add_bridge(std::unique_ptr<bridge> b);
  void set_handler(command_handler h);

  // Main thread. Opens the window and runs the event loop until the window closes.
  result<void> run(const context& ctx);

  // Main thread. Closes the window; run() then returns.
  void quit();

  // Main thread, while running. Keeps a whole HTML document to show in a frame and answers its
  // address, app://HOST/frames/N.html (N increasing), served under the context's
  // frame_security_policy. The newest 16 are kept; a document over 8 MiB is refused, and so is
  // every document when the context has no frame policy. The IPC refuses calls from a window
  // whose page is one of them.
  result<std::string> add_frame_document(std::string html);

  // Main thread. Closes the window; run() then returns with relaunch_requested() true.
  void request_relaunch();
  bool relaunch_requested() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};


}  // namespace fw
