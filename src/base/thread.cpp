#include "base/thread.hpp"

#include <pthread.h>

#include <exception>

#include "base/log.hpp"

namespace tarnix {
namespace {

thread_local std::string t_name;

constexpr std::size_t OS_NAME_MAX = 15;

}  // namespace

std::string os_thread_name(std::string_view full_name) {
  if (full_name.size() <= OS_NAME_MAX) return std::string(full_name);
  std::size_t end = OS_NAME_MAX;
  while (end > 0 && (static_cast<unsigned char>(full_name[end]) & 0xC0) == 0x80) --end;
  return std::string(full_name.substr(0, end));
}

const std::string& current_thread_name() {
  return t_name;
}

void name_this_thread(std::string_view full_name) {
  t_name = std::string(full_name);
  pthread_setname_np(pthread_self(), os_thread_name(full_name).c_str());
}

void name_main_thread(std::string_view full_name) {
  t_name = std::string(full_name);
}

Result<NamedThread> NamedThread::start(std::string name, Body body) {
  NamedThread out;
  out.name_ = name;
  try {
    out.thread_ = std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
      name_this_thread(name);
      try {
        body(std::move(stop));
      } catch (const std::exception& e) {
        log_error(LOG_APP, "the thread {} ended by an error: {}", name, e.what());
      } catch (...) {
        log_error(LOG_APP, "the thread {} ended by an unknown error", name);
      }
    });
  } catch (const std::exception& e) {
    return Error(e.what()).context(fmt::format("could not start the thread {}", out.name_));
  }
  return out;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  join();
}

void NamedThread::join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot wait for itself; it is left to end on its own.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace tarnix
