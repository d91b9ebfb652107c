#pragma once
// The desktop mode: the main thread's event loop (tray, notifications, window) beside the app thread.
#include <memory>

#include "app/app_options.hpp"
#include "base/error.hpp"
#include "capture/desktop_platform.hpp"

namespace tarnix {

// Runs on the process's main thread until the app has ended; an error when the desktop cannot start.
Status run_ui(AppOptions options, std::shared_ptr<DesktopPlatform> platform);

}  // namespace tarnix
