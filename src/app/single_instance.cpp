#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "app/folders.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "core/menu_id.hpp"
#include "core/outside_text.hpp"

namespace tarnix {
namespace {

using MonotonicClock = std::chrono::steady_clock;

// A request is one short line; anything longer is not ours.
constexpr std::size_t REQUEST_MAX_BYTES = 64;
// How long a connection may take to say its line before it is closed.
constexpr auto REQUEST_PATIENCE = std::chrono::seconds(1);
// Connections that have not said their line yet; beyond this the oldest is closed.
constexpr std::size_t PENDING_MAX = 16;
constexpr int LISTEN_BACKLOG = 16;
// The first copy holds the lock a moment before its socket listens; a copy started in that moment tries
// again for this long before it gives up telling it.
constexpr auto CLAIM_PATIENCE = std::chrono::seconds(2);
constexpr auto CLAIM_RETRY_PAUSE = std::chrono::milliseconds(20);

Error system_error(int error, std::string what) {
  return Error(system_error_text(error)).context(std::move(what));
}

// Opens the folder where the copies meet, made owner-only when missing. A symbolic link, something that
// is not a folder or a folder of another user is refused. Our own folder that others can reach is closed
// to them: the token file shares this folder and closes it the same way, and nothing in it is trusted
// before its owner is checked.
Result<UniqueFd> open_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return system_error(errno, fmt::format("cannot make {}", folder.string()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return system_error(errno, fmt::format("cannot read {}", folder.string()));
  if (S_ISLNK(st.st_mode)) return Error(fmt::format("{} is a symbolic link", folder.string()));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", folder.string()));
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno, fmt::format("cannot open {}", folder.string()));
  // Checked again on what was opened, in case the name was swapped after the first look.
  if (::fstat(fd.get(), &st) != 0) return system_error(errno, fmt::format("cannot read {}", folder.string()));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) return Error(fmt::format("{} belongs to another user", folder.string()));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return system_error(errno, fmt::format("cannot close {} to others", folder.string()));
  }
  return fd;
}

Result<UniqueFd> open_lock_file(int folder_fd, const std::filesystem::path& path) {
  const std::string name(INSTANCE_LOCK_NAME);
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return system_error(errno, fmt::format("cannot open {}", path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno, fmt::format("cannot read {}", path.string()));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error(fmt::format("{} is not this user's own file", path.string()));
  }
  return fd;
}

// The socket's address. A path too long for a socket address is reached through the open folder instead.
Result<sockaddr_un> socket_address(int folder_fd, const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    text = fmt::format("/proc/self/fd/{}/{}", folder_fd, INSTANCE_SOCKET_NAME);
  }
  if (text.size() >= sizeof(address.sun_path)) {
    return Error(fmt::format("the path {} is too long for a socket", path.string()));
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// Makes the listening socket afresh: a socket file left by a copy that ended is removed first (the caller
// holds the lock, so no running copy listens on it).
Result<UniqueFd> listen_on(int folder_fd, const std::filesystem::path& path) {
  Result<sockaddr_un> address = socket_address(folder_fd, path);
  if (!address) return address.error();
  const std::string name(INSTANCE_SOCKET_NAME);
  if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return system_error(errno, fmt::format("cannot remove the old {}", path.string()));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return system_error(errno, "cannot make a socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    return system_error(errno, fmt::format("cannot listen on {}", path.string()));
  }
  if (::fchmodat(folder_fd, name.c_str(), 0600, 0) != 0) {
    return system_error(errno, fmt::format("cannot close {} to others", path.string()));
  }
  if (::listen(fd.get(), LISTEN_BACKLOG) != 0) {
    return system_error(errno, fmt::format("cannot listen on {}", path.string()));
  }
  return fd;
}

// The user id of the other end of a connected Unix socket.
Result<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return system_error(errno, "cannot learn who is at the other end");
  }
  return credentials.uid;
}

// Connects and writes the request's line. `connect_error` receives the errno of a failed connect (0
// otherwise), so that a claim can tell "nobody listens yet" from other failures.
Status send_request(int folder_fd, const std::filesystem::path& path, InstanceRequest request,
                    int* connect_error = nullptr) {
  if (connect_error != nullptr) *connect_error = 0;
  Result<sockaddr_un> address = socket_address(folder_fd, path);
  if (!address) return address.error();
  // Not blocking: a running copy that no longer takes connections fills its queue, and a start must not
  // hang on it.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return system_error(errno, "cannot make a socket");
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    if (connect_error != nullptr) *connect_error = error;
    return system_error(error, fmt::format("cannot connect to {}", path.string()));
  }
  Result<uid_t> uid = peer_uid(fd.get());
  if (!uid) return uid.error();
  if (*uid != ::geteuid()) return Error(fmt::format("{} is held by another user", path.string()));
  const std::string line = fmt::format("{}\n", instance_request_text(request));
  ssize_t written;
  do {
    written = ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return system_error(errno, fmt::format("cannot write to {}", path.string()));
  if (static_cast<std::size_t>(written) != line.size()) {
    return Error(fmt::format("cannot write to {}: the request was cut short", path.string()));
  }
  return Ok{};
}

