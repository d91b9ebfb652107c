#pragma once
// Every connection of this program to the X server is made through here, one at a time.
#include <xcb/xcb.h>

namespace tarnix {

// xcb_connect for the display of $DISPLAY. When XAUTHORITY is unset, libxcb finds the authority file through
// libXau, which builds its name in a static buffer: two threads connecting at once (the call listing and the
// call-window capture) would race there. Check the result with xcb_connection_has_error.
xcb_connection_t* connect_to_x_server();

}  // namespace tarnix
