/*
 * Decides, inside the web process, whether a request about to leave would load a refused page into
 * the main frame. refused_before_sending asks loads_main_frame first, which trusts the
 * Sec-Fetch-Dest header when there is one and otherwise compares the request, or the address it
 * was redirected from, with the page's address and with what MainFrameRequests remembers. Only
 * main-frame requests that navigation_allowed accepts are remembered, so a refused request never
 * lengthens the chain.
 */
#include "shell/page_guard_rules.hpp"

#include <algorithm>

#include "core/navigation.hpp"

namespace tarnix {

namespace {

std::string_view without_fragment(std::string_view address) {
  return address.substr(0, address.find('#'));
}

bool same_address(std::string_view a, std::string_view b) {
  // An empty first address matches nothing, so an empty page address never makes a request the
  // main frame's.
  return !a.empty() && without_fragment(a) == without_fragment(b);
}

}  // namespace

void MainFrameRequests::remember(const OutgoingRequest& request) {
  // When the list is full, the oldest address goes first: the 33rd request of one navigation drops
  // the first.
  if (!request.redirected_from) addresses_.clear();
  if (addresses_.size() >= MAIN_FRAME_REQUESTS_KEPT) addresses_.erase(addresses_.begin());
  addresses_.emplace_back(without_fragment(request.address));
}

bool MainFrameRequests::remembers(std::string_view address) const {
  return std::any_of(addresses_.begin(), addresses_.end(),
                     [&](const std::string& sent) { return same_address(sent, address); });
}

bool loads_main_frame(const OutgoingRequest& request, const MainFrameRequests& sent) {
  if (!request.fetch_destination.empty()) return request.fetch_destination == "document";
  if (request.redirected_from) {
    return sent.remembers(*request.redirected_from) ||
           same_address(*request.redirected_from, request.page_address);
  }
  return same_address(request.address, request.page_address);
}

bool refused_before_sending(const OutgoingRequest& request, MainFrameRequests& sent, std::string_view app,
                            std::string_view local) {
  if (!loads_main_frame(request, sent)) return false;
  if (!navigation_allowed(request.address, app, local)) return true;
  sent.remember(request);
  return false;
}

}  // namespace tarnix
