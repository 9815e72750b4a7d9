// Calls from the page and answers and events back to it.
//
// The page script is injected into the top frame only and holds a nonce that changes with
// every navigation. A message without the current nonce did not come from the main frame of
// the page loaded now, and is refused.

#include <sys/random.h>

#include <cstdio>

#include "app.impl.hpp"
#include "fw/main_thread.hpp"
#include "gtk.utils.hpp"

namespace fw {
namespace {

// The API the page sees. HANDLER and GLOBAL are the context's names, checked to be identifiers;
// NONCE and GEN are filled in per navigation.
constexpr const char* page_script = R"JS((() => {
  const post = window.webkit.messageHandlers.@HANDLER@;
  const T = "@NONCE@", G = @GEN@;
  const listeners = new Map();
  const invoke = (name, args) => {
    let message;
    try {
      message = JSON.stringify({ t: T, n: String(name), a: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post.postMessage(message).then(
      (r) => { if (r[0] === "1") return JSON.parse(r.slice(1)); throw r.slice(1); },
      (e) => { throw typeof e === "string" ? e : String(e && e.message ? e.message : e); });
  };
  const listen = (event, handler) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const h = (payload) => handler(payload);
    set.add(h);
    return () => { set.delete(h); };
  };
  Object.defineProperty(window, "__@GLOBAL@Emit", {
    value: (g, event, payload) => {
      if (g !== G) return;
      for (const h of [...(listeners.get(event) || [])]) {
        try { h(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "@GLOBAL@", { value: Object.freeze({ invoke, listen }) });
})();)JS";

// 16 random bytes become 32 lowercase hex characters. getrandom may return fewer bytes than asked
// for, hence the loop until the buffer is full.
std::string make_nonce() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  char buf[3];
  for (unsigned char c : raw) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  return hex;
}

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is never
  // rescanned.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A reply and its JS context, released on the main thread whichever thread lets go last.
struct pending_reply {
  // Each pending_reply holds one reference on the reply and one on the JS context, taken in
  // hold_reply and dropped in the destructor.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  ~pending_reply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

std::shared_ptr<pending_reply> hold_reply(const std::shared_ptr<page_state>& page, WebKitScriptMessageReply* reply,
                                          JSCContext* js) {
  auto* held = new pending_reply{webkit_script_message_reply_ref(reply), static_cast<JSCContext*>(g_object_ref(js))};
  const auto main_id = page->main_thread;
  // The deleter runs wherever the last owner lets go; off the main thread the delete is posted
  // there, so the unrefs always run on the main thread.
  return std::shared_ptr<pending_reply>(held, [main_id](pending_reply* p) {
    if (std::this_thread::get_id() == main_id)
      delete p;
    else
      post_to_main([p] { delete p; });
  });
}

}  // namespace

// Runs f at once on the page's main thread; from any other thread it is posted there.
void on_main(const page_state& page, std::function<void()> f) {
  if (std::this_thread::get_id() == page.main_thread)
    f();
  else
    post_to_main(std::move(f));
}

void app::impl::install_page_script(unsigned generation, const std::string& nonce) {
  std::string source = page_script;
  replace_all(source, "@HANDLER@", ctx.message_handler);
  replace_all(source, "@GLOBAL@", ctx.page_global);
  replace_all(source, "@NONCE@", nonce);
  replace_all(source, "@GEN@", std::to_string(generation));
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // All scripts are removed first, so only the script with the given nonce is injected, at
  // document start in the top frame.
  webkit_user_content_manager_remove_all_scripts(content);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void app::impl::install_ipc() {
  // Recorded so hold_reply and on_main can tell whether they run on this thread.
  page->main_thread = std::this_thread::get_id();
  page->generation = 1;
  page->nonce = make_nonce();
  install_page_script(page->generation, page->nonce);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, ctx.message_handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + ctx.message_handler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     try {
                       static_cast<app::impl*>(data)->on_message(value, reply);
                     } catch (...) {
                       webkit_script_message_reply_return_error_message(reply, "The call couldn't be handled.");
                     }
                     return TRUE;
                   }),
                   this);

  // Navigation of the main frame: the next document gets a fresh nonce; it becomes the
  // current one when the new page commits.
  g_signal_connect(page->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<app::impl*>(data);
                     auto& p = *self->page;
                     if (event == WEBKIT_LOAD_STARTED) {
                       // The old page keeps its nonce until commit; only the script for the next
                       // document changes.
                       p.pending_generation = p.generation + 1;
                       p.pending_nonce = make_nonce();
                       self->install_page_script(p.pending_generation, p.pending_nonce);
                     } else if (event == WEBKIT_LOAD_COMMITTED && p.pending_generation > p.generation) {
                       p.generation = p.pending_generation;
                       p.nonce = p.pending_nonce;
                     }
                   }),
                   this);
  g_signal_connect(page->view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar*, GError*, gpointer data) -> gboolean {
                     auto* self = static_cast<app::impl*>(data);
                     // A load that never committed leaves the old page in place, with its nonce.
                     if (event == WEBKIT_LOAD_STARTED)
                       self->install_page_script(self->page->generation, self->page->nonce);
                     // FALSE lets other handlers and WebKit's own handling of the failure run.
                     return FALSE;
                   }),
                   this);
}

