#pragma once
// The page guard's rules, as pure functions of what the web process knows when a request is about to
// leave. Built into the shell (for its tests) and into the guard library that WebKit loads.
#include <optional>
#include <string_view>

namespace tarnix {

// One request about to be sent, as the guard sees it.
struct OutgoingRequest {
  std::string_view address;
  // The request's Sec-Fetch-Dest header, "" without one. WebKit sets it on requests to secure and
  // local addresses: "document" for the main frame, "iframe" for a frame.
  std::string_view fetch_destination;
  // The address the page's main frame is loading, or shows when it loads nothing.
  std::string_view page_address;
  // The address whose answer redirected to this request, when this is a redirection.
  std::optional<std::string_view> redirected_from;
};

// Whether the request loads a document into the page's main frame (not into a frame of it, and not a
// resource of a document). Without the header, the main frame's address tells: WebKit sets it to the
// address of a navigation before the navigation's first request, and never to a frame's.
bool loads_main_frame(const OutgoingRequest& request);

// Whether the request must not leave: it would show in the main frame a page the window does not show
// (`navigation_allowed` with the web app's address and the local origin).
bool refused_before_sending(const OutgoingRequest& request, std::string_view app, std::string_view local);

}  // namespace tarnix
