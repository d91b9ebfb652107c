/*
 * Owns one descriptor: it is closed by destruction, by reset, or by move-assignment over it, and
 * release hands it out unclosed.
 */
#pragma once
// A file descriptor with one owner, closed on every way out.
#include <unistd.h>

#include <utility>

namespace tarnix {

class UniqueFd {
 public:
  // -1 means no descriptor; reset and release leave this value behind.
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    // Only a non-negative descriptor is closed, so resetting twice closes nothing more.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace tarnix
