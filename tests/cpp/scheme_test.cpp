// The app:// scheme as the page sees it, in a real window: each kind of file the front end ships
// comes back whole, with its Content-Type, nosniff and the content policy. A missing type once made
// WebKit refuse the style sheet under nosniff, and the window showed bare HTML.
// Then documents handed over for frames: kept, numbered, capped, and served under a policy of
// their own, where their script runs and reaches neither the page nor the core.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "calls.hpp"
#include "frames.hpp"
#include "fw/app.hpp"
#include "fw/app_bridge.hpp"
#include "fw/assets.hpp"
#include "fw/paths.hpp"
#include "window_home.hpp"

namespace fw {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

// The window's policy; every asset response is expected to echo this exact string in its
// content-security-policy header, the 404 included, while frame documents get a policy of their
// own.
const std::string csp = "default-src 'self'; script-src 'self'; img-src 'self'";

constexpr const char* probe_page = R"(<!DOCTYPE html>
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
  // Each body is later compared byte for byte with what fetch returned: the CSS carries UTF-8
  // non-ASCII text, and the PNG and woff2 bodies carry NUL and high bytes. "missing.css" is not
  // listed here, so the probe's fetch of it meets the 404 path.
  return {
      {"index.html", probe_page},
      {"probe.js", probe_js},
      {"assets/look.css", "body { background-color: rgb(1, 2, 3); }\n/* \u00e9 \u2713 */\n"},
      {"data.json", R"({"name": "caf\u00e9", "n": [1, 2]})"},
      {"assets/mark.svg",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16" viewBox="0 0 24 16"><path d="M2 2h20v12H2z"/></svg>)"},
      {"assets/dot.png", dot_png},
      {"assets/face.woff2", "wOF2\x00\x01\x00\x00\xff\xfe\x00\x80"s},
  };
}

// Puts a body in the form the probe reports, an array of byte values from 0 to 255, so it compares
// directly with report["bytes"]; for example "\xff" gives [255].
json bytes_of(const std::string& s) {
  json out = json::array();
  // Reading through unsigned char keeps high bytes positive; with plain char, 0x89 could come out
  // as -119 and never match the page's Uint8Array values.
  for (unsigned char c : s) out.push_back(c);
  return out;
}

// Each run_page call builds its own app, pack and context, so the two tests below each open a
// fresh window.
class Scheme : public window_test {
 protected:
  // Opens the window on the page and returns what it reported (null if it never did).
  json run_page() {
    // The handler captures the app by reference so that it can end the run from inside the report
    // call.
    app application;
    json report;
    application.set_handler([&](invocation& inv) {
      // Every call except "report" is declined by returning false.
      if (inv.name != "report") return false;
      report = inv.args;
      // The reply is resolved before quitting so that the page's awaited invoke settles.
      inv.reply.resolve(nullptr);
      // quit makes application.run below return, which is how run_page finishes as soon as the
      // page has reported.
      application.quit();
      return true;
    });
    // The files are packed and then parsed back, so the window serves them from a parsed
    // asset_pack; a failure at either step returns null, which the tests report as "never
    // reported".
    auto pack = pack_files(page_files());
    if (!pack) return nullptr;
    // parse takes a byte range [begin, end), so the pack's char data is viewed as unsigned bytes
    // rather than copied.
    const auto* bytes = reinterpret_cast<const unsigned char*>(pack->data());
    auto assets = asset_pack::parse(bytes, bytes + pack->size());
    if (!assets) return nullptr;

    // message_handler and page_global are both "vistrel" because probe.js calls
    // window.vistrel.invoke.
    context ctx;
    ctx.app_id = "com.vistrel.test";
    ctx.product_name = "scheme";
    ctx.content_security_policy = csp;
    ctx.host = "vistrel";
    ctx.message_handler = "vistrel";
    ctx.page_global = "vistrel";
    ctx.window = window_config{.label = "main", .title = "scheme", .start_page = "index.html", .width = 400, .height = 300};
    // The parsed pack is moved into a shared const object that the context holds; the local result
    // is not used afterwards.
    ctx.assets = std::make_shared<const asset_pack>(std::move(*assets));

    // A page that never reports must fail the test, not hang it.
    const guint guard = g_timeout_add_seconds(
        30, [](gpointer a) -> gboolean { static_cast<app*>(a)->quit(); return G_SOURCE_REMOVE; }, &application);
    // run returns after a quit from either the report handler or the guard; if the guard fired,
    // report is still the default null json.
    const bool ran = static_cast<bool>(application.run(ctx));
    // The timeout must go once run returns; left in place, it could fire later with a pointer to
    // this already destroyed app.
    g_source_remove(guard);
    return ran ? report : nullptr;
  }

};

