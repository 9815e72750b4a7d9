#include "studio/choose.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>

#include <gtk/gtk.h>

#include "fw/handle.hpp"
#include "fw/main_thread.hpp"
#include "fw/stop.hpp"

namespace vistrel::studio {
namespace {

using chosen = std::optional<std::string>;

// The chooser's one answer. Whatever ends the chooser without one (it is dropped, or the main
// loop ends before it shows) answers "nothing chosen", so the waiting task always wakes.
class answer_once {
 public:
  std::future<chosen> future() { return promise_.get_future(); }
  void give(chosen c) {
    if (!given_) {
      given_ = true;
      promise_.set_value(std::move(c));
    }
  }
  ~answer_once() { give(std::nullopt); }

 private:
  std::promise<chosen> promise_;
  bool given_ = false;  // main thread only
};

// "*.png" also matches "PHOTO.PNG": GTK 3's patterns are case-sensitive.
std::string any_case(const std::string& pattern) {
  std::string out;
  for (const char c : pattern) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// The application's window, so the chooser opens over it; null when there is none.
GtkWindow* app_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL &&
        !GTK_IS_DIALOG(w)) {
      found = w;
      if (gtk_window_is_active(w)) break;
    }
  }
  g_list_free(all);
  return found;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& answer = **static_cast<std::shared_ptr<answer_once>*>(data);
  chosen c;
  if (response == GTK_RESPONSE_ACCEPT) {
    const std::unique_ptr<gchar, fw::c_free<g_free>> path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (path && *path) c = path.get();
  }
  answer.give(std::move(c));
  g_object_unref(dialog);  // the reference taken when it was made; it goes once the signal ends
}

// Main thread.
void show(GtkFileChooserAction action, const std::string& title, const std::vector<std::string>& patterns,
          const std::shared_ptr<answer_once>& answer) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), app_window(), action, action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open",
      "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!patterns.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name;
    for (const auto& p : patterns) {
      gtk_file_filter_add_pattern(filter, any_case(p).c_str());
      name += (name.empty() ? "" : ", ") + p;
    }
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating reference
  }
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_response), new std::shared_ptr<answer_once>(answer),
                        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<answer_once>*>(data); },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

fw::result<chosen> choose(GtkFileChooserAction action, std::string prompt, std::vector<std::string> patterns) {
  // The main thread would wait on itself.
  if (g_main_context_is_owner(g_main_context_default()))
    return fw::fail("A chooser can't be awaited on the main thread.");
  // Prompts show a double quote as a single one, on every desktop alike.
  std::replace(prompt.begin(), prompt.end(), '"', '\'');
  auto answer = std::make_shared<answer_once>();
  auto future = answer->future();
  fw::post_to_main([action, prompt = std::move(prompt), patterns = std::move(patterns), answer]() mutable noexcept {
    show(action, prompt, patterns, answer);
    answer.reset();  // the dialog's signal holds it from here
  });
  // The window may close while the chooser is up; its answer never comes then.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (fw::stop_requested()) return fw::fail(fw::stopped_text);
  return future.get();
}

}  // namespace

fw::result<std::optional<std::string>> choose_file(const std::string& prompt, const std::vector<std::string>& patterns) {
  return choose(GTK_FILE_CHOOSER_ACTION_OPEN, prompt, patterns);
}

fw::result<std::optional<std::string>> choose_folder(const std::string& prompt) {
  return choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, prompt, {});
}

}  // namespace vistrel::studio