void app::impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = page->view ? webkit_web_view_get_uri(page->view) : nullptr;
  const std::string prefix = origin + "/";
  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    gtk::gchar_ptr text(jsc_value_to_string(value));
    message = nlohmann::json::parse(text.get(), nullptr, false);
  }
  // A framed document shown as the window's page would get the page script: never let it call.
  if (!uri || std::string_view(uri).substr(0, prefix.size()) != prefix ||
      frame_documents::framed(std::string_view(uri).substr(prefix.size())) || !message.is_object() ||
      !message.contains("t") || message["t"] != page->nonce || !message.contains("n") || !message["n"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "Refused: the call didn't come from the application's page.");
    return;
  }

  // The generation at call time: an answer or event for a page that has since navigated is
  // dropped.
  const unsigned generation = page->generation;
  auto held = hold_reply(page, reply, jsc_value_get_context(value));
  std::weak_ptr<page_state> weak = page;
  responder answer([weak, generation, held](bool ok, std::string payload) mutable {
    // The leading "1" or "0" is what the page script's r[0] test reads to resolve or reject.
    std::string text = (ok ? "1" : "0") + std::move(payload);
    auto deliver = [weak, generation, held = std::move(held), text = std::move(text)]() {
      auto p = weak.lock();
      // The page is gone or has navigated, so the reply is dropped.
      if (!p || !p->view || p->generation != generation) return;  // the page is gone
      gtk::bytes_ptr bytes(g_bytes_new(text.data(), text.size()));
      gtk::object_ptr<JSCValue> v(jsc_value_new_string_from_bytes(held->js, bytes.get()));
      webkit_script_message_reply_return_value(held->reply, v.get());
    };
    if (auto p = weak.lock())
      on_main(*p, std::move(deliver));
    else
      post_to_main(std::move(deliver));
  });
  emitter events([weak, generation, global = ctx.page_global](std::string event, std::string payload) {
    // Events are always posted, even from the main thread.
    post_to_main([weak, generation, global, event = std::move(event), payload = std::move(payload)] {
      auto p = weak.lock();
      if (!p || !p->view || p->generation != generation) return;
      // The event name is JSON-encoded, but the payload is inserted as it stands, so it must
      // already be JSON text. The page script ignores a call whose generation isn't its own.
      const std::string script = "window.__" + global + "Emit(" + std::to_string(generation) + "," +
                                 nlohmann::json(event).dump() + "," + payload + ")";
      webkit_web_view_evaluate_javascript(p->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  });

  nlohmann::json args = message.contains("a") ? message["a"] : nlohmann::json();
  // A missing or null "a" becomes an empty object, so handlers always get an object.
  if (args.is_null()) args = nlohmann::json::object();
  invocation inv{message["n"].get<std::string>(), std::move(args), std::move(answer), std::move(events)};
  route(inv);
}

void app::impl::route(invocation& inv) {
  constexpr std::string_view plugin = "plugin:";
  // The reply is kept aside: a handler may move the invocation on to a worker.
  const responder reply = inv.reply;
  const std::string name = inv.name;
  try {
    if (std::string_view(name).substr(0, plugin.size()) == plugin) {
      const std::string_view rest = std::string_view(name).substr(plugin.size());
      // Example: "plugin:updater|check" goes to the bridge "updater" with the operation "check". A
      // plugin name without "|" is rejected as unknown.
      const std::size_t bar = rest.find('|');
      if (bar != std::string_view::npos) {
        auto it = bridges.find(rest.substr(0, bar));
        if (it != bridges.end() && it->second->handle(rest.substr(bar + 1), inv)) return;
      }
    } else if (handler && handler(inv)) {
      return;
    }
    // Reached when no bridge or handler takes the call.
    reply.reject(unknown_command_text(name));
  } catch (const std::exception& e) {
    // Exceptions from a handler become a rejection instead of escaping to the signal callback.
    reply.reject(e.what());
  } catch (...) {
    reply.reject("The call couldn't be handled.");
  }
}

}  // namespace fw
