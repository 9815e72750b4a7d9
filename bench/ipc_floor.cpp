// The floor of WebKitGTK's message path: a bare window whose page posts to a script message handler
// that answers at once, with none of the app's checks, JSON or threads. The harness times its calls
// the way it times the app's and reports the two side by side.
//   ipc_floor PAGE.html
// Loads the page, whose script posts to `floor` (answered "1true") and finally its figures, as a
// string, to `done`; prints that string and exits. Exits 1 if the page fails or takes over 2 minutes.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct run {
  std::string result;
  bool finished = false;
};

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* js = jsc_value_get_context(value);
  JSCValue* answer = jsc_value_new_string(js, "1true");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_done(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* r = static_cast<run*>(data);
  char* text = jsc_value_to_string(value);
  r->result = text ? text : "";
  r->finished = true;
  g_free(text);
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ipc_floor PAGE.html\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  run r;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "done", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_call), nullptr);
  g_signal_connect(content, "script-message-with-reply-received::done", G_CALLBACK(on_done), &r);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  GFile* page = g_file_new_for_commandline_arg(argv[1]);
  char* uri = g_file_get_uri(page);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  g_object_unref(page);

  g_timeout_add_seconds(120, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  if (!r.finished) {
    std::fprintf(stderr, "the page did not finish\n");
    return 1;
  }
  std::printf("%s\n", r.result.c_str());
  return 0;
}
