#pragma once
// Opening a web address in the user's default browser.
#include <string>

#include "base/error.hpp"

namespace tarnix {

// Blocks until the desktop's opener has taken the address (run it off the threads that must not wait).
// The address is handed over as one argument, never through a shell, so nothing in it can become a
// command or an option. The opener, and the browser it starts, run apart from this program (a session of
// their own, no parent here): a browser that is this program's descendant would pass for part of it, and
// its calls would be neither listed nor heard.
Status open_in_default_browser(const std::string& address);

}  // namespace tarnix
