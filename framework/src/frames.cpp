/*
 * Keeps the page's frame documents and hands out their addresses. app::add_frame_document refuses
 * when the window has no frame policy; otherwise it returns the origin plus the path.
 */
#include "frames.hpp"

#include <utility>

#include "app.impl.hpp"

namespace fw {

result<std::string> frame_documents::add(std::string html) {
  if (html.size() > max_bytes) return fail(frame_document_too_large_text);
  // The counter rises before use, so the first document is frames/1.html, and the 17th add drops
  // it from docs_.
  std::string path = "frames/" + std::to_string(++last_) + ".html";
  docs_.emplace_back(path, std::make_shared<const std::string>(std::move(html)));
  while (docs_.size() > kept) docs_.pop_front();
  return path;
}

std::shared_ptr<const std::string> frame_documents::find(std::string_view path) const {
  // Compared as text: "frames/01.html" or "frames/1.html/" is not the document's address.
  for (const auto& [p, doc] : docs_)
    if (p == path) return doc;
  return nullptr;
}

bool frame_documents::framed(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // substr clamps its length, so a short path like "f" simply compares unequal.
  return path.substr(0, 7) == "frames/";
}

result<std::string> app::add_frame_document(std::string html) {
  if (impl_->frame_policy.empty()) return fail("This window shows no framed documents.");
  auto path = impl_->frames.add(std::move(html));
  if (!path) return path.error();
  return impl_->origin + "/" + *path;
}

}  // namespace fw
