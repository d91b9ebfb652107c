/*
 * Writes a file so that readers see either its old contents or all of the new ones, and makes
 * owner-only folders on the way. `write_file_atomically` makes the folder with `create_folders`,
 * writes a ".tmp" sibling named by `sibling_path`, syncs it, renames it over the target and syncs
 * the folder. Failures carry the OS text from `system_error_text` and a context naming the path.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace tarnix {
namespace {

Error system_error(int error) {
  return Error(system_error_text(error));
}

}  // namespace

std::string system_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// `replace_extension` swaps only the last extension: "tokens.json" with ".tmp" gives "tokens.tmp".
std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view extension) {
  std::filesystem::path sibling = target;
  sibling.replace_extension(extension);
  return sibling;
}

// Walks the path from its root, making each missing piece with mode 0700: for "/a/b" it skips "/",
// then makes "/a" and "/a/b". An existing piece passes only when `stat`, which follows links,
// finds a folder, and it keeps its mode.
Status create_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& piece : folder) {
    partial /= piece;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error(error == EEXIST ? "it is not a folder" : system_error_text(error))
        .context(fmt::format("cannot create {}", folder.string()));
  }
  return Ok{};
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  if (folder.empty()) return Error("a file needs a folder");
  if (Status made = create_folders(folder); !made) return made;

  const std::filesystem::path sibling = sibling_path(target, ".tmp");
  // No link is followed and a FIFO planted in the sibling's place cannot make the open wait.
  const int fd =
      ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return system_error(errno).context(fmt::format("cannot write {}", sibling.string()));
  {
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return system_error(errno).context(fmt::format("cannot write {}", sibling.string()));
    if (!S_ISREG(st.st_mode)) {
      return Error("it is not a regular file").context(fmt::format("cannot write {}", sibling.string()));
    }
    // A sibling left by an earlier run keeps its old mode through O_TRUNC.
    if (::fchmod(fd, 0600) != 0) {
      return system_error(errno).context(fmt::format("cannot write {}", sibling.string()));
    }
    std::size_t written = 0;
    // Short writes and EINTR loop on; a zero-byte write fails rather than spinning forever.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(errno);
      if (n == 0) return Error("the disk took no bytes");
      written += static_cast<std::size_t>(n);
    }
    // Syncing before the rename means the target never names a file with bytes still unwritten
    // after a crash.
    if (::fsync(fd) != 0) return system_error(errno);
  }
  if (::rename(sibling.c_str(), target.c_str()) != 0) {
    return system_error(errno).context(fmt::format("cannot replace {}", target.string()));
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok{};
}

}  // namespace tarnix
