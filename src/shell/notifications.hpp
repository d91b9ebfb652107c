#pragma once
// Notifications (a title and a body; a click brings Velmora's window to the front) and the modal yes/no
// question. Notifications go through the desktop's notification server as Velmora's own; when that is not
// possible, a `notify-send` child shows them. Every notification runs on a short-lived thread of its own.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarnix {

inline constexpr std::string_view LOG_NOTIFY = "tarnix_desktop::notify";

// The name the notification server shows for us, and the icon file written into the data folder.
inline constexpr std::string_view NOTIFY_APP_NAME = "Velmora";
inline constexpr std::string_view NOTIFY_ICON_FILE = "velmora-icon.png";
// How many shown notifications are remembered (so that a click on one still reaches us).
inline constexpr std::size_t RECENT_NOTIFICATIONS = 20;
// How long the notification server may take to take one, and the session bus to give a connection.
inline constexpr std::chrono::seconds NOTIFY_CALL_TIMEOUT{5};

// The fallback child: a fixed script; the title and the body reach it only through these variables, so no
// text of ours is ever parsed by the shell.
inline constexpr std::string_view NOTIFY_TITLE_VAR = "TARNIX_NOTIFY_TITLE";
inline constexpr std::string_view NOTIFY_BODY_VAR = "TARNIX_NOTIFY_BODY";
inline constexpr std::string_view NOTIFY_SEND_SCRIPT =
    "exec notify-send --app-name=Velmora -- \"$TARNIX_NOTIFY_TITLE\" \"$TARNIX_NOTIFY_BODY\"";

using ActivationCallback = std::function<void()>;

struct NotifyRequest {
  std::string title;
  std::string body;
};

// The newest `capacity` items, oldest first; shared by several threads.
template <class T>
class RecentList {
 public:
  explicit RecentList(std::size_t capacity) : capacity_(capacity) {}

  // Keeps `item` as the newest and releases the oldest beyond the capacity (outside the lock). When the
  // list cannot take it (its lock or its storage failed), the item is released at once and false returned:
  // the caller's work is done either way.
  bool keep(T item) noexcept {
    std::deque<T> released;
    try {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      while (items_.size() > capacity_) {
        released.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool contains(const T& item) const {
    std::lock_guard lock(mutex_);
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
};

// The body as the notification server's markup reads it: "<", ">", "&" and quotes as entities, so they show
// literally. The title is plain text for the server and is not escaped.
std::string escape_body_markup(std::string_view body);

// The fallback child's program, arguments and the variables it gets on top of the parent's environment.
struct ChildCommand {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};
ChildCommand notify_send_command(const NotifyRequest& request);

// The parent's environment ("NAME=value" entries) with `overrides` set: entries of the same names are
// replaced, the others kept in order.
std::vector<std::string> child_environment(const std::vector<std::string>& parent,
                                           const std::vector<std::pair<std::string, std::string>>& overrides);

// The error of a fallback child that ended with `exit_code`: "notify-send: " and its error output made valid
// UTF-8 and trimmed (or the exit code when it said nothing).
std::string notify_send_failure(std::string_view error_output, int exit_code);

// Keeps the activation callback (only the first one given), writes the icon file into the data folder and
// registers Velmora with the notification library. Called once on the main thread before any notification.
void register_notification_identity(ActivationCallback on_click,
                                    std::optional<std::filesystem::path> data_folder);

// Whether the registration succeeded (notifications are then shown as Velmora's own).
bool notification_identity_registered();

// Shows one notification on a thread of its own ("tarnix-notify"); never blocks.
void spawn_notification(std::string title, std::string body);

// Shows one notification: as Velmora's own when registered, else (or when that fails) through notify-send.
// A server that does not answer within NOTIFY_CALL_TIMEOUT has the request and may still show it, and a
// session bus that does not answer the connection within NOTIFY_CALL_TIMEOUT would hold notify-send too:
// no notify-send then. Blocks its thread until the server or the child has answered.
void show_notification(NotifyRequest request);

// Shows it through the notify-send child and waits for the child's end.
Status show_with_notify_send(const NotifyRequest& request);

// How many shown notifications are remembered now.
std::size_t recent_notification_count();

// Asks a yes/no question in a modal box on the GTK main loop and blocks the calling thread (never the main
// loop's) until the user answers: true for yes. An error when no box can be shown or no main loop runs.
Result<bool> ask_yes_no(std::string_view caption, std::string_view text, std::string_view yes_label,
                        std::string_view no_label);

}  // namespace tarnix