void post_menu(Sender<CoreEvent>& sender, MenuId id) {
  // A closed app-event queue drops the event; waiting goes on.
  sender.send(CoreEvent{CoreEvent::MenuClicked{std::move(id)}});
}

// Guards of first copies, kept until the process ends whatever becomes of their waiting thread.
void keep_for_process_life(std::shared_ptr<InstanceGuard> guard) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<InstanceGuard>>* kept = new std::vector<std::shared_ptr<InstanceGuard>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(guard));
}

// One connection that has not said its line yet.
struct Pending {
  UniqueFd fd;
  MonotonicClock::time_point deadline;
  std::string text;
};

enum class ReadOutcome { More, Done };

void handle_line(std::string_view line, Sender<CoreEvent>& open_sender, Sender<CoreEvent>& quit_sender) {
  if (line == instance_request_text(InstanceRequest::Open)) {
    log_info(LOG_INSTANCE, "Velmora was opened again: showing its window");
    post_menu(open_sender, MenuId{MenuId::Open{}});
  } else if (line == instance_request_text(InstanceRequest::Quit)) {
    log_info(LOG_INSTANCE, "the installer asked Velmora to quit");
    post_menu(quit_sender, MenuId{MenuId::Quit{}});
  } else {
    log_debug(LOG_INSTANCE, "an unknown request was ignored: {}", quote_outside_literal(line));
  }
}

// Reads what the connection has; a full line (or the end of the stream) is handled and ends it.
ReadOutcome read_request(Pending& pending, Sender<CoreEvent>& open_sender, Sender<CoreEvent>& quit_sender) {
  char buffer[REQUEST_MAX_BYTES + 1];
  for (;;) {
    const ssize_t got = ::recv(pending.fd.get(), buffer, sizeof(buffer), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::More;
      log_debug(LOG_INSTANCE, "a request could not be read: {}", system_error_text(errno));
      return ReadOutcome::Done;
    }
    if (got == 0) {
      if (!pending.text.empty()) handle_line(pending.text, open_sender, quit_sender);
      return ReadOutcome::Done;
    }
    pending.text.append(buffer, static_cast<std::size_t>(got));
    if (const std::size_t end = pending.text.find('\n'); end != std::string::npos) {
      handle_line(std::string_view(pending.text).substr(0, end), open_sender, quit_sender);
      return ReadOutcome::Done;
    }
    if (pending.text.size() > REQUEST_MAX_BYTES) {
      log_debug(LOG_INSTANCE, "a request longer than {} bytes was ignored", REQUEST_MAX_BYTES);
      return ReadOutcome::Done;
    }
  }
}

