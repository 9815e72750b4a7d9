#pragma once
// Hands addresses and files to the desktop: the browser, the mail program, the file manager.

#include <memory>
#include <string>
#include <string_view>

#include "fw/bridge.hpp"
#include "fw/result.hpp"
#include "fw/task_pool.hpp"

namespace fw {

// Which addresses may leave the application: web addresses, and where a mail program is as
// good, mail addresses. Anything else (file:, javascript:, data:, no scheme) is refused.
result<void> check_url(std::string_view url);      // http, https and mailto
result<void> check_web_url(std::string_view url);  // http and https

// Any thread. The check above, then the desktop's default program for the address.
result<void> open_url(const std::string& url);
result<void> open_web_url(const std::string& url);
result<void> open_path(const std::string& path);
// Asks the file manager to show the item, else opens its folder. Ends early, with stopped_text,
// once the calling thread's stop is requested.
result<void> reveal_item(const std::string& path);

// The operations run on the pool: the file manager's D-Bus call and the launches may wait.
std::unique_ptr<bridge> make_opener_bridge(task_pool& pool);

}  // namespace fw
