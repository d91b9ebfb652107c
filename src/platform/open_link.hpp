#pragma once
// Opening a web address in the user's default browser.
#include <string>

#include "base/error.hpp"

namespace tarnix {

// Blocks until the desktop's opener has taken the address (run it off the threads that must not wait).
// The address is handed over as one argument, never through a shell, so nothing in it can become a
// command or an option.
Status open_in_default_browser(const std::string& address);

}  // namespace tarnix
