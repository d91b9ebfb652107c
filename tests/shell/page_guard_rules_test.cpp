// The page guard's rules: which requests load the main frame, and which of those never leave.
#include "shell/page_guard_rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_handlers.hpp"

namespace tarnix {
namespace {

constexpr std::string_view APP = "https://acme.example.org/app/";
constexpr std::string_view PAGE = "https://acme.example.org/app/home";
// A page of the web app that redirects wherever it is asked to, its second hop, and where the page moved
// its own address meanwhile.
constexpr std::string_view OPEN_REDIRECT = "https://acme.example.org/app/go?to=elsewhere";
constexpr std::string_view SECOND_HOP = "https://acme.example.org/app/go-on";
constexpr std::string_view MOVED = "https://acme.example.org/app/moved";

struct Case {
  const char* what;
  OutgoingRequest request;
  bool main_frame;
  bool refused;
  // Requests the guard judged before on the same page.
  std::vector<OutgoingRequest> before = {};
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
      // The page may move its own address (history.pushState) while its navigation waits for an answer:
      // a redirection from one of the navigation's requests stays the main frame's.
      {"a plain http redirection of the page, the page's address moved on",
       {"http://other.test/r", "", MOVED, OPEN_REDIRECT},
       true,
       true,
       {{OPEN_REDIRECT, "document", OPEN_REDIRECT, none}}},
      {"a plain http redirection after two hops, the page's address moved on",
       {"http://other.test/r", "", MOVED, SECOND_HOP},
       true,
       true,
       {{OPEN_REDIRECT, "document", OPEN_REDIRECT, none}, {SECOND_HOP, "document", MOVED, OPEN_REDIRECT}}},
      {"a plain http redirection of a request without the header, the page's address moved on",
       {"http://other.test/r", "", MOVED, "https://acme.example.org/app/go"},
       true,
       true,
       {{"https://acme.example.org/app/go#top", "", "https://acme.example.org/app/go", none}}},
      {"a redirection from a former navigation's request",
       {"http://other.test/r", "", MOVED, OPEN_REDIRECT},
       false,
       false,
       {{OPEN_REDIRECT, "document", OPEN_REDIRECT, none}, {PAGE, "document", PAGE, none}}},
      {"a redirection from a frame's request",
       {"http://other.test/r2", "", MOVED, OPEN_REDIRECT},
       false,
       false,
       {{OPEN_REDIRECT, "iframe", PAGE, none}}},
  };
  for (const Case& c : cases) {
    MainFrameRequests sent;
    for (const OutgoingRequest& earlier : c.before) {
      (void)refused_before_sending(earlier, sent, APP, LOCAL_ORIGIN);
    }
    EXPECT_EQ(loads_main_frame(c.request, sent), c.main_frame) << c.what;
    EXPECT_EQ(refused_before_sending(c.request, sent, APP, LOCAL_ORIGIN), c.refused) << c.what;
  }
}

// However many redirections a navigation follows, the guard keeps a bounded number of its addresses:
// the latest ones, from which the next redirection comes.
TEST(PageGuardRules, ANavigationKeepsItsLatestAddresses) {
  MainFrameRequests sent;
  std::vector<std::string> hops;
  for (std::size_t i = 0; i <= MAIN_FRAME_REQUESTS_KEPT; ++i) {
    hops.push_back("https://acme.example.org/app/hop-" + std::to_string(i));
  }
  ASSERT_FALSE(refused_before_sending({hops[0], "document", hops[0], {}}, sent, APP, LOCAL_ORIGIN));
  for (std::size_t i = 1; i < hops.size(); ++i) {
    ASSERT_FALSE(refused_before_sending({hops[i], "document", MOVED, hops[i - 1]}, sent, APP, LOCAL_ORIGIN));
  }
  const auto redirected_from = [&](const std::string& hop) {
    return loads_main_frame({"http://other.test/r", "", MOVED, hop}, sent);
  };
  EXPECT_TRUE(redirected_from(hops.back()));
  EXPECT_TRUE(redirected_from(hops[1]));
  EXPECT_FALSE(redirected_from(hops[0]));
}

TEST(PageGuardRules, WithoutAWebAppOnlyTheLocalPagesShow) {
  MainFrameRequests sent;
  const OutgoingRequest app_page{
      "https://acme.example.org/app/", "document", "https://acme.example.org/app/", {}};
  EXPECT_TRUE(refused_before_sending(app_page, sent, "", LOCAL_ORIGIN));
  EXPECT_FALSE(refused_before_sending(app_page, sent, APP, LOCAL_ORIGIN));
  const OutgoingRequest blank{"about:blank", "", "about:blank", {}};
  EXPECT_FALSE(refused_before_sending(blank, sent, "", LOCAL_ORIGIN));
}

}  // namespace
}  // namespace tarnix
