#include <mutex>
#include <utility>

#include "shell/page_handlers.hpp"

namespace tarnix {

// The lock guards only the copy: nobody calls out while holding it.
PageStatus SharedPageStatus::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void SharedPageStatus::set(PageStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

}  // namespace tarnix
