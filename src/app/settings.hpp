#pragma once
// The settings file "config.json": the accounts and the user's choices, read once at start and written
// whole in the background.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnix {

struct Account {
  std::string name;    // as shown to the user; accounts are told apart by it
  std::string server;  // the WebSocket address
  std::string web;     // the web app's address
  std::optional<std::string> project;
  bool operator==(const Account&) const = default;
};

struct Config {
  std::vector<Account> accounts;
  std::optional<std::string> account;
  // "server", "web" and "project" describe the default server in older files: read, never written.
  std::optional<std::string> server;
  std::optional<std::string> web;
  std::optional<std::string> project;
  std::optional<std::string> lang;
  std::optional<bool> screen;
  std::optional<bool> auto_listen;
  std::optional<std::string> mic;
  bool operator==(const Config&) const = default;
};

// The settings as JSON text: two-space indentation, keys in their fixed order, absent values left out, no
// final line break.
std::string settings_text(const Config& config);

// What reading found wrong with a settings text: the reader's description, absent for a good text.
std::optional<std::string> parse_settings(std::string_view text, Config& out);

// Reads the settings file. Never fails: a missing file gives the defaults silently; an unreadable or
// invalid one gives the defaults with one warning, and is moved aside by the first save of the run so
// that nothing of it is lost.
Config load_settings(const std::filesystem::path& path);

// A rename that never replaces an existing target: 0, or -1 with errno set (EEXIST when the target is there).
using RenameNoReplace = int (*)(const char* from, const char* to);

// Moves a settings file that could not be used to the first free sibling "{stem}.broken", "{stem}-2.broken",
// and so on, never replacing an earlier one. `rename` is renameat2 with RENAME_NOREPLACE in the program;
// where the file system refuses that (EINVAL), a hard link and the removal of the old name stand in.
Status keep_settings_aside(const std::filesystem::path& path, RenameNoReplace rename);

// Writes the whole file (and first moves a file that `load_settings` could not use out of the way).
Status save_settings(const Config& config, const std::filesystem::path& path);

// The blocking work of one background save: `save_settings`, its failure logged.
void save_settings_job(const Config& config, const std::filesystem::path& path);

}  // namespace tarnix
