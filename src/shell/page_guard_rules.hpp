#pragma once
// The page guard's rules, as pure functions of what the web process knows when a request is about to
// leave. Built into the shell (for its tests) and into the guard library that WebKit loads.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The main-frame requests the guard let out for one page, by address: the first request of the page's
// latest navigation and each redirection it followed. A redirection from one of them is the main frame's
// whatever the page's address is by then: the page can change its address (history.pushState) while its
// navigation waits for an answer.
class MainFrameRequests {
 public:
  // Notes a main-frame request that leaves. One that is no redirection starts a new navigation, and the
  // former navigation's addresses are forgotten: WebKit stops a main-frame load when the next one starts.
  void remember(const OutgoingRequest& request);
  bool remembers(std::string_view address) const;

 private:
  std::vector<std::string> addresses_;
};

// At most this many addresses are kept for a navigation, the oldest dropped first; WebKit follows no
// more than 20 redirections.
inline constexpr std::size_t MAIN_FRAME_REQUESTS_KEPT = 32;

// Whether the request loads a document into the page's main frame (not into a frame of it, and not a
// resource of a document). Without the header, a redirection is the main frame's when it comes from one
// of the main frame's requests in `sent` or from the page's address, and any other request when it is for
// the page's address: WebKit sets that to the address of a navigation before the navigation's first
// request, and never to a frame's.
bool loads_main_frame(const OutgoingRequest& request, const MainFrameRequests& sent);

// Whether the request must not leave: it would show in the main frame a page the window does not show
// (`navigation_allowed` with the web app's address and the local origin). A main-frame request that may
// leave is remembered in `sent`.
bool refused_before_sending(const OutgoingRequest& request, MainFrameRequests& sent, std::string_view app,
                            std::string_view local);

}  // namespace tarnix
