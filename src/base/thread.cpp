/*
 * Gives each thread a full name for log lines and a cut one for the system, and wraps every body
 * so an exception is logged instead of escaping. NamedThread owns a jthread that is stopped and
 * joined when the handle goes or is overwritten. Detached threads hold a DetachedWork for their
 * whole life, so one shared counter tells how many may still run.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <system_error>

#include "base/log.hpp"

namespace tarnix {
namespace {

// Empty until the thread is named; read by the standard-error log sink.
thread_local std::string t_name;

// Constant-initialised and trivially destroyed: threads left running may count down after main returned.
std::atomic<int> g_detached_work{0};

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
  // The system keeps only the short form; the full name lives in t_name.
  pthread_setname_np(pthread_self(), os_thread_name(full_name).c_str());
}

void name_main_thread(std::string_view full_name) {
  // The system name is left alone, so the process keeps its own name in process listings.
  t_name = std::string(full_name);
}

Result<NamedThread> NamedThread::start(std::string name, Body body) {
  NamedThread out;
  // Copied before the name is moved into the thread, for the error text below.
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
  // The stop is asked before waiting, so a body watching its token can end and the join returns.
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot wait for itself; it is left to end on its own.
    thread_.detach();
    return;
  }
  thread_.join();
}

DetachedWork::DetachedWork() {
  // Every live DetachedWork counts once; a moved-from one stops counting, so the move keeps the
  // total unchanged.
  g_detached_work.fetch_add(1);
}

DetachedWork::~DetachedWork() {
  if (counted_) g_detached_work.fetch_sub(1);
}

DetachedWork::DetachedWork(DetachedWork&& other) noexcept : counted_(other.counted_) {
  other.counted_ = false;
}

int detached_work_running() {
  return g_detached_work.load();
}

Status start_detached_thread(std::string name, std::function<void()> body) {
  // Counted before the thread exists: there is no moment in which it runs uncounted.
  DetachedWork work;
  try {
    std::thread([work = std::move(work), name = std::move(name), body = std::move(body)]() mutable {
      // Declared first in the thread, so it is destroyed last, after the body.
      const DetachedWork held = std::move(work);
      // The body, and what it captured, are gone before the work stops counting.
      std::function<void()> run = std::move(body);
      if (!name.empty()) name_this_thread(name);
      const std::string who = name.empty() ? std::string("a thread") : "the thread " + name;
      try {
        run();
      } catch (const std::exception& e) {
        log_error(LOG_APP, "{} ended by an error: {}", who, e.what());
      } catch (...) {
        log_error(LOG_APP, "{} ended by an unknown error", who);
      }
      // Frees the body and its captures while the work is still counted.
      run = nullptr;
    }).detach();
  } catch (const std::system_error& e) {
    // If the thread cannot start, the lambda and its work are destroyed here and the count drops
    // back.
    return Error(e.what());
  }
  return Ok{};
}

}  // namespace tarnix
