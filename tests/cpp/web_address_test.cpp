/*
 * Table-driven checks of the address helpers: redirect_target resolves a Location against the
 * fetched address and yields either the new address or an error whose exact text is compared, and
 * origin_of results go to same_origin, where the cases expect case, default ports and short
 * numeric hosts to be normalised.
 */
#include "fw/web_address.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WebAddress, RedirectTargetResolvesAndRefusesUnsafeSteps) {
  const struct {
    const char* name;
    const char* from;
    const char* location;
    // Exactly one of to and text is set: to when the case must resolve, text for the failure
    // message it must give.
    const char* to;    // the address, or
    const char* text;  // the failure
  } cases[] = {
      {"relative path", "https://a.example/x/y?q=1", "../z", "https://a.example/z", nullptr},
      {"absolute path", "https://a.example/x/y", "/p?k=v", "https://a.example/p?k=v", nullptr},
      {"another host", "https://a.example/", "https://b.example:8443/p", "https://b.example:8443/p", nullptr},
      {"scheme-relative keeps https", "https://a.example/", "//b.example/p", "https://b.example/p", nullptr},
      {"blanks are encoded", "http://a.example/", "/a b", "http://a.example/a%20b", nullptr},
      {"http to https", "http://a.example/", "https://a.example/", "https://a.example/", nullptr},
      {"http to http", "http://a.example/", "http://b.example/", "http://b.example/", nullptr},
      {"https to http", "https://a.example/", "http://a.example/", nullptr,
       "The server redirected to an address that isn't secure."},
      {"https to http in capitals", "https://a.example/", "HTTP://b.example/", nullptr,
       "The server redirected to an address that isn't secure."},
      {"to ftp", "https://a.example/", "ftp://a.example/f", nullptr,
       "Only web addresses (http or https) can be fetched."},
      {"to file", "http://a.example/", "file:///etc/passwd", nullptr,
       "Only web addresses (http or https) can be fetched."},
      {"not an address", "http://a.example/", "http://[::1/", nullptr, "The web address isn't valid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fw::redirect_target(c.from, c.location);
    if (c.to) {
      // The streamed text is evaluated only when the assertion fails, so error() is read only on a
      // failed result.
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.to);
    } else {
      // Likewise *got is read only if a case meant to fail resolved.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text, c.text);
    }
  }
}

TEST(WebAddress, OriginIsSchemeHostAndPort) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://a.example/x", "https://A.EXAMPLE:443/y?z", true},
      {"http://127.1:8080/", "http://127.0.0.1:8080/other", true},
      {"https://a.example/", "http://a.example/", false},
      {"https://a.example/", "https://a.example:8443/", false},
      {"https://a.example/", "https://b.a.example/", false},
      {"http://127.0.0.1:80/", "http://localhost/", false},
  };
  for (const auto& c : cases) {
    // Both addresses go in the trace so a failing pair can be told apart within the loop.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = fw::origin_of(c.a);
    auto b = fw::origin_of(c.b);
    // Every table address must parse; otherwise the case stops before same_origin dereferences an
    // empty result.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(fw::same_origin(*a, *b), c.same);
  }
  EXPECT_FALSE(fw::origin_of("not an address"));
}

}  // namespace