int poll_timeout_ms(const std::vector<Pending>& pending) {
  if (pending.empty()) return -1;
  MonotonicClock::time_point earliest = pending.front().deadline;
  for (const Pending& p : pending) earliest = std::min(earliest, p.deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - MonotonicClock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

InstanceGuard::InstanceGuard(int lock_fd, int listening_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listening_fd_(listening_fd), socket_path_(std::move(socket_path)) {}

InstanceGuard::~InstanceGuard() {
  // The socket file goes while the lock is still held, so it never removes the socket of a later copy.
  ::unlink(socket_path_.c_str());
  if (listening_fd_ >= 0) ::close(listening_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string_view instance_request_text(InstanceRequest request) {
  switch (request) {
    case InstanceRequest::Open:
      return "open";
    case InstanceRequest::Quit:
      return "quit";
  }
  return "open";
}

Status prepare_private_temporary_folder() {
  const std::filesystem::path folder = private_temporary_folder();
  Result<UniqueFd> opened = open_private_folder(folder);
  if (!opened) {
    return std::move(opened).take_error().context(fmt::format(
        "Velmora's private folder {} cannot be used (remove it, or set XDG_RUNTIME_DIR to a folder "
        "of your own)",
        folder.string()));
  }
  return Ok{};
}

InstanceOutcome claim_single_instance() {
  return claim_single_instance_in(private_temporary_folder());
}

InstanceOutcome claim_single_instance_in(const std::filesystem::path& folder) {
  const auto cannot_tell = [](const Error& error) {
    log_warn(LOG_INSTANCE, "could not tell whether Velmora already runs: {}", error);
    return InstanceOutcome{InstanceOutcome::Unguarded{}};
  };
  Result<UniqueFd> folder_fd = open_private_folder(folder);
  if (!folder_fd) return cannot_tell(folder_fd.error());
  const std::filesystem::path lock_path = folder / INSTANCE_LOCK_NAME;
  const std::filesystem::path socket_path = folder / INSTANCE_SOCKET_NAME;
  Result<UniqueFd> lock = open_lock_file(folder_fd->get(), lock_path);
  if (!lock) return cannot_tell(lock.error());

  const MonotonicClock::time_point give_up = MonotonicClock::now() + CLAIM_PATIENCE;
  for (;;) {
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
      Result<UniqueFd> listening = listen_on(folder_fd->get(), socket_path);
      if (!listening) return cannot_tell(listening.error());  // the lock goes with its file
      return InstanceOutcome{InstanceOutcome::First{
          std::make_shared<InstanceGuard>(lock->release(), listening->release(), socket_path)}};
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return cannot_tell(system_error(errno, fmt::format("cannot lock {}", lock_path.string())));

    int connect_error = 0;
    Status told = send_request(folder_fd->get(), socket_path, InstanceRequest::Open, &connect_error);
    if (told) return InstanceOutcome{InstanceOutcome::AlreadyRunning{}};
    // Nobody listens yet: the other copy is between its lock and its socket, or is ending.
    const bool not_listening_yet = connect_error == ENOENT || connect_error == ECONNREFUSED;
    if (!not_listening_yet || MonotonicClock::now() >= give_up) {
      log_warn(LOG_INSTANCE, "Velmora already runs, but could not be told to show its window: {}",
               told.error());
      return InstanceOutcome{InstanceOutcome::Unguarded{}};
    }
    std::this_thread::sleep_for(CLAIM_RETRY_PAUSE);
  }
}

Status send_instance_request(InstanceRequest request) {
  return send_instance_request_in(private_temporary_folder(), request);
}

Status send_instance_request_in(const std::filesystem::path& folder, InstanceRequest request) {
  UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() < 0) return system_error(errno, fmt::format("cannot open {}", folder.string()));
  return send_request(folder_fd.get(), folder / INSTANCE_SOCKET_NAME, request);
}

void spawn_instance_waiter(InstanceOutcome outcome, Sender<CoreEvent> open_sender,
                           Sender<CoreEvent> quit_sender) {
  auto* first = std::get_if<InstanceOutcome::First>(&outcome.kind);
  if (first == nullptr || !first->guard) return;
  std::shared_ptr<InstanceGuard> guard = first->guard;
  keep_for_process_life(guard);
  try {
    std::thread([guard, open = std::move(open_sender), quit = std::move(quit_sender)]() mutable {
      name_this_thread("instance");
      try {
        wait_for_instance_signals(*guard, std::move(open), std::move(quit));
      } catch (const std::exception& e) {
        log_warn(LOG_INSTANCE, "stopped waiting for Velmora to be opened again ({})", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log_warn(LOG_INSTANCE, "Velmora opened again will not show this window: {}",
             system_error_text(e.code().value()));
  }
}

void wait_for_instance_signals(const InstanceGuard& guard, Sender<CoreEvent> open_sender,
                               Sender<CoreEvent> quit_sender) {
  const auto stopped = [](std::string_view why) {
    log_warn(LOG_INSTANCE, "stopped waiting for Velmora to be opened again ({})", why);
  };
  const int listening = guard.listening_socket();
  std::vector<Pending> pending;
  std::vector<pollfd> watched;
  for (;;) {
    watched.clear();
    watched.push_back(pollfd{listening, POLLIN, 0});
    for (const Pending& p : pending) watched.push_back(pollfd{p.fd.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), poll_timeout_ms(pending)) < 0) {
      if (errno == EINTR) continue;
      return stopped(system_error_text(errno));
    }

    // The connections first: each is read, or closed when it said nothing in time.
    const MonotonicClock::time_point now = MonotonicClock::now();
    std::vector<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (watched[i + 1].revents != 0) {
        if (read_request(p, open_sender, quit_sender) == ReadOutcome::Done) continue;
      }
      if (now >= p.deadline) {
        log_debug(LOG_INSTANCE, "a connection that said nothing in time was closed");
        continue;
      }
      still.push_back(std::move(p));
    }
    pending = std::move(still);

    const short listen_events = watched[0].revents;
    if ((listen_events & POLLNVAL) != 0) return stopped(system_error_text(EBADF));
    if ((listen_events & (POLLERR | POLLHUP)) != 0) return stopped("the socket was shut down");
    if ((listen_events & POLLIN) == 0) continue;
    for (;;) {
      UniqueFd client(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // The caller went away before its connection was taken: nothing is wrong with waiting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return stopped(system_error_text(errno));
      }
      Result<uid_t> uid = peer_uid(client.get());
      if (!uid) {
        log_debug(LOG_INSTANCE, "a connection was dropped: {}", uid.error());
        continue;
      }
      if (*uid != ::geteuid()) {
        log_debug(LOG_INSTANCE, "a connection of another user (uid {}) was dropped", *uid);
        continue;
      }
      if (pending.size() >= PENDING_MAX) {
        log_debug(LOG_INSTANCE, "too many connections wait to say something: the oldest was closed");
        pending.erase(pending.begin());
      }
      pending.push_back(Pending{std::move(client), MonotonicClock::now() + REQUEST_PATIENCE, {}});
    }
  }
}

}  // namespace tarnix
