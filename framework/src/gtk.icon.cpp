#include "gtk.icon.hpp"

#include <vector>

#include <gtk/gtk.h>

#include "gtk.utils.hpp"

namespace fw::gtk {
namespace {

using pixbuf_ptr = object_ptr<GdkPixbuf>;

// The asset decoded; null when it is missing or no PNG.
pixbuf_ptr load_png(const asset_pack& assets, std::string_view path) {
  const auto bytes = assets.read(path);
  if (!bytes) return nullptr;
  object_ptr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                                    nullptr);
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;  // closed either way, or GdkPixbuf warns
  GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  return image ? ref(image) : nullptr;
}

}  // namespace

void set_default_icon(const context& ctx) {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), ctx.app_id.c_str())) {
    gtk_window_set_default_icon_name(ctx.app_id.c_str());
    return;
  }
  if (!ctx.assets || ctx.window.icon.empty()) return;
  pixbuf_ptr image = load_png(*ctx.assets, ctx.window.icon);
  if (!image) return;
  // Task bars take the nearest size and often scale it crudely: offer the small sizes too,
  // scaled well once here.
  std::vector<pixbuf_ptr> sizes;
  for (int n : {16, 24, 32, 48, 64, 128})
    if (n < gdk_pixbuf_get_width(image.get()))
      sizes.emplace_back(gdk_pixbuf_scale_simple(image.get(), n, n, GDK_INTERP_HYPER));
  sizes.push_back(std::move(image));
  GList* list = nullptr;
  for (const auto& p : sizes)
    if (p) list = g_list_append(list, p.get());
  gtk_window_set_default_icon_list(list);  // takes its own references
  g_list_free(list);
}

}  // namespace fw::gtk
