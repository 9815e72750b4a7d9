// The seam between page and core, in a real window: answers, rejections, answers from other
// threads, exceptions, events, a reload that must not receive the earlier page's events, the
// names (host, message handler, page global) that the context gives the page, and a document
// handed over for a frame that the window shows as its page.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fw/app.hpp"
#include "fw/app_bridge.hpp"
#include "fw/paths.hpp"
#include "window_home.hpp"

namespace fw {
namespace {

using json = nlohmann::json;

constexpr const char* page_html = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>seam</title><script type="module" src="/seam.js"></script></head>
<body><div id="root"></div></body></html>)";

// Runs in the page twice: the second time after a reload.
constexpr const char* page_js = R"JS(
const call = (name, args) => window.vistrel.invoke(name, args).then(
  (ok) => ({ ok }), (err) => ({ err, type: typeof err }));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  if (!sessionStorage.getItem("reloaded")) {
    const r = {};
    r.echo = await call("echo", { s: "h\u00e9llo \"quotes\" </script> \u2028", n: [1, 2.5, null, true] });
    r.noArgs = await call("echo");
    r.fail = await call("fail", {});
    r.later = await call("later", {});
    r.throws = await call("throws", {});
    r.unknown = await call("nope", {});
    const got = [];
    const stop = window.vistrel.listen("tick", (p) => got.push(p.n));
    await call("emit", { n: 3 });
    await pause(200);
    stop();
    await call("emit", { n: 1 });
    await pause(200);
    r.events = got;
    await call("arm", {});
    sessionStorage.setItem("results", JSON.stringify(r));
    sessionStorage.setItem("reloaded", "1");
    location.reload();
  } else {
    const r = JSON.parse(sessionStorage.getItem("results"));
    const got = [];
    window.vistrel.listen("tick", (p) => got.push(p.n));
    await call("fire", {});
    await pause(300);
    r.afterReload = got;
    await call("report", r);
  }
})();
)JS";

struct names {
  std::string host, handler, global;
};

context page_context(const std::string& js, const names& n) {
  auto pack = pack_files({{"index.html", page_html}, {"seam.js", js}});
  if (!pack) throw std::runtime_error(pack.error().text);
  // The pack reads its files from these bytes, so they go only when it does.
  const auto packed = std::make_shared<const std::string>(std::move(*pack));
  const auto* bytes = reinterpret_cast<const unsigned char*>(packed->data());
  auto assets = asset_pack::parse(bytes, bytes + packed->size());
  if (!assets) throw std::runtime_error(assets.error().text);

  context ctx;
  ctx.app_id = "com.vistrel.test";
  ctx.product_name = "seam";
  ctx.content_security_policy = "default-src 'self'; script-src 'self'";
  ctx.host = n.host;
  ctx.message_handler = n.handler;
  ctx.page_global = n.global;
  ctx.window = window_config{.label = "main", .title = "seam", .start_page = "index.html", .width = 400, .height = 300};
  ctx.assets = std::shared_ptr<const asset_pack>(new asset_pack(std::move(*assets)),
                                                 [packed](const asset_pack* p) { delete p; });
  return ctx;
}

// Opens the window on a page running js; the handler quits once the page has reported.
bool run_page(app& application, const std::string& js, const names& n) {
  // A lost answer must fail the test, not hang it.
  const guint guard = g_timeout_add_seconds(
      30, [](gpointer a) -> gboolean { static_cast<app*>(a)->quit(); return G_SOURCE_REMOVE; }, &application);
  const bool ran = static_cast<bool>(application.run(page_context(js, n)));
  g_source_remove(guard);
  return ran;
}

using Seam = window_test;