// The loop walks page_files() again, so any file added to the pack is checked here without further
// changes.
TEST_F(Scheme, EveryFileComesBackWholeWithItsTypeAndHeaders) {
  const json report = run_page();
  ASSERT_TRUE(report.is_object()) << "the page never reported";

  for (const auto& [path, body] : page_files()) {
    SCOPED_TRACE(path);
    const json& got = report["files"][path];
    // A fetch that threw has no status or bytes; the ASSERT ends the whole test there rather than
    // piling up comparisons against null.
    ASSERT_FALSE(got.contains("error")) << got["error"];
    EXPECT_EQ(got["status"], 200);
    // The expected type comes from mime_type itself, so this line alone cannot catch a wrong table
    // entry; the two literal checks below pin the types that matter.
    EXPECT_EQ(got["type"], std::string(mime_type(path)));
    EXPECT_EQ(got["options"], "nosniff"s);
    EXPECT_EQ(got["policy"], csp);
    EXPECT_EQ(got["bytes"], bytes_of(body));
  }
  // The types the front end depends on, spelt out, in case the table itself goes wrong.
  EXPECT_EQ(report["files"]["assets/look.css"]["type"], "text/css; charset=utf-8"s);
  EXPECT_EQ(report["files"]["probe.js"]["type"], "text/javascript; charset=utf-8"s);

  // Even the not-found answer carries nosniff and the window's policy, with a plain-text type.
  const json& missing = report["files"]["missing.css"];
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["type"], "text/plain; charset=utf-8"s);
  EXPECT_EQ(missing["options"], "nosniff"s);
  EXPECT_EQ(missing["policy"], csp);
}

// The computed background proves the sheet was applied, not just downloaded. The image sizes come
// from the SVG's width and height attributes and from the one-pixel PNG.
TEST_F(Scheme, TheStyleSheetAppliesAndImagesDecode) {
  const json report = run_page();
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  EXPECT_EQ(report["background"], "rgb(1, 2, 3)"s);
  EXPECT_EQ(report["images"]["assets/mark.svg"], json({24, 16}));
  EXPECT_EQ(report["images"]["assets/dot.png"], json({1, 1}));
}

// ---- documents for frames ----

const std::string too_large = "The document is too large to show in a frame (the most is 8 MiB).";

// Seventeen adds number the documents from 1 to 17; the seventeenth evicts the first, leaving 2 to
// 17.
TEST(FrameDocuments, TheNewestSixteenAreKeptUnderNumbersNeverReused) {
  frame_documents docs;
  for (int n = 1; n <= 17; ++n) {
    auto path = docs.add("doc " + std::to_string(n));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "frames/" + std::to_string(n) + ".html");
  }
  // find returns a null pointer for anything not kept, and a pointer to the stored text otherwise.
  EXPECT_EQ(docs.find("frames/1.html"), nullptr) << "the oldest made room";
  ASSERT_NE(docs.find("frames/2.html"), nullptr);
  EXPECT_EQ(*docs.find("frames/2.html"), "doc 2");
  EXPECT_EQ(*docs.find("frames/17.html"), "doc 17");

  // Only the exact address: the scheme hands over the path without its leading slashes.
  for (const char* path : {"frames/18.html", "frames/02.html", "frames/2.html/", "frames/2.htm", "frames/2",
                           "/frames/2.html", "frames/+2.html", "Frames/2.html", "frames/2.html\n", ""})
    EXPECT_EQ(docs.find(path), nullptr) << path;
}

