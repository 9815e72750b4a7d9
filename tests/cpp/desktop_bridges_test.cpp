// The opener and notification bridges, against the session bus the test command starts
// (a mock notification service from python3-dbusmock, which logs every call).

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "fw/notification_bridge.hpp"
#include "fw/opener.hpp"
#include "fw/task_pool.hpp"

namespace fw {
namespace {

using calls::answer;
using calls::call;

TEST(Opener, OnlyWebAndMailAddressesLeaveTheApplication) {
  struct case_ {
    const char* url;
  } refused[] = {{"file:///etc/passwd"}, {"javascript:alert(1)"}, {"ftp://example.com/"},
                 {"app://vistrel/index.html"}, {"httpx://example.com"}, {"/etc/passwd"}, {""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto r = open_url(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Only web and mail addresses can be opened.");
  }
}

TEST(Opener, BridgeChecksItsArguments) {
  auto b = make_opener_bridge();
  struct case_ {
    const char* op;
    const char* args;
    const char* text;
  } cases[] = {
      {"open_url", "{}", "Give the url to open as text."},
      {"open_url", R"({"url":"file:///etc/passwd"})", "Only web and mail addresses can be opened."},
      {"open_path", R"({"path":"relative/file"})", "Give the full path to open."},
      {"open_path", R"({"path":"/nonexistent/vistrel-test"})", "Nothing exists at /nonexistent/vistrel-test."},
      {"reveal_item", R"({"path":7})", "Give the path to open as text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const answer a = call(*b, c.op, nlohmann::json::parse(c.args));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.text);
  }
  invocation inv{"plugin:opener|nope", nlohmann::json::object(), responder([](bool, std::string) {}), {}};
  EXPECT_FALSE(b->handle("nope", inv));
}

TEST(Notifications, PermissionIsGrantedAndANotificationReachesTheService) {
  task_pool pool(1);
  auto b = make_notification_bridge(pool, "VISTREL");
  EXPECT_EQ(call(*b, "is_permission_granted", {}).payload, "true");
  EXPECT_EQ(call(*b, "request_permission", {}).payload, R"("granted")");
  EXPECT_EQ(call(*b, "notify", nlohmann::json::object()).payload, "A notification needs a title.");

  const answer a = call(*b, "notify", {{"title", "VISTREL"}, {"body", "Notifications are working."}});
  ASSERT_TRUE(a.ok) << a.payload;
  if (const char* log = std::getenv("VISTREL_NOTIFY_LOG")) {
    std::stringstream seen;
    seen << std::ifstream(log).rdbuf();
    EXPECT_NE(seen.str().find("Notifications are working."), std::string::npos) << seen.str();
  }
}

}  // namespace
}  // namespace fw
