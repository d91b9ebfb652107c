/*
 * Keeps one PageStatus behind a mutex; get copies it and set replaces it, each under the lock.
 */
#include "shell/page_handlers.hpp"

#include <utility>

namespace tarnix {

PageStatus SharedPageStatus::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void SharedPageStatus::set(PageStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

}  // namespace tarnix
