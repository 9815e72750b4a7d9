// The app:// scheme as the page sees it, in a real window: each kind of file the front end ships
// comes back whole, with its Content-Type, nosniff and the content policy. A missing type once made
// WebKit refuse the style sheet under nosniff, and the window showed bare HTML.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fw/app.hpp"
#include "fw/assets.hpp"
#include "fw/paths.hpp"
#include "window_home.hpp"

namespace fw {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

const std::string csp = "default-src 'self'; script-src 'self'; img-src 'self'";

constexpr const char* page_html = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>scheme</title>
<link rel="stylesheet" href="/assets/look.css"><script type="module" src="/probe.js"></script></head>
<body><div id="root"></div></body></html>)";

// Fetches each path it is given and reports what came back; "missing.css" is not in the pack.
constexpr const char* probe_js = R"JS(
const paths = ["index.html", "probe.js", "assets/look.css", "data.json", "assets/mark.svg", "assets/dot.png",
               "assets/face.woff2", "missing.css"];
const header = (r, name) => r.headers.get(name);
(async () => {
  const report = { files: {} };
  for (const path of paths) {
    try {
      const r = await fetch("/" + path);
      report.files[path] = {
        status: r.status,
        type: header(r, "content-type"),
        options: header(r, "x-content-type-options"),
        policy: header(r, "content-security-policy"),
        bytes: Array.from(new Uint8Array(await r.arrayBuffer())),
      };
    } catch (e) {
      report.files[path] = { error: String(e) };
    }
  }
  // What the user sees: the style sheet applies and the images decode.
  report.background = getComputedStyle(document.body).backgroundColor;
  report.images = {};
  for (const path of ["assets/mark.svg", "assets/dot.png"]) {
    const img = new Image();
    img.src = "/" + path;
    report.images[path] = await img.decode().then(() => [img.naturalWidth, img.naturalHeight], (e) => String(e));
  }
  await window.vistrel.invoke("report", report);
})();
)JS";

// A one-pixel PNG: binary, with NUL bytes early on.
const std::string dot_png =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00"
    "\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xb8\xc6\x90\xff\x1f\x00\x05\x3a\x02\x45\x31\x8b"
    "\x66\xde\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"s;

// The pack's files, each with a body that would show truncation or re-encoding.
std::vector<std::pair<std::string, std::string>> page_files() {
  return {
      {"index.html", page_html},
      {"probe.js", probe_js},
      {"assets/look.css", "body { background-color: rgb(1, 2, 3); }\n/* \u00e9 \u2713 */\n"},
      {"data.json", R"({"name": "caf\u00e9", "n": [1, 2]})"},
      {"assets/mark.svg",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16" viewBox="0 0 24 16"><path d="M2 2h20v12H2z"/></svg>)"},
      {"assets/dot.png", dot_png},
      {"assets/face.woff2", "wOF2\x00\x01\x00\x00\xff\xfe\x00\x80"s},
  };
}

json bytes_of(const std::string& s) {
  json out = json::array();
  for (unsigned char c : s) out.push_back(c);
  return out;
}

class Scheme : public window_test {
 protected:
  // Opens the window on the page and returns what it reported (null if it never did).
  json run_page() {
    app application;
    json report;
    application.set_handler([&](invocation& inv) {
      if (inv.name != "report") return false;
      report = inv.args;
      inv.reply.resolve(nullptr);
      application.quit();
      return true;
    });
    auto pack = pack_files(page_files());
    if (!pack) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pack->data());
    auto assets = asset_pack::parse(bytes, bytes + pack->size());
    if (!assets) return nullptr;

    context ctx;
    ctx.app_id = "com.vistrel.test";
    ctx.product_name = "scheme";
    ctx.content_security_policy = csp;
    ctx.host = "vistrel";
    ctx.message_handler = "vistrel";
    ctx.page_global = "vistrel";
    ctx.window = window_config{.label = "main", .title = "scheme", .start_page = "index.html", .width = 400, .height = 300};
    ctx.assets = std::make_shared<const asset_pack>(std::move(*assets));

    // A page that never reports must fail the test, not hang it.
    const guint guard = g_timeout_add_seconds(
        30, [](gpointer a) -> gboolean { static_cast<app*>(a)->quit(); return G_SOURCE_REMOVE; }, &application);
    const bool ran = static_cast<bool>(application.run(ctx));
    g_source_remove(guard);
    return ran ? report : nullptr;
  }

};

TEST_F(Scheme, EveryFileComesBackWholeWithItsTypeAndHeaders) {
  const json report = run_page();
  ASSERT_TRUE(report.is_object()) << "the page never reported";

  for (const auto& [path, body] : page_files()) {
    SCOPED_TRACE(path);
    const json& got = report["files"][path];
    ASSERT_FALSE(got.contains("error")) << got["error"];
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["type"], std::string(mime_type(path)));
    EXPECT_EQ(got["options"], "nosniff"s);
    EXPECT_EQ(got["policy"], csp);
    EXPECT_EQ(got["bytes"], bytes_of(body));
  }
  // The types the front end depends on, spelt out, in case the table itself goes wrong.
  EXPECT_EQ(report["files"]["assets/look.css"]["type"], "text/css; charset=utf-8"s);
  EXPECT_EQ(report["files"]["probe.js"]["type"], "text/javascript; charset=utf-8"s);

  const json& missing = report["files"]["missing.css"];
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["type"], "text/plain; charset=utf-8"s);
  EXPECT_EQ(missing["options"], "nosniff"s);
  EXPECT_EQ(missing["policy"], csp);
}

TEST_F(Scheme, TheStyleSheetAppliesAndImagesDecode) {
  const json report = run_page();
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  EXPECT_EQ(report["background"], "rgb(1, 2, 3)"s);
  EXPECT_EQ(report["images"]["assets/mark.svg"], json({24, 16}));
  EXPECT_EQ(report["images"]["assets/dot.png"], json({1, 1}));
}

}  // namespace
}  // namespace fw
