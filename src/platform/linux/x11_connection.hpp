#pragma once
// A connection to the X server whose every wait has a time limit.
//
// XCB waits for the server without one, so a server that stalls (a hung compositor, a stopped Xvfb) would
// hold the waiting thread for good, and with it the capture thread that asks for the call's window. Here
// the connection is made on a thread of its own, which is left behind when the server does not greet in
// time, and each answer is polled for on the connection's socket until its time is up. A server that
// misses that time has the connection shut down, so that every later request on it fails at once instead
// of waiting again.
#include <xcb/xcb.h>

#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "platform/linux/xcb_reply.hpp"

namespace tarnix {

// How long the X server gets to greet a new connection, and to answer one request.
inline constexpr std::chrono::milliseconds X11_CONNECT_LIMIT{3000};
inline constexpr std::chrono::milliseconds X11_ANSWER_LIMIT{3000};

class X11Connection {
 public:
  // Connects to the display of the environment within `limit`. While a connection given up on still waits
  // for its greeting, no other is tried: the server is taken as stalled.
  static Result<X11Connection> open(std::chrono::milliseconds limit = X11_CONNECT_LIMIT);

  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  ~X11Connection();

  xcb_connection_t* get() const { return c_; }

  // How long each wait for an answer may take from now on.
  void set_answer_limit(std::chrono::milliseconds limit) { answer_limit_ = limit; }

  // The answer to the request numbered `sequence`: null when the server answered with an error (given in
  // `error` when asked for), the connection broke, or no answer came within the answer limit.
  void* wait_reply(unsigned int sequence, xcb_generic_error_t** error = nullptr);

  template <class T, class Cookie>
  Reply<T> reply(Cookie cookie, xcb_generic_error_t** error = nullptr) {
    return Reply<T>(static_cast<T*>(wait_reply(cookie.sequence, error)));
  }

  // Waits until the server has handled every request sent so far, so that what XCB would wait for by
  // itself (an extension's data asked for with xcb_prefetch_extension_data) is there; false when it was not
  // in time or the connection broke.
  bool sync();

  // The outcome of a checked request without an answer, once the server has handled it: its refusal ("the
  // X server refused the request (error N)"), or why it cannot be known.
  Status check(xcb_void_cookie_t cookie);

  // The connection failed, or a deadline passed.
  bool broken() const;
  // Why the connection is broken ("the X server did not answer in time", "the connection to the X server
  // was lost").
  Error broken_error() const;

 private:
  explicit X11Connection(xcb_connection_t* c) : c_(c) {}
  void give_up();

  xcb_connection_t* c_ = nullptr;
  std::chrono::milliseconds answer_limit_ = X11_ANSWER_LIMIT;
  bool timed_out_ = false;
};

Error x11_refusal(const xcb_generic_error_t* e);

}  // namespace tarnix