TEST_F(Seam, PageAndCoreTalkBothWays) {
  app application;
  emitter armed;
  json report;
  application.set_handler([&](invocation& inv) {
    if (inv.name == "echo") {
      inv.reply.resolve(inv.args);
    } else if (inv.name == "fail") {
      inv.reply.reject("It failed: \"\u00fc\" </script>");
    } else if (inv.name == "later") {
      std::thread([reply = inv.reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply.resolve("from a worker");
      }).detach();
    } else if (inv.name == "throws") {
      throw std::runtime_error("boom");
    } else if (inv.name == "emit") {
      const int n = inv.args.value("n", 0);
      std::thread([events = inv.events, reply = inv.reply, n] {
        for (int i = 0; i < n; ++i) events.emit("tick", {{"n", i}});
        reply.resolve(nullptr);
      }).detach();
    } else if (inv.name == "arm") {
      armed = inv.events;
      inv.reply.resolve(nullptr);
    } else if (inv.name == "fire") {
      armed.emit("tick", {{"n", "old"}});
      inv.events.emit("tick", {{"n", "new"}});
      inv.reply.resolve(nullptr);
    } else if (inv.name == "report") {
      report = inv.args;
      inv.reply.resolve(nullptr);
      application.quit();
    } else {
      return false;
    }
    return true;
  });

  ASSERT_TRUE(run_page(application, page_js, names{"vistrel", "vistrel", "vistrel"}));
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  EXPECT_EQ(report["echo"], json({{"ok", {{"s", "h\u00e9llo \"quotes\" </script> \u2028"}, {"n", {1, 2.5, nullptr, true}}}}}));
  EXPECT_EQ(report["noArgs"], json({{"ok", json::object()}}));
  EXPECT_EQ(report["fail"], json({{"err", "It failed: \"\u00fc\" </script>"}, {"type", "string"}}));
  EXPECT_EQ(report["later"], json({{"ok", "from a worker"}}));
  EXPECT_EQ(report["throws"], json({{"err", "boom"}, {"type", "string"}}));
  EXPECT_EQ(report["unknown"], json({{"err", "unknown command nope"}, {"type", "string"}}));
  EXPECT_EQ(report["events"], json({0, 1, 2})) << "events reach listeners until they stop listening";
  EXPECT_EQ(report["afterReload"], json({"new"})) << "a reloaded page hears only its own events";
}

// The names the page knows the application by come from the context: nothing of the defaults
// the app itself uses may be left over in the page script, the scheme or the origin check.
constexpr const char* other_names_js = R"JS(
const api = window.$other_1;
const got = [];
api.listen("tick", (p) => got.push(p.n));
(async () => {
  const r = {
    href: location.href,
    leftOver: [typeof window.vistrel, typeof window.__vistrelEmit, typeof window.webkit.messageHandlers.vistrel],
    handler: typeof window.webkit.messageHandlers.otherPost,
    emitter: typeof window.__$other_1Emit,
  };
  r.echo = await api.invoke("echo", { s: "round trip" });
  await new Promise((done) => setTimeout(done, 200));
  r.events = got;
  await api.invoke("report", r);
})();
)JS";

TEST_F(Seam, TheContextNamesTheHostTheHandlerAndTheGlobal) {
  app application;
  json report;
  application.set_handler([&](invocation& inv) {
    if (inv.name == "echo") {
      inv.events.emit("tick", {{"n", 7}});
      inv.reply.resolve(inv.args);
    } else if (inv.name == "report") {
      report = inv.args;
      inv.reply.resolve(nullptr);
      application.quit();
    } else {
      return false;
    }
    return true;
  });
  ASSERT_TRUE(run_page(application, other_names_js, names{"other-app.test", "otherPost", "$other_1"}));

  ASSERT_TRUE(report.is_object()) << "the page never reported";
  EXPECT_EQ(report["href"], "app://other-app.test/index.html");
  EXPECT_EQ(report["leftOver"], json({"undefined", "undefined", "undefined"}));
  EXPECT_EQ(report["handler"], "object");
  EXPECT_EQ(report["emitter"], "function");
  EXPECT_EQ(report["echo"], json({{"s", "round trip"}}));
  EXPECT_EQ(report["events"], json({7}));
}

