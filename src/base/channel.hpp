#pragma once
// The one queue through which threads and tasks meet.
//
// A channel has one receiving end and any number of sending ends (copies of a `Sender`). It is bounded (a
// full channel makes `send` wait and `try_send` refuse), unbounded, or a one-slot channel (a send replaces
// the item that was not taken yet, so the receiver always gets the newest). The channel is disconnected
// for the receiver once every sender is gone and the items are taken, and closed for the senders once the
// receiver is gone or closed it: a blocked `send` then returns at once.
//
// Plain threads block on `receive`/`receive_until`. An asynchronous consumer installs a wake hook instead
// and polls with `try_receive`: the hook runs (on the producer's thread, outside the channel's lock) after
// every item put and when the last sender goes, and must only signal.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.hpp"

namespace tarnix {

enum class TrySend { Sent, Full, Closed };
enum class RecvStatus { Item, Empty, Timeout, Disconnected };

template <class T>
struct Recv {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> item;
  explicit operator bool() const { return status == RecvStatus::Item; }
};

namespace channel_detail {

enum class Shape { Bounded, Unbounded, Slot };

template <class T>
struct Core {
  Core(Shape s, std::size_t cap) : shape(s), capacity(cap) {}

  std::mutex mutex;
  std::condition_variable readable;  // the receiver waits here
  std::condition_variable writable;  // blocked senders wait here
  std::deque<T> items;
  const Shape shape;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  std::shared_ptr<const std::function<void()>> wake;

  // Takes the wake hook while the lock is held, to run it after the lock is released.
  std::shared_ptr<const std::function<void()>> wake_locked() const { return wake; }
  static void run(const std::shared_ptr<const std::function<void()>>& hook) {
    if (hook && *hook) (*hook)();
  }
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Gives up this sending end; the last one to go disconnects the channel.
  void reset() {
    if (!core_) return;
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) {
        hook = core_->wake_locked();
        core_->readable.notify_all();
      }
    }
    channel_detail::Core<T>::run(hook);
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

  // Puts one item, waiting for room on a full bounded channel. False when the receiver is gone (the item
  // is dropped).
  bool send(T item) {
    if (!core_) return false;
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::unique_lock lock(core_->mutex);
      if (core_->shape == channel_detail::Shape::Bounded) {
        core_->writable.wait(lock,
                             [&] { return core_->receiver_gone || core_->items.size() < core_->capacity; });
      }
      if (core_->receiver_gone) return false;
      put_locked(std::move(item));
      hook = core_->wake_locked();
    }
    channel_detail::Core<T>::run(hook);
    return true;
  }

  // Puts one item without waiting.
  TrySend try_send(T item) {
    if (!core_) return TrySend::Closed;
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) return TrySend::Closed;
      if (core_->shape == channel_detail::Shape::Bounded && core_->items.size() >= core_->capacity) {
        return TrySend::Full;
      }
      put_locked(std::move(item));
      hook = core_->wake_locked();
    }
    channel_detail::Core<T>::run(hook);
    return TrySend::Sent;
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_gone;
  }

 private:
  template <class U>
  friend struct ChannelMaker;
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  void put_locked(T&& item) {
    if (core_->shape == channel_detail::Shape::Slot) core_->items.clear();
    core_->items.push_back(std::move(item));
    core_->readable.notify_one();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Closes the channel for its senders: waiting items are dropped and blocked senders return at once.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_gone = true;
      core_->wake.reset();
      dropped.swap(core_->items);
      core_->writable.notify_all();
    }
    core_.reset();
  }

  // Installs the hook that signals an asynchronous consumer (see the file's comment).
  void set_wake(std::function<void()> wake) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->wake = std::make_shared<const std::function<void()>>(std::move(wake));
  }

  Recv<T> try_receive() {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::lock_guard lock(core_->mutex);
    return take_locked(RecvStatus::Empty);
  }

  // Waits for an item; Disconnected once every sender is gone and nothing is left.
  Recv<T> receive() {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(core_->mutex);
    core_->readable.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take_locked(RecvStatus::Disconnected);
  }

  Recv<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(core_->mutex);
    core_->readable.wait_until(lock, deadline, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take_locked(RecvStatus::Timeout);
  }

  Recv<T> receive_for(std::chrono::steady_clock::duration limit) {
    return receive_until(std::chrono::steady_clock::now() + limit);
  }

  // Waits until the given clock reaches `deadline`: the injectable clock's form, so that a test moving the
  // clock by hand ends the wait without real time passing.
  Recv<T> receive_until(const Clock& clock, Instant deadline) {
    if (!core_) return {RecvStatus::Disconnected, std::nullopt};
    std::weak_ptr<channel_detail::Core<T>> weak = core_;
    ClockWatch watch = clock.watch([weak] {
      if (auto core = weak.lock()) {
        std::lock_guard lock(core->mutex);
        core->readable.notify_all();
      }
    });
    std::unique_lock lock(core_->mutex);
    while (core_->items.empty() && core_->senders > 0) {
      if (clock.now() >= deadline) break;
      core_->readable.wait_until(lock, clock.wake_time(deadline));
    }
    return take_locked(RecvStatus::Timeout);
  }

  // True once every sender is gone and nothing is left to take.
  bool is_disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0 && core_->items.empty();
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

 private:
  template <class U>
  friend struct ChannelMaker;
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  Recv<T> take_locked(RecvStatus when_none) {
    if (!core_->items.empty()) {
      Recv<T> out{RecvStatus::Item, std::move(core_->items.front())};
      core_->items.pop_front();
      core_->writable.notify_one();
      return out;
    }
    if (core_->senders == 0) return {RecvStatus::Disconnected, std::nullopt};
    return {when_none, std::nullopt};
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
struct ChannelMaker {
  static Channel<T> make(channel_detail::Shape shape, std::size_t capacity) {
    auto core = std::make_shared<channel_detail::Core<T>>(shape, capacity);
    return Channel<T>{Sender<T>(core), Receiver<T>(core)};
  }
};

// A channel that holds at most `capacity` items (at least 1).
template <class T>
Channel<T> bounded_channel(std::size_t capacity) {
  return ChannelMaker<T>::make(channel_detail::Shape::Bounded, capacity == 0 ? 1 : capacity);
}

template <class T>
Channel<T> unbounded_channel() {
  return ChannelMaker<T>::make(channel_detail::Shape::Unbounded, 0);
}

// A one-slot channel: a send replaces the item not taken yet, and never waits.
template <class T>
Channel<T> slot_channel() {
  return ChannelMaker<T>::make(channel_detail::Shape::Slot, 1);
}

}  // namespace tarnix
