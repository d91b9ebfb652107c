#pragma once
// The WebSocket client, over plain TCP (this computer only) or TLS, behind one small interface so that the
// live session and the server check are written once.
//
// Rules of use (they are Beast's): at most one read and one write (a close counts as a write) at a time. A
// read or write is never cancelled half-way: the time limits abort the whole socket instead.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/ws_url.hpp"

namespace tarnix {

// The largest message taken from a server. The largest a Velmora server sends is a "welcome" or
// "projects" with a team's list of projects: about a hundred bytes a project, so some tens of kilobytes for
// hundreds of projects, while an assistant's text is shown cut to 240 characters. A megabyte leaves more
// than ten times that, and keeps what one message costs to read to a few megabytes. A larger message ends
// the session.
inline constexpr std::size_t INCOMING_MESSAGE_MAX = std::size_t{1} << 20;

// One item from the receiving half.
struct WsItem {
  // TooBig: a message over INCOMING_MESSAGE_MAX, of which no more is read; the session must end.
  enum class Kind { Text, Binary, Close, Error, End, TooBig };
  Kind kind = Kind::End;
  std::string data;                         // a message's payload
  std::optional<std::uint16_t> close_code;  // Close: the status, when the close frame had one
  std::string text;                         // Close: the reason; Error: the error's text
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message, close, error or end of the stream.
  virtual boost::asio::awaitable<WsItem> read() = 0;
  // Sends one whole message.
  virtual boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer bytes,
                                                                  bool text) = 0;
  // Sends a close message without status code or reason and waits for the server's answer.
  virtual boost::asio::awaitable<void> close() = 0;
  // Closes the TCP connection at once: every pending operation ends with an error.
  virtual void abort() = 0;
  // Runs for every ping or pong that the server sends.
  virtual void on_control(std::function<void()> seen) = 0;
};

// One attempt to open a WebSocket; `abandon` drops it wherever it is.
class WsConnect {
 public:
  WsConnect(boost::asio::any_io_executor executor, std::string url);
  // Runs the attempt: resolve, TCP, TLS for wss://, the opening handshake.
  boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> run();
  void abandon();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnix
