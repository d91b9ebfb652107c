/*
 * Counts the server messages handed to the app, oldest first, with their byte sizes, under one
 * mutex shared by the session and the app. posted and withdrawn work at the back of the queue,
 * taken at the front, and taken runs the wake hook outside the lock.
 */
#include "net/server_inbox.hpp"

namespace tarnix {

bool ServerInbox::has_room() const {
  std::lock_guard lock(mutex_);
  // An empty inbox always has room, so one message of any size may go; with 255 waiting and under
  // 1 MiB there is room for one more, with 256 there is none.
  return sizes_.empty() || (sizes_.size() < SERVER_INBOX_MAX_MESSAGES && bytes_ < SERVER_INBOX_MAX_BYTES);
}

void ServerInbox::posted(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  sizes_.push_back(bytes);
  bytes_ += bytes;
}

void ServerInbox::withdrawn() {
  std::lock_guard lock(mutex_);
  if (sizes_.empty()) return;
  bytes_ -= sizes_.back();
  sizes_.pop_back();
}

void ServerInbox::taken() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // A message the app was given by someone else (a test) was never counted.
    if (sizes_.empty()) return;
    bytes_ -= sizes_.front();
    sizes_.pop_front();
    wake = wake_;
  }
  // Called outside the lock, so a hook that asks the inbox again does not deadlock on the mutex.
  if (wake) wake();
}

std::size_t ServerInbox::waiting() const {
  std::lock_guard lock(mutex_);
  return sizes_.size();
}

void ServerInbox::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

}  // namespace tarnix
