#pragma once
// Settings the program puts into its own environment for the libraries it runs (GTK, WebKit), as opposed to
// the user's. The programs it starts (the browser, notify-send) get the environment without them.
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

// Sets the variable for this process unless the user set it (then the user's value stays and nothing is
// noted). Changes the environment: call only while the program runs no thread of its own.
void set_own_environment(std::string_view name, std::string_view value);

// The process's environment, "NAME=value" entries in order, without the variables set above.
std::vector<std::string> environment_for_children();

}  // namespace tarnix
