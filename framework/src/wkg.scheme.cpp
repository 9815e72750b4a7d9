// Serves the embedded front end over app://HOST/ with a strict content policy, and the documents
// handed over for frames (frames/N.html) with a policy of their own.

#include <libsoup/soup.h>

#include "app.impl.hpp"
#include "gtk.utils.hpp"

namespace fw {
namespace {

void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
             std::shared_ptr<const std::string> body, const std::string& csp) {
  const std::size_t size = body->size();
  const char* data = body->data();
  auto* owned = new std::shared_ptr<const std::string>(std::move(body));
  gtk::bytes_ptr bytes(g_bytes_new_with_free_func(
      data, size, [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, owned));
  gtk::object_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  gtk::object_ptr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The header list below replaces the response's headers, the content type's among them; without
  // it nosniff makes WebKit refuse the style sheet.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void not_found(WebKitURISchemeRequest* request, const std::string& csp) {
  respond(request, 404, "Not Found", "text/plain; charset=utf-8", std::make_shared<const std::string>("Not found"),
          csp);
}

// The context's frame policy and what holds whatever it says: only our own page may frame the
// document, and it runs sandboxed in an origin of its own (no storage, no reach into the page, no
// navigating the window), also in a frame element that forgot its sandbox attribute.
std::string with_frame_rules(std::string_view policy, const std::string& origin) {
  while (!policy.empty() && (policy.back() == ';' || policy.back() == ' ')) policy.remove_suffix(1);
  if (policy.empty()) return "";
  return std::string(policy) + "; frame-ancestors " + origin + "; sandbox allow-scripts";
}

}  // namespace

void app::impl::register_scheme(WebKitWebContext* web) {
  frame_policy = with_frame_rules(ctx.frame_security_policy, origin);
  webkit_web_context_register_uri_scheme(
      web, scheme_name,
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<app::impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const std::string prefix = self->origin + "/";
        const std::string_view u(uri ? uri : "");
        if (u.substr(0, prefix.size()) != prefix) {
          not_found(request, self->ctx.content_security_policy);
          return;
        }
        std::string path(webkit_uri_scheme_request_get_path(request));
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        // Never from the pack, and never under the window's policy, even when not found.
        if (frame_documents::framed(path)) {
          if (auto doc = self->frames.find(path))
            respond(request, 200, "OK", "text/html; charset=utf-8", std::move(doc), self->frame_policy);
          else
            not_found(request, self->frame_policy.empty() ? self->ctx.content_security_policy : self->frame_policy);
          return;
        }
        if (path.empty()) path = self->ctx.window.start_page;
        std::optional<std::string> body = self->ctx.assets ? self->ctx.assets->read(path) : std::nullopt;
        if (!body) {
          not_found(request, self->ctx.content_security_policy);
          return;
        }
        respond(request, 200, "OK", mime_type(path), std::make_shared<const std::string>(std::move(*body)),
                self->ctx.content_security_policy);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme_name);
}

}  // namespace fw
