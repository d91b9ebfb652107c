#include "shell/page_guard_rules.hpp"

#include "core/navigation.hpp"

namespace tarnix {

namespace {

std::string_view without_fragment(std::string_view address) {
  return address.substr(0, address.find('#'));
}

bool same_address(std::string_view a, std::string_view b) {
  return !a.empty() && without_fragment(a) == without_fragment(b);
}

}  // namespace

bool loads_main_frame(const OutgoingRequest& request) {
  if (!request.fetch_destination.empty()) return request.fetch_destination == "document";
  // A redirection of the main frame's request comes before the page's address follows it.
  if (request.redirected_from) return same_address(*request.redirected_from, request.page_address);
  return same_address(request.address, request.page_address);
}

bool refused_before_sending(const OutgoingRequest& request, std::string_view app, std::string_view local) {
  return loads_main_frame(request) && !navigation_allowed(request.address, app, local);
}

}  // namespace tarnix