// A framed document shown as the window's page still gets the page script (it is injected into
// every top document), so the core refuses its calls by the address. It then goes back to the
// app's page, which reports what it was told.
constexpr const char* framed_top_js = R"JS(
const told = new URLSearchParams(location.search).get("told");
const framed = `<!DOCTYPE html><script>
const back = (what) => { location.href = "/index.html?told=" + encodeURIComponent(what); };
if (!window.vistrel) back("no page script");
else window.vistrel.invoke("leak", {}).then(() => back("answered"), (e) => back("refused: " + e));
</script>`;
(async () => {
  if (told !== null) await window.vistrel.invoke("report", { told });
  else location.href = await window.vistrel.invoke("plugin:app|frame_document", { html: framed });
})();
)JS";

TEST_F(Seam, AFramedDocumentAsThePageCannotCall) {
  app application;
  application.add_bridge(make_app_bridge(application, "1.0.0"));
  json report;
  int leaks = 0;
  application.set_handler([&](invocation& inv) {
    if (inv.name == "leak") {
      ++leaks;
      inv.reply.resolve(nullptr);
    } else if (inv.name == "report") {
      report = inv.args;
      inv.reply.resolve(nullptr);
      application.quit();
    } else {
      return false;
    }
    return true;
  });
  context ctx = page_context(framed_top_js, names{"vistrel", "vistrel", "vistrel"});
  ctx.frame_security_policy = "default-src 'none'; script-src 'unsafe-inline'";
  const guint guard = g_timeout_add_seconds(
      30, [](gpointer a) -> gboolean { static_cast<app*>(a)->quit(); return G_SOURCE_REMOVE; }, &application);
  ASSERT_TRUE(application.run(ctx));
  g_source_remove(guard);
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  EXPECT_EQ(report["told"], "refused: Refused: the call didn't come from the application's page.");
  EXPECT_EQ(leaks, 0);
}

// The names go into a URL and into script text: a bad one is refused before any window opens
// (no display needed), with a text that names the field and shows the value.
TEST(ContextNames, BadNamesAreRefusedWithTheirValue) {
  const std::string ident =
      " is not a JavaScript identifier (ASCII letters, digits, _ and $, not starting with a digit).";
  const std::string host = " is not a host name (lowercase letters, digits and hyphens, in dot-separated parts).";
  const struct {
    names n;
    std::string text;
  } cases[] = {
      {{"", "h", "g"}, "The page host \"\"" + host},
      {{"Vistrel", "h", "g"}, "The page host \"Vistrel\"" + host},
      {{"vistrel/evil", "h", "g"}, "The page host \"vistrel/evil\"" + host},
      {{"a..b", "h", "g"}, "The page host \"a..b\"" + host},
      {{"-a.b", "h", "g"}, "The page host \"-a.b\"" + host},
      {{"a.b-", "h", "g"}, "The page host \"a.b-\"" + host},
      {{"vistrel:8080", "h", "g"}, "The page host \"vistrel:8080\"" + host},
      {{std::string(64, 'a'), "h", "g"}, "The page host \"" + std::string(64, 'a') + "\"" + host},
      {{"h", "", "g"}, "The message handler name \"\"" + ident},
      {{"h", "1st", "g"}, "The message handler name \"1st\"" + ident},
      {{"h", "a-b", "g"}, "The message handler name \"a-b\"" + ident},
      {{"h", "h", ""}, "The page global \"\"" + ident},
      {{"h", "h", "x;alert(1)"}, "The page global \"x;alert(1)\"" + ident},
      {{"h", "h", "a\"b\n"}, "The page global \"a\\\"b\\n\"" + ident},
      {{"h", "h", "caf\u00e9"}, "The page global \"caf\u00e9\"" + ident},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.host + " | " + c.n.handler + " | " + c.n.global);
    const context ctx = page_context("", c.n);
    const auto checked = validate(ctx);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, c.text);
    app application;
    const auto ran = application.run(ctx);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text, c.text);
  }
}

TEST(ContextNames, FittingNamesPass) {
  for (const names& n : {names{"vistrel", "vistrel", "vistrel"}, names{"a", "_", "$"},
                         names{"other-app.test", "otherPost", "$other_1"},
                         names{std::string(63, 'z') + ".x1", "A9$_", "class"}}) {
    SCOPED_TRACE(n.host + " | " + n.handler + " | " + n.global);
    EXPECT_TRUE(validate(page_context("", n)));
  }
}

}  // namespace
}  // namespace fw
