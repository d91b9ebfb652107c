#include "platform/linux/x11_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "platform/linux/x11_connect.hpp"

namespace tarnix {
namespace {

// A connect under way on its own thread; whoever comes last of the thread and the caller frees it.
struct PendingConnect {
  std::mutex lock;
  std::condition_variable finished;
  xcb_connection_t* c = nullptr;
  bool done = false;
  bool abandoned = false;
};

// Connects given up on whose thread still waits for the server's greeting.
std::atomic<int> connects_left_waiting{0};

Error no_answer() {
  return Error("the X server did not answer in time");
}

}  // namespace

Error x11_refusal(const xcb_generic_error_t* e) {
  return Error(fmt::format("the X server refused the request (error {})", e ? e->error_code : 0));
}

Result<X11Connection> X11Connection::open(std::chrono::milliseconds limit) {
  if (connects_left_waiting.load() > 0) return no_answer();
  auto pending = std::make_shared<PendingConnect>();
  try {
    // Not joined when the server does not answer in time: it ends by itself once the server greets or
    // goes away, and frees what it got.
    std::thread([pending] {
      name_this_thread("tarnix-x11-connect");
      xcb_connection_t* c = connect_to_x_server();
      std::unique_lock<std::mutex> guard(pending->lock);
      if (pending->abandoned) {
        guard.unlock();
        xcb_disconnect(c);
        connects_left_waiting.fetch_sub(1);
        return;
      }
      pending->c = c;
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error(e.code().message()).context("cannot connect to the X server");
  }
  xcb_connection_t* c = nullptr;
  {
    std::unique_lock<std::mutex> guard(pending->lock);
    if (!pending->finished.wait_for(guard, limit, [&] { return pending->done; })) {
      pending->abandoned = true;
      connects_left_waiting.fetch_add(1);
      return no_answer();
    }
    c = pending->c;
  }
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return Error("the X server cannot be reached");
  }
  return X11Connection(c);
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : c_(std::exchange(other.c_, nullptr)),
      answer_limit_(other.answer_limit_),
      timed_out_(other.timed_out_) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    if (c_) xcb_disconnect(c_);
    c_ = std::exchange(other.c_, nullptr);
    answer_limit_ = other.answer_limit_;
    timed_out_ = other.timed_out_;
  }
  return *this;
}

X11Connection::~X11Connection() {
  // Closes the socket without waiting for the server.
  if (c_) xcb_disconnect(c_);
}

bool X11Connection::broken() const {
  return !c_ || timed_out_ || xcb_connection_has_error(c_);
}

Error X11Connection::broken_error() const {
  if (timed_out_) return no_answer();
  return Error("the connection to the X server was lost");
}

void X11Connection::give_up() {
  timed_out_ = true;
  // Whatever else waits on this connection (XCB's own waits included) now fails at once.
  shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
}

void* X11Connection::wait_reply(unsigned int sequence, xcb_generic_error_t** error) {
  if (error) *error = nullptr;
  if (broken()) return nullptr;
  // The request may still sit in XCB's buffer; a few small requests never fill the socket's.
  if (xcb_flush(c_) <= 0) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + answer_limit_;
  const int fd = xcb_get_file_descriptor(c_);
  for (;;) {
    void* reply = nullptr;
    // Reads what the socket has without waiting, then looks for the answer among what was read.
    if (xcb_poll_for_reply(c_, sequence, &reply, error) != 0) return reply;
    if (xcb_connection_has_error(c_)) return nullptr;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      give_up();
      return nullptr;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      give_up();
      return nullptr;
    }
  }
}

bool X11Connection::sync() {
  Reply<xcb_get_input_focus_reply_t> r = reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_));
  return r != nullptr;
}

Status X11Connection::check(xcb_void_cookie_t cookie) {
  // The server answers in order: once a later request is answered, the checked one's error (if any) has
  // been read and is kept for it.
  if (!sync()) return broken_error();
  void* reply = nullptr;
  xcb_generic_error_t* e = nullptr;
  if (xcb_poll_for_reply(c_, cookie.sequence, &reply, &e) == 0) return broken_error();
  std::free(reply);
  if (!e) return Ok{};
  Error refused = x11_refusal(e);
  std::free(e);
  return refused;
}

}  // namespace tarnix