// Exactly max_bytes is accepted and one byte more is refused. The next add then gets
// frames/2.html, which shows that the refused document took no number; an empty document is
// accepted.
TEST(FrameDocuments, OverEightMiBIsRefusedAndTakesNoNumber) {
  frame_documents docs;
  ASSERT_TRUE(docs.add(std::string(frame_documents::max_bytes, 'a')));
  const auto refused = docs.add(std::string(frame_documents::max_bytes + 1, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, too_large);
  EXPECT_EQ(*docs.add(""), "frames/2.html");
  // The document at the limit was kept whole, not trimmed.
  EXPECT_EQ(docs.find("frames/1.html")->size(), frame_documents::max_bytes);
}

// framed is a prefix test on "frames/" after any number of leading slashes; it is case-sensitive,
// and "frames" without the slash does not count.
TEST(FrameDocuments, EverythingUnderTheFolderIsFramed) {
  const struct {
    const char* path;
    bool framed;
  } cases[] = {
      {"frames/1.html", true},  {"/frames/1.html", true}, {"//frames/x", true},      {"frames/", true},
      {"frames", false},        {"framesx/1.html", false}, {"assets/frames/1.html", false},
      {"Frames/1.html", false}, {"index.html", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_documents::framed(c.path), c.framed) << c.path;
}

// Four malformed argument sets (missing key, a number, null, a wrong-case key) all give the same
// invalid-args text. A well-formed call then fails only because this app was never run with a
// frame policy.
TEST(FrameDocuments, TheBridgeRefusesBadArgumentsAndAWindowWithoutAFramePolicy) {
  app application;  // not running: no frame policy yet
  auto bridge = make_app_bridge(application, "1.0.0");
  const std::string bad = "invalid args `html` for command `plugin:app|frame_document`: expected text";
  for (const json& args : {json::object(), json{{"html", 3}}, json{{"html", nullptr}}, json{{"HTML", "<p>"}}}) {
    const auto answer = calls::call(*bridge, "frame_document", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, bad) << args;
  }
  const auto answer = calls::call(*bridge, "frame_document", {{"html", "<p>hi</p>"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "This window shows no framed documents.");
}

// The app's own page hands documents over, loads them into frames, and reads the answers.
constexpr const char* frames_js = R"JS(
const call = (name, args) => window.vistrel.invoke(name, args).then((ok) => ({ ok }), (err) => ({ err }));
const add = (html) => call("plugin:app|frame_document", { html });
const look = async (path) => {
  const r = await fetch(path);
  return {
    status: r.status,
    type: r.headers.get("content-type"),
    options: r.headers.get("x-content-type-options"),
    policy: r.headers.get("content-security-policy"),
    body: await r.text(),
  };
};
// Reports what it can do to the page that framed it.
const framed = `<!DOCTYPE html><html><head><meta charset="utf-8"><style>p { color: rgb(4, 5, 6); }</style></head>
<body><p>caf\u00e9</p><script>
(async () => {
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
  const r = { ran: true, origin: self.origin, color: getComputedStyle(document.querySelector("p")).color };
  r.fetch = await fetch("/index.html").then((x) => "status " + x.status, () => "failed");
  try { r.parent = typeof parent.vistrel; } catch (e) { r.parent = "blocked"; }
  try { r.storage = typeof localStorage.length; } catch (e) { r.storage = "blocked"; }
  r.page = typeof window.vistrel;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vistrel;
  r.handler = typeof handler;
  if (handler)
    r.post = await handler.postMessage(JSON.stringify({ t: "guess", n: "leak", a: {} }))
      .then((x) => "answered " + x, (e) => "refused: " + (e && e.message ? e.message : e));
  await new Promise((done) => setTimeout(done, 100));
  r.violations = violations;
  parent.postMessage(r, "*");
})();
</script></body></html>`;

// Shows the document in a frame (with a sandbox attribute or, as a slip, without) and answers
// its report, or "never ran".
const show = (address, sandbox) => new Promise((done) => {
  const frame = document.createElement("iframe");
  if (sandbox !== null) frame.setAttribute("sandbox", sandbox);
  const timer = setTimeout(() => done("never ran"), 10000);
  window.addEventListener("message", (e) => {
    if (e.source !== frame.contentWindow) return;
    clearTimeout(timer);
    done(e.data);
  });
  frame.src = address;
  document.body.append(frame);
});

(async () => {
  const r = {};
  r.first = await add(framed);
  r.served = await look(r.first.ok);
  r.sandboxed = await show(r.first.ok, "allow-scripts");
  r.unsandboxed = await show(r.first.ok, null);
  r.tooLarge = await add("\u00e9".repeat(4 * 1024 * 1024) + "a");
  const later = [];
  for (let i = 2; i <= 17; i++) later.push((await add("<p>" + i + "</p>")).ok);
  r.later = later;
  r.evicted = await look("/frames/1.html");
  r.oldestKept = await look("/frames/2.html");
  r.unknown = await look("/frames/18.html");
  r.asset = await look("/index.html");
  await call("report", r);
})();
)JS";

class FramedDocument : public window_test {};

TEST_F(FramedDocument, IsServedUnderItsOwnPolicyAndRunsCutOffFromThePageAndTheCore) {
  app application;
  // Without this bridge, the page's "plugin:app|frame_document" calls would have nothing to answer
  // them.
  application.add_bridge(make_app_bridge(application, "1.0.0"));
  json report;
  // Every call name that reaches the handler is recorded, so the test can check that the framed
  // script's "leak" call never arrived.
  std::vector<std::string> calls_seen;
  application.set_handler([&](invocation& inv) {
    calls_seen.push_back(inv.name);
    if (inv.name != "report") return false;
    report = inv.args;
    inv.reply.resolve(nullptr);
    application.quit();
    return true;
  });
  auto pack = pack_files({{"index.html", R"(<!DOCTYPE html><html><head><meta charset="UTF-8">
<script type="module" src="/frames.js"></script></head><body></body></html>)"},
                          {"frames.js", frames_js}});
  ASSERT_TRUE(pack);
  const auto* bytes = reinterpret_cast<const unsigned char*>(pack->data());
  auto assets = asset_pack::parse(bytes, bytes + pack->size());
  ASSERT_TRUE(assets);

  context ctx;
  ctx.app_id = "com.vistrel.test";
  ctx.product_name = "frames";
  ctx.content_security_policy = csp;
  // A trailing separator must not leave an empty directive before the framework's part.
  ctx.frame_security_policy = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; ";
  ctx.host = "vistrel";
  ctx.message_handler = "vistrel";
  ctx.page_global = "vistrel";
  ctx.window = window_config{.label = "main", .title = "frames", .start_page = "index.html", .width = 400, .height = 300};
  ctx.assets = std::make_shared<const asset_pack>(std::move(*assets));
  // Sixty seconds, twice run_page's guard: this page adds eighteen documents, one of them over 8
  // MiB, and waits on two frames with up to 10 seconds each.
  const guint guard = g_timeout_add_seconds(
      60, [](gpointer a) -> gboolean { static_cast<app*>(a)->quit(); return G_SOURCE_REMOVE; }, &application);
  ASSERT_TRUE(application.run(ctx));
  g_source_remove(guard);
  ASSERT_TRUE(report.is_object()) << "the page never reported";

  // The served policy is the configured one with its trailing "; " dropped, followed by
  // frame-ancestors naming this app's host and sandbox allow-scripts.
  const std::string frame_policy =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-ancestors app://vistrel; "
      "sandbox allow-scripts";
  EXPECT_EQ(report["first"], json({{"ok", "app://vistrel/frames/1.html"}}));
  const json& served = report["served"];
  EXPECT_EQ(served["status"], 200);
  EXPECT_EQ(served["type"], "text/html; charset=utf-8");
  EXPECT_EQ(served["options"], "nosniff");
  EXPECT_EQ(served["policy"], frame_policy);
  // The é was written as a JS escape in frames_js; finding it here in UTF-8 shows the text crossed
  // the bridge and came back intact.
  EXPECT_NE(served["body"].get<std::string>().find("<p>caf\u00e9</p>"), std::string::npos);

  // The sandbox holds also where the frame element forgot it: the policy carries it.
  for (const char* frame : {"sandboxed", "unsandboxed"}) {
    SCOPED_TRACE(frame);
    const json& r = report[frame];
    // show resolves with the string "never ran" after 10 seconds without a message, so a frame
    // whose script was blocked fails here.
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["ran"], true);
    EXPECT_EQ(r["color"], "rgb(4, 5, 6)") << "inline styles apply";
    // The sandbox without allow-same-origin gives the frame an opaque "null" origin; that is also
    // why touching parent and localStorage throws.
    EXPECT_EQ(r["origin"], "null") << "an origin of its own";
    EXPECT_EQ(r["fetch"], "failed");
    // default-src 'none' covers fetch, so the single violation is connect-src; the inline script
    // and style are allowed and report nothing.
    EXPECT_EQ(r["violations"], json({"connect-src"})) << "the policy, not chance, stops the request";
    EXPECT_EQ(r["parent"], "blocked");
    EXPECT_EQ(r["storage"], "blocked");
    EXPECT_EQ(r["page"], "undefined") << "no page script in a frame";
    // WebKitGTK gives every frame the message handler: only the page script's nonce keeps it out.
    EXPECT_EQ(r["handler"], "object");
    EXPECT_EQ(r["post"], "refused: Refused: the call didn't come from the application's page.");
  }
  // The framed script's guessed call name must not reach the app's handler, whatever answer the
  // script saw.
  EXPECT_EQ(std::count(calls_seen.begin(), calls_seen.end(), "leak"), 0);

  // 4 Mi copies of é take 2 UTF-8 bytes each, exactly 8 MiB, so the extra "a" makes it one byte
  // over; counted in UTF-16 units, the same text would be only about 4 Mi long.
  EXPECT_EQ(report["tooLarge"], json({{"err", too_large}})) << "counted in UTF-8 bytes";
  // The later documents start at 2 because the refused one took no number.
  json later = json::array();
  for (int n = 2; n <= 17; ++n) later.push_back("app://vistrel/frames/" + std::to_string(n) + ".html");
  EXPECT_EQ(report["later"], later);
  // Both the evicted frames/1 and the never-issued frames/18 are 404s, yet they still carry the
  // frame policy because their paths are under frames/.
  for (const char* gone : {"evicted", "unknown"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(report[gone]["status"], 404);
    EXPECT_EQ(report[gone]["policy"], frame_policy);
  }
  // With sixteen kept, frames/2 is the oldest left after the seventeenth add.
  EXPECT_EQ(report["oldestKept"]["body"], "<p>2</p>");
  EXPECT_EQ(report["asset"]["policy"], csp) << "the page keeps the window's policy";
}

}  // namespace
}  // namespace fw
