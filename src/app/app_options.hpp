#pragma once
// What start-up hands to the app whole: the run's mode, its accounts, the settings as read and the choices,
// built from the command line, the settings file and the computer.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "app/folders.hpp"
#include "app/settings.hpp"
#include "base/error.hpp"

namespace tarnix {

inline constexpr std::array<std::string_view, 9> LISTEN_TARGETS = {
    "zoom", "meet", "teams", "webex", "slack", "system", "discord", "browser", "facetime"};
inline constexpr std::string_view FALLBACK_DEVICE_NAME = "Computer";

struct AppOptions {
  bool headless = false;
  bool one_server = false;  // a server given on the command line (or in TARNIX_SERVER)
  bool pair = false;
  bool quit_when_done = false;
  bool show_window_at_start = false;
  std::optional<std::string> listen;  // checked: trimmed, lower case, one of LISTEN_TARGETS
  std::optional<std::uint64_t> for_ms;
  std::optional<std::string> project;
  std::optional<std::string> app_url;
  std::vector<Account> accounts;
  std::optional<std::size_t> current;
  std::optional<Account> default_account;
  Config settings;
  std::optional<AppFolders> folders;
  std::string lang;
  std::optional<std::string> mic;
  bool screen = true;
  bool auto_listen = false;
  std::string device_name;
  std::string os;
  std::string version;

  const Account* current_account() const {
    return current && *current < accounts.size() ? &accounts[*current] : nullptr;
  }
  bool operator==(const AppOptions&) const = default;
};

// What start-up reads of the computer.
struct SystemFacts {
  std::optional<std::string> locale;  // the first preferred UI language, as the platform writes it
  std::string device_name;
};

// The `--listen` value trimmed and in ASCII lower case when it names a target; else the run fails.
Result<std::string> checked_listen(std::string_view typed);
// `--for` in milliseconds, saturating; 0 fails the run.
Result<std::uint64_t> checked_for_ms(std::uint64_t seconds);

// The device name from the host name: invalid UTF-8 replaced, a final ".local" (exactly so) cut off,
// trimmed; "Computer" when nothing is left or there is no host name.
std::string device_name_from_host(std::optional<std::string_view> host);
std::string device_name_of_this_computer();

// The first preferred UI language of the environment: the first entry of LANGUAGE, else LC_ALL,
// LC_MESSAGES, LANG, the first one set; an "@modifier" is dropped. A lookup is passed in for tests.
using EnvironmentLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> preferred_ui_locale(EnvironmentLookup lookup);
std::optional<std::string> process_environment(const char* name);

// The options of the run, in start-up's order: the `--listen` and `--for` checks; then the settings, read
// through `read_settings` only when there are folders (else the defaults); the default server's account;
// the accounts; the choices. Fails with the sentence start-up reports.
using SettingsReader = std::function<Config(const std::filesystem::path& path)>;
Result<AppOptions> build_app_options(const Args& args, std::optional<AppFolders> folders,
                                     const SystemFacts& system,
                                     const SettingsReader& read_settings = load_settings);

// The start-up information line: "tarnix-desktop 0.3.6 on linux, account {server|none yet}".
std::string start_line(const AppOptions& options);

}  // namespace tarnix
