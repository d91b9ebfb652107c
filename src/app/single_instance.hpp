#pragma once
// One running copy per user in desktop mode.
//
// The copies of this user meet in a folder that only this user can reach (`private_temporary_folder()`).
// Whether a copy is the first is decided by an exclusive lock on "instance.lock" there: the lock lives as
// long as the open file, so two copies started together cannot both win, and the kernel lets go of the lock
// of a copy that crashed. The first copy listens on the Unix socket "instance.sock" beside it; a later copy
// connects and writes one line, "open" (show the window), and ends. "quit" on the same socket asks the
// running copy to quit. The thread "instance" of the first copy turns the lines into menu commands.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/state.hpp"

namespace tarnix {

inline constexpr std::string_view LOG_INSTANCE = "tarnix_desktop::instance";

inline constexpr std::string_view INSTANCE_LOCK_NAME = "instance.lock";
inline constexpr std::string_view INSTANCE_SOCKET_NAME = "instance.sock";

// What the first copy keeps open for the life of the process: the held lock and the listening socket.
// Dropping it (only tests do) removes the socket file and lets go of the lock.
class InstanceGuard {
 public:
  InstanceGuard(int lock_fd, int listening_fd, std::filesystem::path socket_path);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  int listening_socket() const { return listening_fd_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  int lock_fd_;
  int listening_fd_;
  std::filesystem::path socket_path_;
};

// The result of the claim.
struct InstanceOutcome {
  // The guard could not be set up: this copy runs without it and without a waiting thread.
  struct Unguarded {};
  // This copy is the first; `guard` must stay open until the process ends.
  struct First {
    std::shared_ptr<InstanceGuard> guard;
  };
  // Another copy runs and was told to show its window: this copy ends.
  struct AlreadyRunning {};

  using Kind = std::variant<Unguarded, First, AlreadyRunning>;
  Kind kind;
};

// What one copy can ask the running one.
enum class InstanceRequest { Open, Quit };
std::string_view instance_request_text(InstanceRequest request);

// Makes `private_temporary_folder()` (where the copies meet and the tray keeps its pictures) owner-only when
// it is missing, and checks that it is a real folder of this user, closing it to others when it is ours.
// Its name can be predictable ("/tmp/tarnix-{uid}" without `XDG_RUNTIME_DIR`), so another user may have
// made it first: desktop mode calls this before anything else and refuses to run with the reason.
Status prepare_private_temporary_folder();

// Claims the guard in `private_temporary_folder()`; called once, before the event loop and the app thread.
InstanceOutcome claim_single_instance();
// The same in a given folder (made owner-only when missing).
InstanceOutcome claim_single_instance_in(const std::filesystem::path& folder);

// Tells the copy running for this user one request; fails when no copy listens or the listener is not
// this user's.
Status send_instance_request(InstanceRequest request);
Status send_instance_request_in(const std::filesystem::path& folder, InstanceRequest request);

// For `First`, starts the thread "instance" (nobody waits for it) and keeps the guard open for the life of
// the process; for the other outcomes it only drops the senders.
void spawn_instance_waiter(InstanceOutcome outcome, Sender<CoreEvent> open_sender,
                           Sender<CoreEvent> quit_sender);

// Body of the thread "instance": accepts this user's connections on the guard's socket and posts
// `MenuClicked` with `Open` through `open_sender` for "open" and with `Quit` through `quit_sender` for
// "quit". Returns when waiting fails.
void wait_for_instance_signals(const InstanceGuard& guard, Sender<CoreEvent> open_sender,
                               Sender<CoreEvent> quit_sender);

}  // namespace tarnix
