// The page guard's rules: which requests load the main frame, and which of those never leave.
#include "shell/page_guard_rules.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/page_handlers.hpp"

namespace tarnix {
namespace {

constexpr std::string_view APP = "https://acme.example.org/app/";
constexpr std::string_view PAGE = "https://acme.example.org/app/home";

struct Case {
  const char* what;
  OutgoingRequest request;
  bool main_frame;
  bool refused;
};

TEST(PageGuardRules, MainFrameRequestsOfOtherPagesAreRefusedBeforeTheyLeave) {
  const std::optional<std::string_view> none;
  const Case cases[] = {
      // With the fetch destination WebKit gives secure and local requests, only "document" is the page.
      {"a link to another site",
       {"https://other.test/a", "document", "https://other.test/a", none},
       true,
       true},
      {"a link within the web app",
       {"https://acme.example.org/b", "document", "https://acme.example.org/b", none},
       true,
       false},
      {"a frame of another site", {"https://other.test/f", "iframe", PAGE, none}, false, false},
      {"a frame at the address the page is loading",
       {"https://other.test/a", "iframe", "https://other.test/a", none},
       false,
       false},
      {"a resource of another site", {"https://other.test/x.js", "script", PAGE, none}, false, false},
      {"the main frame redirected elsewhere", {"https://other.test/r", "document", PAGE, PAGE}, true, true},
      {"a frame's redirection",
       {"https://other.test/r2", "iframe", PAGE, "https://other.test/r"},
       false,
       false},
      // Without it (plain http to other hosts, other schemes) the page's address tells.
      {"a plain http link", {"http://other.test/a", "", "http://other.test/a", none}, true, true},
      {"a plain http link with a fragment",
       {"http://other.test/a", "", "http://other.test/a#top", none},
       true,
       true},
      {"a mailto link", {"mailto:ana@example.org", "", "mailto:ana@example.org", none}, true, true},
      {"a mailto frame", {"mailto:ana@example.org", "", PAGE, none}, false, false},
      {"a plain http frame", {"http://other.test/f", "", PAGE, none}, false, false},
      {"a plain http redirection of the page", {"http://other.test/r", "", PAGE, PAGE}, true, true},
      {"a plain http redirection of a frame",
       {"http://other.test/r", "", PAGE, "http://other.test/f"},
       false,
       false},
      {"the local pages", {"velmora://localhost/join", "", "velmora://localhost/join", none}, true, false},
      {"a request before the page has an address", {"http://other.test/a", "", "", none}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loads_main_frame(c.request), c.main_frame) << c.what;
    EXPECT_EQ(refused_before_sending(c.request, APP, LOCAL_ORIGIN), c.refused) << c.what;
  }
}

TEST(PageGuardRules, WithoutAWebAppOnlyTheLocalPagesShow) {
  const OutgoingRequest app_page{
      "https://acme.example.org/app/", "document", "https://acme.example.org/app/", {}};
  EXPECT_TRUE(refused_before_sending(app_page, "", LOCAL_ORIGIN));
  EXPECT_FALSE(refused_before_sending(app_page, APP, LOCAL_ORIGIN));
  const OutgoingRequest blank{"about:blank", "", "about:blank", {}};
  EXPECT_FALSE(refused_before_sending(blank, "", LOCAL_ORIGIN));
}

}  // namespace
}  // namespace tarnix
