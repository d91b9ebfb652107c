/*
 * Tests the origin and navigation rules. url_origin reduces a URL to its scheme, host and any
 * non-default port. same_origin_as_server classifies a URL as the web app, the local pages or
 * other. navigation_allowed and rail_navigation_allowed decide what may be loaded, and
 * is_external_link decides which links go outside. APP and LOCAL serve as the web app and local
 * page bases.
 */
#include "core/navigation.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

constexpr std::string_view APP = "https://acme.velmora.example/";
constexpr std::string_view LOCAL = "velmora://app/";

TEST(Navigation, UrlOrigin) {
  // Scheme and host are lowercased, credentials up to the last "@" are dropped, and surrounding
  // whitespace, the no-break space included, is trimmed. A port is dropped only when it is written
  // exactly as its scheme's default, so "0443" and wss on 443 stay. URLs without an authority,
  // with an empty host or with invalid scheme characters give no origin.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"HTTPS://Acme.Example.org:443/app?x=1", "https://acme.example.org"},
      {"http://user:pw@Host:8080/x", "http://host:8080"},
      {"https://host:0443/", "https://host:0443"},
      {"wss://host:443/desktop", "wss://host:443"},
      {"http://host:80/", "http://host"},
      {"https://host:80/", "https://host:80"},
      {"http://host:443/", "http://host:443"},
      {"https://[::1]:443/", "https://[::1]"},
      {"https://[::1]/", "https://[::1]"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://host@", std::nullopt},
      {"https://a@b@Host/", "https://host"},
      {"file:///C:/x", std::nullopt},
      {"about:blank", std::nullopt},
      {"mailto:someone", std::nullopt},
      {"", std::nullopt},
      {"://host", std::nullopt},
      {"ht tp://host", std::nullopt},
      {"ht_tp://host", std::nullopt},
      {"1a+b://h", "1a+b://h"},
      {"VELMORA://App/rail", "velmora://app"},
      {"\u00a0 https://host/x \t", "https://host"},
      {"https://host?x=https://other/", "https://host"},
      {"https://host#https://other/", "https://host"},
      // A backslash ends the authority of an http(s) URL, as browsers read it.
      {"https://evil.test\\@acme.velmora.example/", "https://evil.test"},
      {"http://evil.test\\x", "http://evil.test"},
      {"https://\\acme.velmora.example/", std::nullopt},
      // Other schemes keep it.
      {"velmora://a\\@app/", "velmora://app"},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(url_origin(url), expected) << url;
  }
}

TEST(Navigation, SameOriginAsServer) {
  struct Case {
    std::string_view url;
    std::string_view app;
    std::string_view local;
    OriginClass expected;
  };
  // Only the whole origin counts, so http, a longer host or a userinfo trick is Other. With no web
  // app base only local pages match, and when both bases are equal, WebApp is reported.
  const Case cases[] = {
      {"https://acme.velmora.example/meetings/1", APP, LOCAL, OriginClass::WebApp},
      {"HTTPS://ACME.velmora.example:443/", APP, LOCAL, OriginClass::WebApp},
      {"velmora://app/join", APP, LOCAL, OriginClass::LocalPage},
      {"https://acme.velmora.example/", "", LOCAL, OriginClass::Other},
      {"velmora://app/rail", "", LOCAL, OriginClass::LocalPage},
      {"https://acme.velmora.example/", APP, "https://acme.velmora.example/", OriginClass::WebApp},
      {"http://acme.velmora.example/", APP, LOCAL, OriginClass::Other},
      {"https://acme.velmora.example.evil.test/", APP, LOCAL, OriginClass::Other},
      {"https://evil.test\\@acme.velmora.example/", APP, LOCAL, OriginClass::Other},
      {"https://acme.velmora.example@evil.test/", APP, LOCAL, OriginClass::Other},
      {"about:blank", APP, LOCAL, OriginClass::Other},
      {"", "", "", OriginClass::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_origin_as_server(c.url, c.app, c.local), c.expected) << c.url << " app " << c.app;
  }
}

TEST(Navigation, NavigationAllowed) {
  // about:blank and data: are allowed in any case and after leading space, and so are the web app
  // and local page origins. A blob is allowed only when its inner origin is one of those; an
  // empty, null or nested blob origin is refused.
  const std::pair<std::string, bool> cases[] = {
      {"About:Blank", true},
      {" data:text/plain,hi", true},
      {"DATA:text/html,<p>", true},
      {"https://acme.velmora.example/other/path", true},
      {"velmora://app/join", true},
      {"mailto:someone", false},
      {"http://acme.velmora.example/", false},
      {"https://evil.test/", false},
      {"javascript:alert(1)", false},
      {"", false},
      // A blob is shown only when the web app or the local pages made it.
      {"BLOB:https://acme.velmora.example/1", true},
      {"blob:velmora://app/5", true},
      {"blob:https://x/1", false},
      {"blob:null/1", false},
      {"blob:", false},
      {"blob:blob:https://acme.velmora.example/1", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(navigation_allowed(url, APP, LOCAL), allowed) << url;
  }
  // Without a web app, only our own pages.
  EXPECT_FALSE(navigation_allowed("https://acme.velmora.example/", "", LOCAL));
  EXPECT_FALSE(navigation_allowed("blob:https://acme.velmora.example/1", "", LOCAL));
}

TEST(Navigation, IsExternalLink) {
  // Only http(s) with "//" and mailto count, in any case and after trimming whitespace, the
  // ideographic space included.
  const std::pair<std::string, bool> cases[] = {
      {" HTTPS://x", true},      {"http://x", true},
      {"mailto:someone", true},  {"MAILTO:a@b", true},
      {"ftp://x", false},        {"javascript:void(0)", false},
      {"file:///C:/x", false},   {"", false},
      {"https:x", false},        {"velmora://app/", false},
      {"\u3000https://x", true},
  };
  for (const auto& [url, external] : cases) {
    EXPECT_EQ(is_external_link(url), external) << url;
  }
}

TEST(Navigation, RailStaysBelowTheLocalOrigin) {
  struct Case {
    std::string_view url;
    std::string_view local;
    bool allowed;
  };
  // The URL must lie below the local base as a path. A base without a trailing slash behaves as
  // one with it, so a host that only shares the prefix fails. The bare base without its slash is
  // refused, comparison is case-sensitive, and an empty base allows nothing.
  const Case cases[] = {
      {"velmora://app/rail", "velmora://app/", true},
      {"velmora://app/", "velmora://app/", true},
      {"velmora://app/rail", "velmora://app", true},
      {"http://velmora.localhost/rail", "http://velmora.localhost", true},
      {"http://velmora.localhost.evil.test/", "http://velmora.localhost", false},
      {"http://velmora.localhost.evil.test/", "http://velmora.localhost/", false},
      {"velmora://app", "velmora://app/", false},
      {"https://acme.velmora.example/", "velmora://app/", false},
      {"VELMORA://app/rail", "velmora://app/", false},
      {"velmora://app/rail", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rail_navigation_allowed(c.url, c.local), c.allowed) << c.url << " below " << c.local;
  }
}

}  // namespace
}  // namespace tarnix
