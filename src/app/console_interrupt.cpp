#include "app/console_interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/atomic_file.hpp"

namespace tarnix {

namespace asio = boost::asio;

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free counters");

// What the handler touches. The pipe is made once and kept for the life of the process: a handler that
// is still running on another thread when the listener goes must never write into a closed descriptor
// whose number was given to something else meanwhile.
std::atomic<int> g_interrupts{0};
std::atomic<int> g_first_signal{0};
std::atomic<int> g_write_end{-1};
int g_read_end = -1;
std::atomic<bool> g_listening{false};

extern "C" void on_console_interrupt(int number) {
  const int saved_errno = errno;
  if (g_interrupts.fetch_add(1) >= 1) _exit(SECOND_INTERRUPT_EXIT_CODE);  // the user insists
  g_first_signal.store(number);
  const char byte = 1;
  const int fd = g_write_end.load();
  if (fd >= 0) {
    const ssize_t written = write(fd, &byte, 1);
    (void)written;
  }
  errno = saved_errno;
}

Status make_pipe_once() {
  if (g_write_end.load() >= 0) return Ok{};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Error(system_error_text(errno));
  g_read_end = ends[0];
  g_write_end.store(ends[1]);
  return Ok{};
}

boost::system::error_code install_handler() {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (number == SIGHUP && sigaction(SIGHUP, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      continue;  // started with `nohup`: a closed terminal must not end the program
    }
    action = {};
    action.sa_handler = on_console_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(number, &action, nullptr) != 0) return {errno, boost::system::system_category()};
  }
  return {};
}

void drain_pipe() {
  char bytes[64];
  while (read(g_read_end, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

struct ConsoleInterrupts::Impl {
  explicit Impl(asio::any_io_executor executor) : reader(executor) {}
  asio::posix::stream_descriptor reader;
};

ConsoleInterrupts::ConsoleInterrupts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ConsoleInterrupts>> ConsoleInterrupts::listen(asio::any_io_executor executor) {
  if (g_listening.exchange(true)) return Error("the console interrupt is watched already");
  if (Status made = make_pipe_once(); !made) {
    g_listening = false;
    return made.error().context("cannot listen for the console interrupt");
  }
  drain_pipe();
  g_interrupts = 0;
  g_first_signal = 0;
  auto impl = std::make_unique<Impl>(executor);
  boost::system::error_code error;
  impl->reader.assign(g_read_end, error);
  if (!error) error = install_handler();
  if (error) {
    if (impl->reader.is_open()) impl->reader.release();
    g_listening = false;
    return Error(error.message()).context("cannot listen for the console interrupt");
  }
  return std::unique_ptr<ConsoleInterrupts>(new ConsoleInterrupts(std::move(impl)));
}

ConsoleInterrupts::~ConsoleInterrupts() {
  // The handler stays: a signal from now on is counted, and a second one still ends the process.
  impl_->reader.release();  // the pipe stays with the process
  g_listening = false;
}

asio::awaitable<Result<int>> ConsoleInterrupts::first() {
  char byte = 0;
  auto [error, read] =
      co_await impl_->reader.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  if (error) co_return Error(error.message());
  co_return g_first_signal.load();
}

std::string quitting_line(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "terminated (SIGTERM): quitting";
    case SIGHUP:
      return "hung up (SIGHUP): quitting";
    default:
      return "interrupted: quitting";
  }
}

}  // namespace tarnix
