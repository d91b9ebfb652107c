// The signals that ask the program to end, as the app watches for them: the console interrupt (Ctrl+C),
// SIGTERM (a service manager, `kill`, the end of the user's session) and SIGHUP (a closed terminal). The
// first one is handed to the run time, which quits as the tray's "Quit" does; a second one ends the process
// at once with exit code 130, also while the app is shutting down.
//
// The count is kept in the signal handler itself. Two signals that arrive together must not depend on how
// soon the run time reads the first: by the time it has, the app may already be shutting down, and a signal
// read after the listener is gone would be lost.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tarnix {

inline constexpr int SECOND_INTERRUPT_EXIT_CODE = 130;

class ConsoleInterrupts {
 public:
  // Takes over SIGINT, SIGTERM and SIGHUP (SIGHUP not when the program was started with it ignored, as
  // `nohup` does); one listener at a time in a process. The handler stays for the life of the process, so
  // that a second signal still ends it at once once this listener is gone.
  static Result<std::unique_ptr<ConsoleInterrupts>> listen(boost::asio::any_io_executor executor);
  ~ConsoleInterrupts();
  ConsoleInterrupts(const ConsoleInterrupts&) = delete;
  ConsoleInterrupts& operator=(const ConsoleInterrupts&) = delete;

  // Ends at the first signal with its number; an error when it cannot be waited for (or the wait was
  // cancelled).
  boost::asio::awaitable<Result<int>> first();

 private:
  struct Impl;
  explicit ConsoleInterrupts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The log line of the first signal: "interrupted: quitting" for the console interrupt.
std::string quitting_line(int signal_number);

}  // namespace tarnix
