// The portable rules of notifications: the fallback child's command and environment, and the short-lived
// notification threads.
#include "shell/notifications.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace tarnix {

ChildCommand notify_send_command(const NotifyRequest& request) {
  ChildCommand out;
  out.program = "/bin/sh";
  out.argv = {"sh", "-c", std::string(NOTIFY_SEND_SCRIPT)};
  out.env = {{std::string(NOTIFY_TITLE_VAR), request.title},
             {std::string(NOTIFY_BODY_VAR), escape_body_markup(request.body)}};
  return out;
}

std::vector<std::string> child_environment(
    const std::vector<std::string>& parent,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  out.reserve(parent.size() + overrides.size());
  for (const std::string& entry : parent) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

namespace {

// A notification thread owns its own handle once it has been handed over, and lets it go when its body
// ends (a thread leaving its own handle is detached), so nobody has to wait for it.
struct NotifyThreadSlot {
  std::mutex mutex;
  std::optional<NamedThread> handle;
  bool done = false;
};

}  // namespace

void spawn_notification(std::string title, std::string body) {
  auto slot = std::make_shared<NotifyThreadSlot>();
  auto started = NamedThread::start(
      "tarnix-notify",
      [slot, request = NotifyRequest{std::move(title), std::move(body)}](std::stop_token) mutable {
        show_notification(std::move(request));
        std::optional<NamedThread> own;
        {
          std::lock_guard lock(slot->mutex);
          slot->done = true;
          own = std::move(slot->handle);
        }
      });
  if (!started) {
    log_warn(LOG_NOTIFY, "could not show a notification: {}", started.error());
    return;
  }
  std::unique_lock lock(slot->mutex);
  if (slot->done) {
    // Already over: its end is waited for here, which is immediate.
    lock.unlock();
    started.value().join();
    return;
  }
  slot->handle = std::move(started).value();
}

}  // namespace tarnix
