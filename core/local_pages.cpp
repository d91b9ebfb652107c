/*
 * Builds the HTML of a local page by filling its template with the shared assets, the product
 * domain, the join flag and the current status as JSON.
 */
#include "core/local_pages.hpp"

#include "core/addresses.hpp"
#include "core/page_sources.hpp"
#include "core/page_text.hpp"

namespace tarnix {

std::string fill_page_template(std::string_view page_template, const PageStatus& status, bool join) {
  std::string json;
  for (const char c : page_status_json(status)) {
    if (c == '<') {
      json += "\\u003c";
    } else {
      json += c;
    }
  }
  return fill_placeholders(page_template, {{"LOOK", page_sources::LOOK},
                                           {"LOGO", page_sources::LOGO},
                                           {"DOMAIN", PRODUCT_DOMAIN},
                                           {"JOIN", join ? "true" : "false"},
                                           {"STATUS", json}});
}

std::string page_html(std::string_view path, const PageStatus& status) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == "/rail") return fill_page_template(page_sources::RAIL_PAGE, status, false);
  return fill_page_template(page_sources::JOIN_PAGE, status, path == "/join");
}

}  // namespace tarnix
