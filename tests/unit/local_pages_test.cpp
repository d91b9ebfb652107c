/*
 * Checks the locally served pages. page_html picks a page by request path, status values are
 * escaped inside the inline script so they cannot close it or add markup, every placeholder is
 * filled, and nothing points to the network. fill_page_template is checked on its own for its
 * single pass. kind_of tells the pages apart by markers in their HTML.
 */
#include "core/local_pages.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/addresses.hpp"

namespace tarnix {
namespace {

enum class Page { Join, JoinMode, Rail };

// The accounts title marks the rail page and the joinMode flag marks the join page with or without
// join mode. HTML with neither marker fails the EXPECT_NE and is reported as Join.
Page kind_of(const std::string& html) {
  if (html.find("<title>Accounts</title>") != std::string::npos) return Page::Rail;
  if (html.find("var joinMode = true;") != std::string::npos) return Page::JoinMode;
  EXPECT_NE(html.find("var joinMode = false;"), std::string::npos);
  return Page::Join;
}

// Each search resumes one character after the last match, so overlapping occurrences are counted
// too.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PageHtml, ChoosesThePageByPath) {
  struct Case {
    const char* path;
    Page page;
  };
  // Only "/join" followed by up to two slashes gives join mode, and only "/rail" or "/rail/" gives
  // the rail. Matching is case-sensitive and needs the leading slash; every other path gets the
  // plain join page.
  const Case cases[] = {
      {"/join", Page::JoinMode}, {"/join/", Page::JoinMode}, {"/join//", Page::JoinMode},
      {"/Join", Page::Join},     {"/", Page::Join},          {"", Page::Join},
      {"/anything", Page::Join}, {"/join/x", Page::Join},    {"/rail", Page::Rail},
      {"/rail/", Page::Rail},    {"/RAIL", Page::Join},      {"rail", Page::Join},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_of(page_html(c.path, {})), c.page) << c.path;
}

TEST(PageHtml, StatusCannotEndTheScriptOrRewriteThePage) {
  PageStatus status;
  status.account = "</script><b>";
  status.code = "__JOIN__";
  status.accounts = {"__LOOK__", "__STATUS__", "<!--"};
  for (const char* path : {"/", "/join", "/rail"}) {
    const std::string html = page_html(path, status);
    EXPECT_NE(html.find(R"("account":"\u003c/script>\u003cb>")"), std::string::npos) << path;
    EXPECT_NE(html.find(R"("code":"__JOIN__")"), std::string::npos) << path;
    EXPECT_NE(html.find(R"("accounts":["__LOOK__","__STATUS__","\u003c!--"])"), std::string::npos) << path;
    EXPECT_EQ(count(html, "</script"), 1u) << path;  // the page's own closing tag only
    EXPECT_EQ(count(html, "<!--"), 0u) << path;
  }
}

TEST(PageHtml, EveryPlaceholderIsFilled) {
  const std::regex placeholder("__[A-Z]+__");
  for (const char* path : {"/", "/join", "/rail"}) {
    const std::string html = page_html(path, {});
    EXPECT_FALSE(std::regex_search(html, placeholder)) << path;
    EXPECT_NE(html.find("window.__velmoraStatus({\"signedIn\":false"), std::string::npos) << path;
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\""), std::string::npos) << path;
    // Nothing is loaded from the network.
    EXPECT_EQ(html.find("http:"), std::string::npos) << path;
    EXPECT_EQ(html.find("https:"), std::string::npos) << path;
  }
  const std::string join = page_html("/", {});
  EXPECT_NE(join.find("class=\"logo\""), std::string::npos);
  EXPECT_NE(join.find(std::string(".") + std::string(PRODUCT_DOMAIN) + "</span>"), std::string::npos);
  EXPECT_NE(join.find("var DOMAIN = '" + std::string(PRODUCT_DOMAIN) + "';"), std::string::npos);
}

TEST(PageHtml, TheDomainNeedsNoEscapingInMarkupOrScript) {
  // The domain goes into the pages as it is, in markup and inside a script's string.
  EXPECT_TRUE(std::regex_match(std::string(PRODUCT_DOMAIN), std::regex("[a-z0-9.-]+")));
}

// The template is scanned once, so the filled account value "__JOIN__" is not replaced again. An
// unknown name stays, and in "___JOIN__" the inner placeholder is filled while the extra leading
// underscore is kept. The boolean argument becomes the __JOIN__ value, and unterminated names are
// left untouched.
TEST(FillPageTemplate, FillsOnePassInTheTemplate) {
  PageStatus status;
  status.account = "__JOIN__<";
  EXPECT_EQ(fill_page_template("[__JOIN__|__STATUS__|__OTHER__|___JOIN__]", status, true),
            R"([true|{"signedIn":false,"pairing":false,"code":null,"account":"__JOIN__\u003c","accounts":[],)"
            R"("app":null}|__OTHER__|_true])");
  EXPECT_EQ(fill_page_template("__JOIN", {}, false), "__JOIN");
  EXPECT_EQ(fill_page_template("x__", {}, false), "x__");
}

}  // namespace
}  // namespace tarnix
