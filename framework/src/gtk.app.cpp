// The window, the web view and the event loop.

#include "app.impl.hpp"
#include "fw/paths.hpp"
#include "fw/opener.hpp"
#include "fw/task_pool.hpp"
#include "gtk.icon.hpp"
#include "gtk.utils.hpp"

namespace fw {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Documents a frame may show besides our own: blank frames and inline previews.
bool local_document(std::string_view uri, const std::string& origin) {
  return starts_with(uri, origin + "/") || starts_with(uri, "about:") || starts_with(uri, "data:") ||
         starts_with(uri, "blob:");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri(raw ? raw : "");
  const auto& origin = *static_cast<const std::string*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && local_document(uri, origin)) return FALSE;
  // Everything else stays out of the window; a link the user followed goes to the desktop.
  webkit_policy_decision_ignore(decision);
  const auto how = webkit_navigation_action_get_navigation_type(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || how == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    // Launching may wait on D-Bus: not on the main thread.
    task_pool::shared().submit([url = std::string(uri)](std::stop_token) { (void)open_url(url); });
  return TRUE;
}

}  // namespace

app::app() : impl_(std::make_unique<impl>()) {}
app::~app() = default;

void app::add_bridge(std::unique_ptr<bridge> b) {
  const std::string key(b->name());
  impl_->bridges[key] = std::move(b);
}

void app::set_handler(command_handler h) { impl_->handler = std::move(h); }

void app::quit() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void app::request_relaunch() {
  impl_->relaunch = true;
  quit();
}

result<void> app::run(const context& ctx) {
  if (auto valid = validate(ctx); !valid) return valid.error();
  // The window never draws with the GPU (see the acceleration policy below), yet GDK probes GL
  // visuals when it opens the display and WebKit's DMA-BUF renderer sets up EGL before the web
  // process starts: each loads the GL driver (on Mesa, LLVM with it). Without them the web
  // process starts about 150 ms sooner and the window process takes about 6 MiB less. WebKit's
  // shared-memory path that remains is also the one that works on drivers whose DMA-BUF support
  // leaves the window blank. A value the user set wins; the web process inherits both.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // Before GDK starts, which names the window's class after it (X11's WM_CLASS, Wayland's app
  // id): the desktop then matches the window to the desktop entry of that name.
  g_set_prgname(ctx.app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  auto& self = *impl_;
  self.ctx = ctx;
  self.origin = std::string(scheme_name) + "://" + ctx.host;
  g_set_application_name(ctx.product_name.c_str());
  gtk::set_default_icon(ctx);

  const std::string data = (data_dir() / "webkit").string();
  const std::string cache = (cache_dir() / "webkit").string();
  gtk::object_ptr<WebKitWebsiteDataManager> store(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory",
                   cache.c_str(), nullptr)));
  gtk::object_ptr<WebKitWebContext> web(webkit_web_context_new_with_website_data_manager(store.get()));
  self.register_scheme(web.get());
  // One page, never navigated back and forth: no page cache, small memory caches.
  webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  gtk::object_ptr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  self.content = content.get();

  if (ctx.automation) {
    webkit_web_context_set_automation_allowed(web.get(), TRUE);
    g_signal_connect(web.get(), "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* s = static_cast<app::impl*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, s->ctx.product_name.c_str());
                       webkit_application_info_set_version(info, 1, 0, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return static_cast<app::impl*>(d)->page->view;
                                        }),
                                        s);
                     }),
                     &self);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager",
                                            content.get(), "is-controlled-by-automation", ctx.automation, nullptr));
  self.page->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, ctx.developer_tools);
  // Forms and lists gain nothing from the GPU compositor, which costs about 70 MiB in the web
  // process (more on a software renderer).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  self.install_ipc();

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &self.origin);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* s = static_cast<app::impl*>(data);
                     if (s->window) gtk_widget_destroy(s->window);
                   }),
                   &self);

  self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(self.window);
  gtk_window_set_title(win, ctx.window.title.c_str());
  gtk_window_set_role(win, ctx.window.label.c_str());
  gtk_window_set_default_size(win, ctx.window.width, ctx.window.height);
  gtk_window_set_resizable(win, ctx.window.resizable);
  gtk_window_set_position(win, ctx.window.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  GdkGeometry limits{};
  limits.min_width = ctx.window.min_width;
  limits.min_height = ctx.window.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(self.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<app::impl*>(data);
                     s->window = nullptr;
                     s->page->view = nullptr;
                     gtk_main_quit();
                   }),
                   &self);

  webkit_web_view_load_uri(view, (self.origin + "/" + ctx.window.start_page).c_str());
  gtk_widget_show_all(self.window);
  gtk_window_present(win);
  gtk_main();

  self.content = nullptr;
  return {};
}

bool app::relaunch_requested() const { return impl_->relaunch; }

}  // namespace fw
