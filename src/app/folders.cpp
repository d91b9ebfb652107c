/*
 * Builds the program's config and data folders from the XDG base variables, falling back to the
 * home folder, and derives the settings, log and token paths from them. `settings_folders` gathers
 * the environment (with the account database's home folder when `HOME` is unset) and hands it to
 * `settings_folders_from`, which reads nothing but its inputs. The private temporary folder is
 * chosen per user from the runtime or temporary directory. Nothing here creates a folder.
 */
#include "app/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnix {
namespace {

// An unset variable and an empty one are treated alike.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_from_account_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it gives no hint, so 16384 bytes is the first try.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Each ERANGE doubles the buffer and retries; any other failure, or no entry for the uid, leaves
  // `found` null.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute(const std::optional<std::string>& text) {
  // A relative value such as "cfg" is ignored as if unset, so the home fallback applies.
  if (!text || text->empty() || text->front() != '/') return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

Result<AppFolders> settings_folders_from(const FolderInputs& inputs) {
  std::optional<std::filesystem::path> home;
  if (inputs.home && !inputs.home->empty()) home = std::filesystem::path(*inputs.home);
  std::optional<std::filesystem::path> config = absolute(inputs.xdg_config_home);
  std::optional<std::filesystem::path> data = absolute(inputs.xdg_data_home);
  // With HOME=/home/u and no XDG variables, config is /home/u/.config/tq5/Tarnix/config and data
  // is /home/u/.local/share/tq5/Tarnix/data.
  if (!config && home) config = *home / ".config";
  if (!data && home) data = *home / ".local" / "share";
  // Fails only when an XDG variable is missing or relative and there is also no home folder.
  if (!config || !data) return Error(std::string(NO_HOME_FOLDER));
  return AppFolders{
      .config = *config / "tq5" / "Tarnix" / "config",
      .data = *data / "tq5" / "Tarnix" / "data",
  };
}

Result<AppFolders> settings_folders() {
  FolderInputs inputs{
      .xdg_config_home = env_text("XDG_CONFIG_HOME"),
      .xdg_data_home = env_text("XDG_DATA_HOME"),
      .home = env_text("HOME"),
  };
  if (!inputs.home) inputs.home = home_from_account_database();
  return settings_folders_from(inputs);
}

std::filesystem::path settings_file_path(const AppFolders& folders) {
  return folders.config / "config.json";
}

std::filesystem::path log_file_path(const AppFolders& folders) {
  return folders.data / "tarnix-desktop.log";
}

std::filesystem::path private_temporary_folder() {
  if (auto runtime = absolute(env_text("XDG_RUNTIME_DIR"))) return *runtime / "tarnix";
  // With uid 1000 and no usable XDG_RUNTIME_DIR or TMPDIR this gives /tmp/tarnix-1000.
  const std::filesystem::path base = absolute(env_text("TMPDIR")).value_or("/tmp");
  return base / ("tarnix-" + std::to_string(getuid()));
}

std::filesystem::path token_folder(const std::optional<AppFolders>& folders) {
  return folders ? folders->config : private_temporary_folder();
}

}  // namespace tarnix
