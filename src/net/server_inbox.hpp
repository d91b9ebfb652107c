#pragma once
// How much of what the server sends may wait in the app's event queue at once. The live session hands a
// server message to the app only while there is room; the app gives the room back as it takes each one.
// A server that sends faster than the app handles waits in the network instead of in this program's
// memory: the session stops reading until the app has caught up.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnix {

// At most this many server messages wait for the app...
inline constexpr std::size_t SERVER_INBOX_MAX_MESSAGES = 256;
// ...and at most about this many bytes of their text (one message may always go, whatever its size).
inline constexpr std::size_t SERVER_INBOX_MAX_BYTES = std::size_t{1} << 20;

class ServerInbox {
 public:
  // Whether one more message may be handed to the app.
  bool has_room() const;
  // A message of `bytes` bytes of text is handed to the app (counted before, so that the app cannot take it
  // first); `withdrawn` undoes it when the app's queue turned out to be closed.
  void posted(std::size_t bytes);
  void withdrawn();
  // The app took the oldest message it was handed (handled or dropped); wakes the session.
  void taken();
  // How many messages wait now.
  std::size_t waiting() const;
  // Runs on `taken`, on the app's thread.
  void set_wake(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::deque<std::size_t> sizes_;
  std::size_t bytes_ = 0;
  std::function<void()> wake_;
};

}  // namespace tarnix
