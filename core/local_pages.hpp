#pragma once
#include <string>
#include <string_view>

#include "core/page_bridge.hpp"

namespace tarnix {

// The page served for a path of the local pages: "/rail" the accounts column, "/join" the join page in
// join mode, anything else the join page (trailing "/" ignored, letter case not).
std::string page_html(std::string_view path, const PageStatus& status);

// Fills a page template for one request. Every placeholder is replaced in one pass, and the status goes in
// with each "<" written as \u003c, so no text of the status can rewrite the page or end its script.
std::string fill_page_template(std::string_view page_template, const PageStatus& status, bool join);

}  // namespace tarnix
