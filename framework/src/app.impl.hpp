#pragma once
// The application's private state, shared by the window, the scheme handler and the IPC.

#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "fw/app.hpp"
#include "frames.hpp"

namespace fw {

inline constexpr const char* scheme_name = "app";

// The page loaded now. Every navigation of the main frame starts a new generation with a
// new nonce; calls and events of an earlier generation never reach a later page.
struct page_state {
  unsigned generation = 0;
  std::string nonce;
  unsigned pending_generation = 0;
  std::string pending_nonce;
  WebKitWebView* view = nullptr;  // null once the window is gone
  std::thread::id main_thread;
};

struct app::impl {
  std::map<std::string, std::unique_ptr<bridge>, std::less<>> bridges;
  command_handler handler;
  context ctx;
  std::string origin;  // app://HOST, set by run() from the validated context
  std::shared_ptr<page_state> page = std::make_shared<page_state>();
  frame_documents frames;
  std::string frame_policy;  // the context's frame policy with the framework's part; empty: no frames
  GtkWidget* window = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool relaunch = false;

  // wkg.scheme.cpp
  void register_scheme(WebKitWebContext* web);
  // wkg.ipc.cpp
  void install_ipc();
  void install_page_script(unsigned generation, const std::string& nonce);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void route(invocation& inv);
};

// Runs f now when called on the main thread, else posts it there.
void on_main(const page_state& page, std::function<void()> f);

}  // namespace fw
