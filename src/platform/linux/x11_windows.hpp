#pragma once
#include "platform/call_sources.hpp"

namespace tarnix {

// The top-level windows of the X display: the window manager's client list (top of the stacking order
// first), without tool windows, windows on other desktops and withdrawn ones; titles from _NET_WM_NAME or
// WM_NAME as valid UTF-8; owners from the X-Resource extension (or _NET_WM_PID of a client of this host),
// kept only when that process exists. No display, or one whose server does not answer in time: no
// windows.
class X11Windows final : public WindowSource {
 public:
  std::vector<WindowInfo> list_windows() override;
};

}  // namespace tarnix
