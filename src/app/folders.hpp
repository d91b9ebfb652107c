#pragma once
// The program's two folders under the user's XDG base directories, and the paths built from them.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarnix {

struct AppFolders {
  std::filesystem::path config;  // settings and token files
  std::filesystem::path data;    // the log file and the data of the window
  bool operator==(const AppFolders&) const = default;
};

inline constexpr std::string_view NO_HOME_FOLDER = "there is no home folder to keep Velmora's settings in";

// What the folders are made of: the XDG variables and the home folder, each absent when unset or empty.
struct FolderInputs {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
};

// The folders from the process's environment; without `HOME` the account database's home folder counts.
// Nothing is created here.
Result<AppFolders> settings_folders();
Result<AppFolders> settings_folders_from(const FolderInputs& inputs);

std::filesystem::path settings_file_path(const AppFolders& folders);
std::filesystem::path log_file_path(const AppFolders& folders);

// Where the token file lives when the program has no folders: a folder of this user only, never a shared
// one: "tarnix" in `$XDG_RUNTIME_DIR` when it is set and absolute, else "tarnix-{uid}" in `$TMPDIR` (when
// absolute) or
// "/tmp". Not created here; the token file's writer creates it owner-only and checks that it is ours.
std::filesystem::path private_temporary_folder();

// The folder of "tokens.json": the configuration folder, else the private temporary folder.
std::filesystem::path token_folder(const std::optional<AppFolders>& folders);

}  // namespace tarnix
