// The seam between page and core, in a real window: answers, rejections, answers from other
// threads, exceptions, events, and a reload that must not receive the earlier page's events.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fw/app.hpp"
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

  auto pack = pack_files({{"index.html", page_html}, {"seam.js", page_js}});
  ASSERT_TRUE(pack);
  const auto* bytes = reinterpret_cast<const unsigned char*>(pack->data());
  auto assets = asset_pack::parse(bytes, bytes + pack->size());
  ASSERT_TRUE(assets);

  context ctx;
  ctx.app_id = "com.vistrel.test";
  ctx.product_name = "seam";
  ctx.content_security_policy = "default-src 'self'; script-src 'self'";
  ctx.window = window_config{.label = "main", .title = "seam", .start_page = "index.html", .width = 400, .height = 300};
  ctx.assets = std::make_shared<const asset_pack>(std::move(*assets));

  // A lost answer must fail the test, not hang it.
  const guint guard = g_timeout_add_seconds(
      30, [](gpointer a) -> gboolean { static_cast<app*>(a)->quit(); return G_SOURCE_REMOVE; }, &application);
  ASSERT_TRUE(application.run(ctx));
  g_source_remove(guard);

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

}  // namespace
}  // namespace fw
