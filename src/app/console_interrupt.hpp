// The console interrupt (Ctrl+C) as the app watches for it: the first one is handed to the run time,
// a second one ends the process at once with exit code 130.
//
// The count is kept in the signal handler itself. Two interrupts that arrive together must not depend on
// how soon the run time reads the first: by the time it has, the app may already be shutting down, and an
// interrupt read after the listener is gone would be lost.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tarnix {

inline constexpr int SECOND_INTERRUPT_EXIT_CODE = 130;

class ConsoleInterrupts {
 public:
  // Takes over SIGINT for as long as the object lives; one at a time in a process.
  static Result<std::unique_ptr<ConsoleInterrupts>> listen(boost::asio::any_io_executor executor);
  // Gives SIGINT back to its default action: from then on an interrupt ends the process as usual.
  ~ConsoleInterrupts();
  ConsoleInterrupts(const ConsoleInterrupts&) = delete;
  ConsoleInterrupts& operator=(const ConsoleInterrupts&) = delete;

  // Ends at the first interrupt; an error when it cannot be waited for (or the wait was cancelled).
  boost::asio::awaitable<Status> first();

 private:
  struct Impl;
  explicit ConsoleInterrupts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix
