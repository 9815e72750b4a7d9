#pragma once
// Hands addresses and files to the desktop: the browser, the mail program, the file manager.

#include <memory>
#include <string>

#include "fw/bridge.hpp"
#include "fw/result.hpp"

namespace fw {

result<void> open_url(const std::string& url);  // http, https and mailto only
result<void> open_path(const std::string& path);
result<void> reveal_item(const std::string& path);

std::unique_ptr<bridge> make_opener_bridge();

}  // namespace fw
