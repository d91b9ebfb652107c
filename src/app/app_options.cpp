/*
 * Turns the command line, the settings file and facts about the computer into the run's
 * AppOptions, with the checks and lookups that this needs. build_app_options checks `--listen` and
 * `--for` first, so a bad value fails the run before any settings are read. It then reads the
 * settings only when there are folders, builds the default server's account, picks the accounts
 * and the current one, and fills each choice in order: the command line, then the settings, then
 * the system. start_line formats the start-up line from the finished options.
 */
#include "app/app_options.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "app/accounts.hpp"
#include "app/identity.hpp"
#include "app/json_text.hpp"
#include "core/language.hpp"
#include "core/unicode_space.hpp"

namespace tarnix {
namespace {

constexpr std::string_view LISTEN_ERROR =
    "--listen takes a call app (zoom, teams, meet, webex, slack, discord, facetime, browser) or system";

}  // namespace

Result<std::string> checked_listen(std::string_view typed) {
  // Trimming and lowering happen before the lookup, so " Zoom " matches "zoom", and the normalized
  // text is what gets returned.
  const std::string target = ascii_lower(trim_unicode_space(typed));
  if (std::find(LISTEN_TARGETS.begin(), LISTEN_TARGETS.end(), target) == LISTEN_TARGETS.end()) {
    return Error(std::string(LISTEN_ERROR));
  }
  return target;
}

Result<std::uint64_t> checked_for_ms(std::uint64_t seconds) {
  if (seconds == 0) return Error("--for takes a number of seconds above zero");
  // Saturates instead of wrapping: 18446744073709551 seconds gives 18446744073709551000 ms, and
  // any larger count gives UINT64_MAX; 5 gives 5000.
  if (seconds > UINT64_MAX / 1000) return UINT64_MAX;
  return seconds * 1000;
}

std::string device_name_from_host(std::optional<std::string_view> host) {
  if (!host) return std::string(FALLBACK_DEVICE_NAME);
  const std::string name = to_valid_utf8(*host);
  std::string_view rest = name;
  // The suffix is cut before trimming, so "mac.local" becomes "mac", but "mac.local " keeps its
  // suffix and ends as "mac.local".
  if (rest.ends_with(".local")) rest.remove_suffix(6);
  rest = trim_unicode_space(rest);
  if (rest.empty()) return std::string(FALLBACK_DEVICE_NAME);
  return std::string(rest);
}

std::string device_name_of_this_computer() {
  // gethostname is given one byte less than the zero-filled buffer, so the last byte stays '\0'
  // even when the name is truncated.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return device_name_from_host(std::nullopt);
  return device_name_from_host(std::string_view(buffer));
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> preferred_ui_locale(EnvironmentLookup lookup) {
  std::optional<std::string> found;
  if (auto language = lookup("LANGUAGE")) {
    // Only the entry before the first ':' counts, so "pt_BR:en" gives "pt_BR". An empty first
    // entry lets the other variables decide.
    std::string first = language->substr(0, language->find(':'));
    if (!first.empty()) found = std::move(first);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (found) break;
    if (auto value = lookup(name); value && !value->empty()) found = std::move(*value);
  }
  // The modifier is cut from whichever variable won, so "de_DE@euro" gives "de_DE".
  if (found) found = found->substr(0, found->find('@'));
  return found;
}

Result<AppOptions> build_app_options(const Args& args, std::optional<AppFolders> folders,
                                     const SystemFacts& system, const SettingsReader& read_settings) {
  AppOptions options;
  if (args.listen) {
    Result<std::string> listen = checked_listen(*args.listen);
    if (!listen) return listen.error();
    options.listen = std::move(listen).value();
  }
  if (args.for_secs) {
    Result<std::uint64_t> for_ms = checked_for_ms(*args.for_secs);
    if (!for_ms) return for_ms.error();
    options.for_ms = *for_ms;
  }
  Config settings = folders ? read_settings(settings_file_path(*folders)) : Config{};

  // The default account is built even when other accounts are used, so a malformed server or web
  // address in the settings fails the run.
  Result<Account> default_account =
      build_server_account(settings.server.value_or(std::string(DEFAULT_SERVER_ADDRESS)),
                           settings.web.value_or(std::string(DEFAULT_WEB_ADDRESS)), settings.project);
  if (!default_account) return default_account.error();
  options.default_account = std::move(default_account).value();

  // The three cases are these. `--server` replaces the saved accounts with one account and sets
  // one_server. A headless run with no saved accounts uses the default account. Otherwise the
  // saved accounts are used, with the named one current.
  if (args.server) {
    std::optional<std::string_view> web;
    if (args.web) web = *args.web;
    Result<Account> account = build_server_account(*args.server, web, std::nullopt);
    if (!account) return account.error();
    options.accounts = {std::move(account).value()};
    options.current = 0;
    options.one_server = true;
  } else if (args.headless && settings.accounts.empty()) {
    options.accounts = {*options.default_account};
    options.current = 0;
  } else {
    options.accounts = settings.accounts;
    if (settings.account) options.current = find_account_by_name(options.accounts, *settings.account);
    // With current still unset, the first account becomes current. With no accounts, current stays
    // empty and current_account() returns null.
    if (!options.current && !options.accounts.empty()) options.current = 0;
  }

  options.headless = args.headless;
  options.pair = args.pair;
  // A headless run ends by itself only when it has an end to reach: pairing, or a `--for` time.
  options.quit_when_done = args.headless && (args.pair || args.for_secs.has_value());
  options.show_window_at_start = !args.background && !args.headless;
  options.project = args.project;
  options.app_url = args.app_url;
  // The language comes from `--lang`, then the settings, then the system locale, in that order.
  if (args.lang) {
    options.lang = *args.lang;
  } else if (settings.lang) {
    options.lang = *settings.lang;
  } else {
    std::optional<std::string_view> locale;
    if (system.locale) locale = *system.locale;
    options.lang = language_from_locale(locale);
  }
  // `--no-screen` overrides the settings, and a screen setting that is absent counts as true.
  options.screen = !args.no_screen && settings.screen.value_or(true);
  options.auto_listen = settings.auto_listen.value_or(false);
  options.mic = settings.mic;
  options.device_name = system.device_name;
  options.os = std::string(APP_OS);
  options.version = std::string(APP_VERSION);
  options.settings = std::move(settings);
  options.folders = std::move(folders);
  return options;
}

std::string start_line(const AppOptions& options) {
  const Account* current = options.current_account();
  return fmt::format("{} {} on {}, account {}", APP_NAME, APP_VERSION, options.os,
                     current != nullptr ? current->server : std::string("none yet"));
}

}  // namespace tarnix
