#include "fw/http_bridge.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "fw/call.hpp"
#include "calls.hpp"
#include "fw/task_pool.hpp"
#include "loopback_http.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using loopback::exchange;
using loopback::http_response;
using loopback::http_server;

using calls::answer;

std::string b64(std::string_view bytes) {
  gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(s);
  g_free(s);
  return out;
}

std::string unb64(const std::string& text) {
  gsize n = 0;
  guchar* p = g_base64_decode(text.c_str(), &n);
  std::string out(reinterpret_cast<char*>(p), n);
  g_free(p);
  return out;
}

std::string all_byte_values() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// A gzip stream of `bytes`, for answers sent with Content-Encoding: gzip.
std::string gzip(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Sets (or, with nullopt, removes) an environment variable for one scope.
class scoped_env {
 public:
  scoped_env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~scoped_env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string endpoint(const http_server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

json fetch_args(const std::string& url, json extra = json::object()) {
  json a = {{"rid", 1}, {"method", "GET"}, {"url", url}, {"headers", json::array()}, {"body", nullptr}};
  a.update(extra);
  return a;
}

class HttpBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback must never be sent to a proxy from the environment.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  }

  static std::future<answer> start(fw::bridge& b, const std::string& op, json args) {
    return calls::send(b, op, std::move(args));
  }
  std::future<answer> start(const std::string& op, json args) { return start(*bridge, op, std::move(args)); }

  static answer wait(std::future<answer>& fut) { return calls::settle(fut, 10s); }
  answer call(const std::string& op, json args) {
    auto fut = start(op, std::move(args));
    return wait(fut);
  }

  std::unique_ptr<fw::bridge> make(fw::http_options o) {
    o.user_agent = "VISTREL/1.0.0";
    return fw::make_http_bridge(pool, std::move(o));
  }

  fw::task_pool pool{4};
  std::unique_ptr<fw::bridge> bridge = make({});
};

TEST_F(HttpBridge, SendsMethodHeadersAndBodyAsGiven) {
  http_server server([](exchange& ex) { ex.respond({}); });
  struct case_ {
    const char* name;
    const char* method;
    json body;
    const char* sent_method;
    std::string sent_body;
    const char* sent_length;  // nullptr: no Content-Length at all
  };
  const case_ cases[] = {
      {"GET", "GET", nullptr, "GET", "", nullptr},
      {"lower-case post with text", "post", {{"text", "héllo"}}, "POST", "héllo", "6"},
      {"POST without a body sends an empty one", "POST", nullptr, "POST", "", "0"},
      {"PUT with base64", "PUT", {{"base64", "AAEC/w=="}}, "PUT", std::string("\x00\x01\x02\xff", 4), "4"},
      {"PATCH with text", "PATCH", {{"text", "x"}}, "PATCH", "x", "1"},
      {"DELETE without a body", "delete", nullptr, "DELETE", "", nullptr},
      {"custom token kept as written", "Purge", nullptr, "Purge", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json headers = json::array({json::array({"X-Trace", "  abc 123 "}), json::array({"X-Empty", ""})});
    auto a = call("fetch",
                  fetch_args(server.url("/in?q=1"), {{"method", c.method}, {"headers", headers}, {"body", c.body}}));
    ASSERT_TRUE(a.ok) << a.payload;
    auto req = server.requests().back();
    EXPECT_EQ(req.method, c.sent_method);
    EXPECT_EQ(req.target, "/in?q=1");
    EXPECT_EQ(req.body, c.sent_body);
    EXPECT_EQ(req.header("Content-Length").value_or("<none>"), c.sent_length ? c.sent_length : "<none>");
    EXPECT_EQ(req.header("X-Trace"), "abc 123");
    EXPECT_EQ(req.header("X-Empty"), "");
    EXPECT_EQ(req.header("User-Agent"), "VISTREL/1.0.0");
    EXPECT_NE(req.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    // libcurl's own defaults for bodies (a form type, 100-continue) are not the page's.
    EXPECT_FALSE(req.header("Content-Type"));
    EXPECT_FALSE(req.header("Expect"));
  }
}

TEST_F(HttpBridge, PageHeadersReplaceTheDefaults) {
  http_server server([](exchange& ex) { ex.respond({}); });
  json headers =
      json::array({json::array({"user-agent", "probe/2"}), json::array({"Content-Type", "application/json"})});
  auto a =
      call("fetch", fetch_args(server.url(), {{"method", "POST"}, {"headers", headers}, {"body", {{"text", "{}"}}}}));
  ASSERT_TRUE(a.ok) << a.payload;
  auto req = server.requests().back();
  int user_agents = 0, content_types = 0;
  for (const auto& [n, v] : req.headers) {
    user_agents += loopback::iequals(n, "User-Agent");
    content_types += loopback::iequals(n, "Content-Type");
  }
  EXPECT_EQ(user_agents, 1);
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(req.header("User-Agent"), "probe/2");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST_F(HttpBridge, AnswersWithStatusReasonHeadersInOrderAndDecodedBody) {
  const std::string gzip_hello(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x00"
      "\x00\x4a\x9b\xb1\x5c\x0b\x00\x00\x00",
      31);
  http_server server([&](exchange& ex) {
    ex.respond({418,
                "I'm a teapot",
                {{"Set-Cookie", "a=1"},
                 {"X-Multi", "one"},
                 {"Set-Cookie", "b=2"},
                 {"X-Latin", "caf\xe9"},
                 {"Content-Encoding", "gzip"}},
                gzip_hello});
  });
  auto a = call("fetch", fetch_args(server.url("/pot")));
  ASSERT_TRUE(a.ok) << a.payload;
  auto v = a.value();
  EXPECT_EQ(v["status"], 418);
  EXPECT_EQ(v["statusText"], "I'm a teapot");
  EXPECT_EQ(v["url"], server.url("/pot"));
  // A byte outside ASCII reads as Latin-1, as in a browser.
  json expected = json::array({json::array({"Set-Cookie", "a=1"}), json::array({"X-Multi", "one"}),
                               json::array({"Set-Cookie", "b=2"}), json::array({"X-Latin", "café"}),
                               json::array({"Content-Encoding", "gzip"}), json::array({"Content-Length", "31"})});
  EXPECT_EQ(v["headers"], expected);
  EXPECT_EQ(unb64(v["body"]), "hello, gzip");
}

TEST_F(HttpBridge, ReadsTheReasonPhraseAsSent) {
  struct case_ {
    const char* name;
    const char* status_line;
    int status;
    const char* text;
  };
  const case_ cases[] = {
      {"several words", "HTTP/1.1 404 Not Found Here", 404, "Not Found Here"},
      {"no reason at all", "HTTP/1.1 204", 204, ""},
      {"empty reason", "HTTP/1.1 500 ", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_server server(
        [&](exchange& ex) { ex.send_raw(std::string(c.status_line) + "\r\nContent-Length: 0\r\n\r\n"); });
    auto a = call("fetch", fetch_args(server.url()));
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.value()["status"], c.status);
    EXPECT_EQ(a.value()["statusText"], c.text);
  }
}

TEST_F(HttpBridge, BinaryBodyTravelsBothWaysUnchanged) {
  http_server server([](exchange& ex) {
    ex.respond({200, "OK", {{"Content-Type", "application/octet-stream"}}, ex.request.body});
  });
  const std::string bytes = all_byte_values();
  auto a = call("fetch", fetch_args(server.url("/echo"), {{"method", "POST"}, {"body", {{"base64", b64(bytes)}}}}));
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(server.requests().back().body, bytes);
  EXPECT_EQ(unb64(a.value()["body"]), bytes);
}

TEST_F(HttpBridge, HeadDoesNotWaitForTheAnnouncedBody) {
  http_server server([](exchange& ex) {
    ex.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    ex.hold();
  });
  auto a = call("fetch", fetch_args(server.url(), {{"method", "HEAD"}, {"timeoutMs", 5000}}));
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.value()["body"], "");
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(HttpBridge, FollowsRedirectsAndReportsOnlyTheLastResponse) {
  http_server server([](exchange& ex) {
    const auto& t = ex.request.target;
    if (t == "/start")
      ex.respond({302, "Found", {{"Location", "/middle"}, {"X-Hop", "1"}}, "hop"});
    else if (t == "/middle")
      ex.respond({307, "Temporary Redirect", {{"Location", "/end?x=1"}, {"X-Hop", "2"}}, ""});
    else
      ex.respond({200, "OK", {{"X-Final", "yes"}}, "done"});
  });
  auto a = call("fetch", fetch_args(server.url("/start")));
  ASSERT_TRUE(a.ok) << a.payload;
  auto v = a.value();
  EXPECT_EQ(v["url"], server.url("/end?x=1"));
  EXPECT_EQ(v["headers"], json::parse(R"([["X-Final","yes"],["Content-Length","4"]])"));
  EXPECT_EQ(unb64(v["body"]), "done");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpBridge, RedirectKeepsOrDropsMethodAndBodyByStatus) {
  struct case_ {
    const char* name;
    const char* method;
    int status;
    const char* then_method;
    const char* then_body;
  };
  const case_ cases[] = {
      {"303 turns POST into GET", "POST", 303, "GET", ""},
      {"302 turns POST into GET", "POST", 302, "GET", ""},
      {"307 keeps POST and its body", "POST", 307, "POST", "data"},
      {"308 keeps PUT and its body", "PUT", 308, "PUT", "data"},
      {"301 keeps PUT with its body", "PUT", 301, "PUT", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_server server([&](exchange& ex) {
      if (ex.request.target == "/from")
        ex.respond({c.status, "Moved", {{"Location", "/to"}}, ""});
      else
        ex.respond({});
    });
    auto a = call("fetch", fetch_args(server.url("/from"), {{"method", c.method}, {"body", {{"text", "data"}}}}));
    ASSERT_TRUE(a.ok) << a.payload;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.then_method);
    EXPECT_EQ(reqs[1].body, c.then_body);
  }
}

// Every failure answers with our own sentence; none may carry the address, whose query can
// hold a key.
TEST_F(HttpBridge, FailuresAnswerWithOwnTextNeverTheAddress) {
  http_server stalling([](exchange& ex) { ex.hold(); });
  http_server looping([](exchange& ex) { ex.respond({302, "Found", {{"Location", ex.request.target}}, ""}); });
  http_server to_ftp([](exchange& ex) {
    ex.respond({302, "Found", {{"Location", "ftp://127.0.0.1/file?key=SECRET"}}, ""});
  });
  http_server hangs_up([](exchange& ex) { ex.close_after(); });
  loopback::raw_server not_http("SSH-2.0-OpenSSH_9.2\r\n");
  loopback::raw_server plain_for_tls("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  loopback::silent_listener silent;
  const auto port = [](auto p) { return std::to_string(p); };

  struct case_ {
    const char* name;
    std::string url;
    json extra;
    const char* text;
  };
  const case_ cases[] = {
      {"refused", "http://127.0.0.1:" + port(loopback::closed_port()) + "/?key=SECRET", json::object(),
       "Couldn't connect to the server."},
      {"never accepted",
       silent.url("/?key=SECRET"),
       {{"connectTimeoutMs", 300}},
       "The server took too long to accept the connection."},
      {"stalls past the total limit", stalling.url("/?key=SECRET"), {{"timeoutMs", 300}}, "The request took too long."},
      {"redirects forever", looping.url("/loop?key=SECRET"), json::object(), "Too many redirects."},
      {"redirects to ftp", to_ftp.url("/?key=SECRET"), json::object(),
       "Only web addresses (http or https) can be fetched."},
      {"hangs up without answering", hangs_up.url("/?key=SECRET"), json::object(),
       "The server's answer couldn't be read."},
      {"answers in another protocol", "http://127.0.0.1:" + port(not_http.port()) + "/?key=SECRET", json::object(),
       "The server's answer couldn't be read."},
      {"answers https in plain text", "https://127.0.0.1:" + port(plain_for_tls.port()) + "/?key=SECRET",
       json::object(), "The secure connection failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("fetch", fetch_args(c.url, c.extra));
    ASSERT_FALSE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, c.text);
    for (const char* leak : {"SECRET", "key=", "127.0.0.1", "localhost"})
      EXPECT_EQ(a.payload.find(leak), std::string::npos) << leak;
  }
}

TEST_F(HttpBridge, RefusesBadRequestsBeforeAnythingIsSent) {
  http_server server([](exchange& ex) { ex.respond({}); });
  const std::string url = server.url();
  auto one_header = [](std::string n, std::string v) { return json{{"headers", json::array({json::array({n, v})})}}; };
  struct case_ {
    const char* name;
    json args;
    const char* text;  // the whole text, or the start of an "invalid args" one
  };
  const case_ cases[] = {
      {"CR LF in a header value", fetch_args(url, one_header("X-A", "b\r\nX-Injected: 1")),
       "Header values can't hold line breaks."},
      {"LF in a header name", fetch_args(url, one_header("X-A\nB", "v")), "Header values can't hold line breaks."},
      {"space in a header name", fetch_args(url, one_header("X A", "v")), "A header name isn't valid."},
      {"NUL in a header value", fetch_args(url, one_header("X-A", std::string("a\0b", 3))),
       "Header values can't hold NUL characters."},
      {"file address", fetch_args("file:///etc/passwd"), "Only web addresses (http or https) can be fetched."},
      {"address without a scheme", fetch_args("127.0.0.1/"), "Only web addresses (http or https) can be fetched."},
      {"method with a space", fetch_args(url, {{"method", "GE T"}}), "The request method isn't valid."},
      {"CONNECT", fetch_args(url, {{"method", "connect"}}), "The request method isn't allowed."},
      {"GET with a body", fetch_args(url, {{"body", {{"text", "x"}}}}), "A GET or HEAD request can't have a body."},
      {"bad base64", fetch_args(url, {{"method", "POST"}, {"body", {{"base64", "AA*A"}}}}),
       "The request body isn't valid base64."},
      {"missing url", json{{"rid", 1}, {"method", "GET"}}, "invalid args `url` for command `plugin:http|fetch`"},
      {"fractional rid", fetch_args(url, {{"rid", 1.5}}), "invalid args `rid` for command `plugin:http|fetch`"},
      {"header without a value", fetch_args(url, {{"headers", json::array({json::array({"X-A"})})}}),
       "invalid args `headers`"},
      {"body of an unknown kind", fetch_args(url, {{"method", "POST"}, {"body", {{"bytes", "x"}}}}),
       "invalid args `body`"},
      {"negative time-out", fetch_args(url, {{"timeoutMs", -1}}), "invalid args `timeoutMs`"},
      {"fractional cap", fetch_args(url, {{"maxBytes", 1.5}}), "invalid args `maxBytes`"},
      {"truncate not a flag", fetch_args(url, {{"truncate", 1}}), "invalid args `truncate`"},
      {"publicOnly as text", fetch_args(url, {{"publicOnly", "yes"}}), "invalid args `publicOnly`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("fetch", c.args);
    ASSERT_FALSE(a.ok) << a.payload;
    if (std::string_view(c.text).starts_with("invalid args"))
      EXPECT_TRUE(a.payload.starts_with(c.text)) << a.payload;
    else
      EXPECT_EQ(a.payload, c.text);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpBridge, CancelStopsOnlyTheFetchWithThatRid) {
  http_server server([](exchange& ex) {
    ex.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    ex.hold();
  });
  auto seven = start("fetch", fetch_args(server.url("/7"), {{"rid", 7}}));
  auto eight = start("fetch", fetch_args(server.url("/8"), {{"rid", 8}}));
  ASSERT_TRUE(server.wait_for_requests(2, 5s));

  auto c = call("cancel", {{"rid", 7}});
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.payload, "null");
  auto a = wait(seven);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "The request was cancelled.");

  EXPECT_EQ(eight.wait_for(300ms), std::future_status::timeout) << "rid 8 was cancelled too";
  EXPECT_TRUE(call("cancel", {{"rid", 8}}).ok);
  EXPECT_EQ(wait(eight).payload, "The request was cancelled.");
}

// The cancel travels behind the fetch to the transfer thread, so it can't miss a fetch that
// hasn't started yet. The server never answers: a lost cancel leaves the fetch hanging.
TEST_F(HttpBridge, CancelRightAfterTheFetchStillCancelsIt) {
  http_server server([](exchange& ex) { ex.hold(); });
  auto fetch = start("fetch", fetch_args(server.url(), {{"rid", 3}}));
  auto c = start("cancel", {{"rid", 3}});

  EXPECT_TRUE(wait(c).ok);
  auto a = wait(fetch);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "The request was cancelled.");
}

TEST_F(HttpBridge, CancelOfAnUnknownOrFinishedRidIsHarmless) {
  http_server server([](exchange& ex) { ex.respond({}); });
  auto unknown = call("cancel", {{"rid", 5}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.payload, "null");
  // Neither an early cancel nor one after the answer may touch a later fetch with that rid.
  ASSERT_TRUE(call("fetch", fetch_args(server.url(), {{"rid", 5}})).ok);
  EXPECT_TRUE(call("cancel", {{"rid", 5}}).ok);
  EXPECT_TRUE(call("fetch", fetch_args(server.url(), {{"rid", 5}})).ok);

  auto bad = call("cancel", {{"rid", "5"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.payload.starts_with("invalid args `rid` for command `plugin:http|cancel`")) << bad.payload;
}

TEST_F(HttpBridge, LeavesUnknownOperationsToTheCaller) {
  EXPECT_EQ(bridge->name(), "http");
  fw::invocation inv{"plugin:http|upload", json::object(), fw::responder([](bool, std::string) {}), {}};
  EXPECT_FALSE(bridge->handle("upload", inv));
}

// ---- public-only requests ----

constexpr const char* not_public = "That address isn't on the public internet.";

// Each spelling of this machine is refused before anything connects: the server sees nothing.
TEST_F(HttpBridge, PublicOnlyRefusesEverySpellingOfThisMachine) {
  http_server server([](exchange& ex) { ex.respond({}); });
  const std::string port = std::to_string(server.port());
  const char* hosts[] = {"127.0.0.1", "localhost", "127.1", "2130706433", "[::1]", "[::ffff:127.0.0.1]", "0.0.0.0"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    auto a = call("fetch", fetch_args(std::string("http://") + host + ":" + port + "/", {{"publicOnly", true}}));
    ASSERT_FALSE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, not_public);
  }
  EXPECT_EQ(server.connections(), 0u);
  // The same addresses without the option are this machine's servers as usual.
  EXPECT_TRUE(call("fetch", fetch_args("http://127.1:" + port + "/")).ok);
}

TEST_F(HttpBridge, PublicOnlyReachesOnlyTheEndpointsATestExempts) {
  http_server server([](exchange& ex) { ex.respond({200, "OK", {}, "fine"}); });
  http_server other([](exchange& ex) { ex.respond({}); });
  auto b = make({.public_only_exemptions = {endpoint(server)}});
  for (const std::string& url : {server.url("/a"), "http://localhost:" + std::to_string(server.port()) + "/b"}) {
    SCOPED_TRACE(url);
    auto a = calls::call(*b, "fetch", fetch_args(url, {{"publicOnly", true}}));
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(unb64(a.value()["body"]), "fine");
  }
  EXPECT_EQ(calls::call(*b, "fetch", fetch_args(other.url(), {{"publicOnly", true}})).payload, not_public);
  EXPECT_EQ(other.connections(), 0u);
}

TEST_F(HttpBridge, PublicOnlyJudgesEveryRedirectHop) {
  http_server second([](exchange& ex) { ex.respond({}); });
  const std::string port = std::to_string(second.port());
  std::string next;
  http_server first([&](exchange& ex) { ex.respond({302, "Found", {{"Location", next}}, ""}); });
  auto b = make({.public_only_exemptions = {endpoint(first)}});
  for (const std::string& target : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
                                   "http://[::ffff:7f00:1]:" + port + "/"}) {
    SCOPED_TRACE(target);
    next = target;
    auto a = calls::call(*b, "fetch", fetch_args(first.url("/go"), {{"publicOnly", true}}));
    ASSERT_FALSE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, not_public);
  }
  EXPECT_EQ(first.requests().size(), 3u);
  EXPECT_EQ(second.connections(), 0u);
}

// A kept-alive connection opened by an ordinary request is judged again before a public-only
// request may use it.
TEST_F(HttpBridge, PublicOnlyJudgesAConnectionItWouldReuse) {
  http_server server([](exchange& ex) { ex.respond({}); });
  ASSERT_TRUE(call("fetch", fetch_args(server.url("/ordinary"))).ok);
  auto a = call("fetch", fetch_args(server.url("/outside"), {{"publicOnly", true}}));
  EXPECT_EQ(a.payload, not_public);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Behind the user's proxy the socket goes to the proxy, which may well be on this machine; the
// host name the proxy is asked for is judged instead.
TEST_F(HttpBridge, PublicOnlyThroughAProxyJudgesTheHostName) {
  http_server proxy([](exchange& ex) { ex.respond({200, "OK", {}, "via proxy"}); });
  scoped_env http_proxy("http_proxy", proxy.url());
  scoped_env all_proxy("all_proxy", std::nullopt);
  scoped_env no_proxy("no_proxy", std::nullopt);
  scoped_env no_proxy_upper("NO_PROXY", std::nullopt);

  struct case_ {
    const char* url;
    bool public_only;
    bool passes;
  };
  const case_ cases[] = {
      {"http://public.example/page", true, true},
      {"http://localhost/", false, true},  // the proxy is used for every host
      {"http://localhost/", true, false},
      {"http://LocalHost./", true, false},
      {"http://api.localhost/", true, false},
      {"http://10.1.2.3/", true, false},
      {"http://127.1/", true, false},
      {"http://[::1]/", true, false},
      {"http://[fd00::1]/", true, false},
  };
  std::size_t reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = call("fetch", fetch_args(c.url, {{"publicOnly", c.public_only}}));
    if (c.passes) {
      ASSERT_TRUE(a.ok) << a.payload;
      EXPECT_EQ(unb64(a.value()["body"]), "via proxy");
      ASSERT_EQ(proxy.requests().size(), ++reached);
      EXPECT_EQ(proxy.requests().back().target, c.url);
    } else {
      EXPECT_EQ(a.payload, not_public);
      EXPECT_EQ(proxy.requests().size(), reached);
    }
  }

  // A host that no_proxy names is fetched directly, so its address is judged as connected to.
  http_server direct([](exchange& ex) { ex.respond({}); });
  scoped_env exempt("no_proxy", "example.org, 127.0.0.0/8");
  EXPECT_EQ(call("fetch", fetch_args(direct.url(), {{"publicOnly", true}})).payload, not_public);
  EXPECT_EQ(direct.connections(), 0u);
  EXPECT_TRUE(call("fetch", fetch_args(direct.url())).ok);
  EXPECT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), reached);
}

// ---- body cap ----

TEST_F(HttpBridge, BodyCapCountsTheDecodedBytes) {
  const std::string bomb = gzip(std::string(32u << 20, '\0'));
  ASSERT_LT(bomb.size(), 1u << 20);
  http_server server([&](exchange& ex) {
    if (ex.request.target == "/bomb")
      ex.respond({200, "OK", {{"Content-Encoding", "gzip"}}, bomb});
    else if (ex.request.target == "/moved")
      ex.respond({302, "Found", {{"Location", "/ten"}}, std::string(4096, 'm')});
    else
      ex.respond({200, "OK", {}, "0123456789"});
  });
  struct case_ {
    const char* name;
    const char* path;
    json cap;
    bool passes;
  };
  const case_ cases[] = {
      {"no cap", "/ten", nullptr, true},
      {"0 is no cap", "/ten", 0, true},
      {"exactly the cap", "/ten", 10, true},
      {"one byte over", "/ten", 9, false},
      {"a redirect's own body isn't the answer", "/moved", 10, true},
      {"small gzip that inflates past the cap", "/bomb", 1u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("fetch", fetch_args(server.url(c.path), {{"maxBytes", c.cap}}));
    if (c.passes) {
      ASSERT_TRUE(a.ok) << a.payload;
      EXPECT_EQ(unb64(a.value()["body"]), "0123456789");
    } else {
      EXPECT_EQ(a.payload, "The answer was larger than this request allows.");
    }
  }

  // Truncated, a longer body is cut at the cap and answered: a file's start from a server that
  // ignores Range.
  auto cut = call("fetch", fetch_args(server.url("/ten"), {{"maxBytes", 4}, {"truncate", true}}));
  ASSERT_TRUE(cut.ok) << cut.payload;
  EXPECT_EQ(cut.value()["status"], 200);
  EXPECT_EQ(unb64(cut.value()["body"]), "0123");
  auto inflated = call("fetch", fetch_args(server.url("/bomb"), {{"maxBytes", 1u << 20}, {"truncate", true}}));
  ASSERT_TRUE(inflated.ok) << inflated.payload;
  EXPECT_EQ(unb64(inflated.value()["body"]), std::string(1u << 20, '\0'));
}

// ---- stall limit ----

TEST_F(HttpBridge, StallLimitEndsATransferThatStopsSending) {
  http_server server([](exchange& ex) {
    const auto& t = ex.request.target;
    if (t == "/silent") return ex.hold();
    if (t == "/trickle") {
      // Slower in all than the stall limit, but never quiet for that long.
      ex.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
      for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(150ms);
        ex.send_raw("x");
      }
      return;
    }
    ex.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    ex.hold();
  });
  // Far above the trickle's gaps: on a busy two-CPU machine a 150 ms sleep can take much longer.
  auto b = make({.stall_limit = 1000ms});
  struct case_ {
    const char* name;
    const char* path;
    json extra;
    const char* text;  // nullptr: answered
  };
  const case_ cases[] = {
      {"no answer at all", "/silent", json::object(), "The server stopped sending."},
      {"stops mid-body", "/partial", json::object(), "The server stopped sending."},
      {"whatever the caller's longer limit", "/partial", {{"timeoutMs", 20'000}}, "The server stopped sending."},
      {"the caller's shorter limit is its own", "/silent", {{"timeoutMs", 150}}, "The request took too long."},
      {"slow but steady", "/trickle", json::object(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = calls::call(*b, "fetch", fetch_args(server.url(c.path), c.extra));
    if (c.text) {
      ASSERT_FALSE(a.ok) << a.payload;
      EXPECT_EQ(a.payload, c.text);
    } else {
      ASSERT_TRUE(a.ok) << a.payload;
      EXPECT_EQ(unb64(a.value()["body"]), "xxxxxxxx");
    }
  }
}

// ---- redirects ----

TEST_F(HttpBridge, RedirectToAnotherOriginKeepsOnlyHarmlessHeaders) {
  http_server other([](exchange& ex) { ex.respond({}); });
  http_server server([&](exchange& ex) {
    if (ex.request.target == "/same")
      ex.respond({307, "Temporary Redirect", {{"Location", "/landing"}}, ""});
    else if (ex.request.target == "/away")
      ex.respond({307, "Temporary Redirect", {{"Location", other.url("/landing")}}, ""});
    else
      ex.respond({});
  });
  json headers = json::array({json::array({"x-api-key", "K1"}), json::array({"X-Goog-Api-Key", "K2"}),
                              json::array({"Authorization", "Bearer K3"}), json::array({"Cookie", "s=K4"}),
                              json::array({"Accept", "application/json"}), json::array({"Accept-Language", "de"}),
                              json::array({"Content-Type", "application/json"}),
                              json::array({"User-Agent", "probe/2"})});
  auto args = [&](const std::string& url) {
    return fetch_args(url, {{"method", "POST"}, {"headers", headers}, {"body", {{"text", "{}"}}}});
  };
  ASSERT_TRUE(call("fetch", args(server.url("/same"))).ok);
  EXPECT_EQ(server.requests().back().header("x-api-key"), "K1");

  auto a = call("fetch", args(server.url("/away")));
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.value()["url"], other.url("/landing"));
  const auto got = other.requests().back();
  for (const char* gone : {"x-api-key", "X-Goog-Api-Key", "Authorization", "Cookie"})
    EXPECT_FALSE(got.header(gone)) << gone;
  EXPECT_EQ(got.header("Accept"), "application/json");
  EXPECT_EQ(got.header("Accept-Language"), "de");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("User-Agent"), "probe/2");
  EXPECT_EQ(got.body, "{}");
}

// ---- one transfer thread ----

// No transfer holds a pool worker: with the only one busy throughout, 40 slow requests at once
// are all answered.
TEST_F(HttpBridge, TransfersDoNotHoldPoolWorkers) {
  http_server server([](exchange& ex) {
    std::this_thread::sleep_for(300ms);
    ex.respond({200, "OK", {}, ex.request.target});
  });
  fw::task_pool one(1);
  std::promise<void> release;
  one.submit([f = release.get_future().share()](std::stop_token) { f.wait(); });
  auto b = fw::make_http_bridge(one, {.user_agent = "VISTREL/1.0.0"});

  std::vector<std::future<answer>> fetches;
  for (int i = 0; i < 40; ++i)
    fetches.push_back(start(*b, "fetch", fetch_args(server.url("/" + std::to_string(i)), {{"rid", i}})));
  for (int i = 0; i < 40; ++i) {
    auto a = wait(fetches[i]);
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(unb64(a.value()["body"]), "/" + std::to_string(i));
  }
  release.set_value();
}

TEST_F(HttpBridge, ClosingTheApplicationEndsEveryTransfer) {
  http_server server([](exchange& ex) { ex.hold(); });
  auto first = start("fetch", fetch_args(server.url("/1"), {{"rid", 1}}));
  auto second = start("fetch", fetch_args(server.url("/2"), {{"rid", 2}}));
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  pool.request_stop();
  EXPECT_EQ(wait(first).payload, "Stopped because the application is closing.");
  EXPECT_EQ(wait(second).payload, "Stopped because the application is closing.");
  EXPECT_EQ(call("fetch", fetch_args(server.url("/3"))).payload, "Stopped because the application is closing.");
}

}  // namespace
