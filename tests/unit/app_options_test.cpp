/*
 * Tests of start-up option building, which merges command-line Args, the settings file (through an
 * injected reader), system facts and folders into AppOptions, or fails with a message. The helpers
 * run it against fixed folders and system facts, with a reader that returns a given Config and
 * checks the path it is asked for. Later tests cover the device name, the UI language chosen from
 * environment variables through a fake lookup, account lookup and creation, copying accounts into
 * the core state, and what a save writes.
 */
#include "app/app_options.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/accounts.hpp"
#include "app/identity.hpp"
#include "core/addresses.hpp"
#include "core/language.hpp"
#include "core/state.hpp"

namespace tarnix {
namespace {

// Two saved accounts, one with a project and one without, so the tests can see projects kept per
// account.
const Account ACME{"acme", "wss://acme-api.velmora.example/desktop", "https://acme.velmora.example", "p-a"};
const Account BETA{"beta", "wss://beta-api.velmora.example/desktop", "https://beta.velmora.example", {}};

// This locale is what makes the default language pt-BR below.
const SystemFacts SYSTEM{.locale = "pt_BR.UTF-8", .device_name = "box"};

// The config folder comes first; the settings file is read from config.json inside it.
const AppFolders FOLDERS{"/home/u/.config/tq5/Tarnix/config", "/home/u/.local/share/tq5/Tarnix/data"};

// The settings file as start-up reads it, from memory.
SettingsReader reading(Config settings) {
  // Also fails the test if start-up asks for any path other than config.json in the config folder.
  return [settings = std::move(settings)](const std::filesystem::path& path) {
    EXPECT_EQ(path, "/home/u/.config/tq5/Tarnix/config/config.json");
    return settings;
  };
}

// On failure, prints the error and returns default options, so later expectations fail instead of
// the test crashing.
AppOptions built(const Args& args, Config settings = {}) {
  Result<AppOptions> options = build_app_options(args, FOLDERS, SYSTEM, reading(std::move(settings)));
  EXPECT_TRUE(options.ok()) << (options.ok() ? "" : options.error().to_string());
  return options.ok() ? std::move(options).value() : AppOptions{};
}

// Returns the error text, or an empty string after a failed expectation when building unexpectedly
// succeeds.
std::string failure(const Args& args, Config settings = {}) {
  Result<AppOptions> options = build_app_options(args, FOLDERS, SYSTEM, reading(std::move(settings)));
  EXPECT_FALSE(options.ok());
  return options.ok() ? "" : options.error().to_string();
}

// --listen is trimmed and lower-cased and must name one of the listed apps or system. --for
// becomes milliseconds, saturating rather than wrapping: UINT64_MAX / 1000 + 1 seconds times 1000
// overflows, so the result is UINT64_MAX.
TEST(AppOptions, ListenAndForChecks) {
  const std::string listen_error =
      "--listen takes a call app (zoom, teams, meet, webex, slack, discord, facetime, browser) or system";
  EXPECT_EQ(built(Args{.listen = " Zoom "}).listen, "zoom");
  EXPECT_EQ(built(Args{.listen = "SYSTEM"}).listen, "system");
  EXPECT_EQ(failure(Args{.listen = ""}), listen_error);
  EXPECT_EQ(failure(Args{.listen = "fax"}), listen_error);
  EXPECT_EQ(failure(Args{.for_secs = 0}), "--for takes a number of seconds above zero");
  EXPECT_EQ(failure(Args{.listen = "bogus", .for_secs = 0}), listen_error) << "--listen is checked first";
  EXPECT_EQ(built(Args{.for_secs = 1}).for_ms, 1000u);
  EXPECT_EQ(built(Args{.for_secs = UINT64_MAX}).for_ms, UINT64_MAX);
  EXPECT_EQ(built(Args{.for_secs = UINT64_MAX / 1000 + 1}).for_ms, UINT64_MAX);

  // A refused value ends the run before the settings are read.
  bool read = false;
  // Records whether the settings reader was called.
  const auto count = [&](const std::filesystem::path&) {
    read = true;
    return Config{};
  };
  EXPECT_FALSE(build_app_options(Args{.listen = "bogus"}, FOLDERS, SYSTEM, count).ok());
  EXPECT_FALSE(build_app_options(Args{.for_secs = 0}, FOLDERS, SYSTEM, count).ok());
  EXPECT_FALSE(read);
  // With valid arguments the reader does run, so the false above shows the checks come before
  // reading.
  EXPECT_TRUE(build_app_options(Args{}, FOLDERS, SYSTEM, count).ok());
  EXPECT_TRUE(read);
}

// With no folders the reader must never be called; the folders stay unset and the settings stay
// default.
TEST(AppOptions, WithoutFoldersNothingIsRead) {
  const auto refuse = [](const std::filesystem::path&) -> Config {
    ADD_FAILURE() << "read without folders";
    return {};
  };
  Result<AppOptions> options = build_app_options(Args{}, std::nullopt, SYSTEM, refuse);
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->folders, std::nullopt);
  EXPECT_EQ(options->settings, Config{});
}

TEST(AppOptions, Accounts) {
  Config saved;
  saved.accounts = {ACME, BETA};
  saved.account = "beta";

  // A server on the command line: that account alone, without a project, and nothing saved.
  AppOptions one = built(Args{.server = "localhost:4317", .web = "localhost:5173"}, saved);
  // The account's name is the typed address with its port, and the --web address gets http because
  // its host is local.
  ASSERT_EQ(one.accounts.size(), 1u);
  EXPECT_EQ(one.accounts[0],
            (Account{"localhost:4317", "ws://localhost:4317/desktop", "http://localhost:5173", {}}));
  EXPECT_EQ(one.current, 0u);
  EXPECT_TRUE(one.one_server);
  EXPECT_EQ(built(Args{.server = "acme"}).accounts[0].web, "https://acme.velmora.example");
  EXPECT_EQ(failure(Args{.server = "a_b"}),
            "\u201ca_b\u201d is not the name of a Velmora: only letters, digits and dashes, as in "
            "acme.velmora.example.");

  // The saved accounts, the current one by its exact name.
  AppOptions desktop = built(Args{}, saved);
  EXPECT_EQ(desktop.accounts, saved.accounts);
  EXPECT_EQ(desktop.current, 1u);
  EXPECT_FALSE(desktop.one_server);
  // Names match case-sensitively, so Beta does not select beta.
  saved.account = "Beta";
  EXPECT_EQ(built(Args{}, saved).current, 0u) << "no exact match: the first";
  saved.account.reset();
  EXPECT_EQ(built(Args{}, saved).current, 0u);

  // No saved accounts: none on the desktop, the default server's headless.
  EXPECT_TRUE(built(Args{}).accounts.empty());
  EXPECT_EQ(built(Args{}).current, std::nullopt);
  // Headless with nothing saved gets one account on the default server so it has somewhere to
  // connect; saved accounts take its place when present.
  const AppOptions headless = built(Args{.headless = true});
  ASSERT_EQ(headless.accounts.size(), 1u);
  EXPECT_EQ(headless.accounts[0].server, DEFAULT_SERVER_URL);
  EXPECT_EQ(headless.current, 0u);
  EXPECT_EQ(built(Args{.headless = true}, saved).accounts, saved.accounts);
}

// default_account exists even when nothing is saved. An older file's top-level server and project
// build it instead: the server is parsed like typed text, and the web address is not derived from
// that server. A bad server fails the whole build.
TEST(AppOptions, TheDefaultServersAccount) {
  const AppOptions plain = built(Args{});
  ASSERT_TRUE(plain.default_account.has_value());
  EXPECT_EQ(plain.default_account->server, DEFAULT_SERVER_URL)
      << "its token is found under the core's address";
  EXPECT_EQ(plain.default_account->web, web_url_from_address(DEFAULT_WEB_ADDRESS));
  EXPECT_FALSE(migrate_default_server(plain.default_account->server).empty());

  Config older;
  older.server = "meet.corp.example.com";
  older.project = "p9";
  const AppOptions from_file = built(Args{}, older);
  EXPECT_EQ(from_file.default_account,
            (Account{"meet.corp.example.com", "wss://meet.corp.example.com/desktop",
                     "https://app.velmora.example", "p9"}));
  older.server = "bad_host.example.com";
  EXPECT_EQ(failure(Args{}, older), "\u201cbad_host.example.com\u201d is not the address of a Velmora.");
}

// Settings supply the choices when no flag is given and flags override them; without either, the
// language comes from the system locale, the screen is on, auto-listen is off and no mic is set.
TEST(AppOptions, Choices) {
  Config saved;
  saved.lang = "es";
  saved.screen = false;
  saved.auto_listen = true;
  saved.mic = "USB";

  const AppOptions from_settings = built(Args{}, saved);
  EXPECT_EQ(from_settings.lang, "es");
  EXPECT_FALSE(from_settings.screen);
  EXPECT_TRUE(from_settings.auto_listen);
  EXPECT_EQ(from_settings.mic, "USB");
  EXPECT_EQ(from_settings.settings, saved);

  EXPECT_EQ(built(Args{.lang = "fr-FR"}, saved).lang, "fr-FR") << "--lang as typed";
  const AppOptions defaults = built(Args{});
  EXPECT_EQ(defaults.lang, "pt-BR");
  EXPECT_TRUE(defaults.screen);
  EXPECT_FALSE(defaults.auto_listen);
  EXPECT_EQ(defaults.mic, std::nullopt);
  EXPECT_FALSE(built(Args{.no_screen = true}).screen);

  // quit_when_done needs headless together with --pair or --for; either one alone keeps running.
  EXPECT_TRUE(built(Args{.headless = true, .pair = true}).quit_when_done);
  EXPECT_TRUE(built(Args{.headless = true, .for_secs = 5}).quit_when_done);
  EXPECT_FALSE(built(Args{.headless = true}).quit_when_done);
  EXPECT_FALSE(built(Args{.pair = true}).quit_when_done);
  // The window shows at start unless --background or --headless is given.
  EXPECT_TRUE(defaults.show_window_at_start);
  EXPECT_FALSE(built(Args{.background = true}).show_window_at_start);
  EXPECT_FALSE(built(Args{.headless = true}).show_window_at_start);

  EXPECT_EQ(defaults.os, "linux");
  EXPECT_EQ(defaults.version, "0.3.6");
  EXPECT_EQ(defaults.device_name, "box");
  EXPECT_EQ(built(Args{.project = "p"}).project, "p");
  EXPECT_EQ(built(Args{.app_url = "http://x"}).app_url, "http://x");
}

// Names the current account's server URL, or none yet when there is no current account.
TEST(AppOptions, StartLine) {
  EXPECT_EQ(start_line(built(Args{})), "tarnix-desktop 0.3.6 on linux, account none yet");
  EXPECT_EQ(start_line(built(Args{.server = "acme"})),
            "tarnix-desktop 0.3.6 on linux, account wss://acme-api.velmora.example/desktop");
}

// A trailing lower-case .local is removed while other domains are kept, and whitespace is trimmed;
// an empty or missing host gives Computer, and an invalid byte becomes the replacement character.
TEST(StartUp, DeviceName) {
  const std::map<std::string, std::string> cases = {
      {"box.local", "box"},       {".local", "Computer"},
      {"BOX.LOCAL", "BOX.LOCAL"}, {"  x  ", "x"},
      {"", "Computer"},           {"host.example.org", "host.example.org"},
      {"a\xff", "a\xEF\xBF\xBD"}};
  for (const auto& [host, name] : cases) EXPECT_EQ(device_name_from_host(host), name) << host;
  EXPECT_EQ(device_name_from_host(std::nullopt), "Computer");
  EXPECT_FALSE(device_name_of_this_computer().empty());
}

// A global read by fake_env, which captures nothing; each case replaces it before the lookup.
std::map<std::string, std::string> g_env;
std::optional<std::string> fake_env(const char* name) {
  const auto found = g_env.find(name);
  if (found == g_env.end()) return std::nullopt;
  return found->second;
}

// A non-empty LANGUAGE is preferred to LC_MESSAGES and LANG, and only its first entry before the
// colon is taken. Empty variables are skipped, an @ modifier is dropped and an encoding kept.
// Unsupported or C locales give en: fr_FR gives en, while es_AR.UTF-8 gives es-AR.
TEST(StartUp, PreferredLanguage) {
  const struct {
    std::map<std::string, std::string> env;
    std::optional<std::string> locale;
    std::string lang;
  } cases[] = {
      {{{"LANG", "pt_BR.UTF-8"}}, "pt_BR.UTF-8", "pt-BR"},
      {{{"LANG", "fr_FR"}}, "fr_FR", "en"},
      {{{"LC_ALL", "es_ES@euro"}}, "es_ES", "es-ES"},
      {{{"LANG", "C"}}, "C", "en"},
      {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "es_ES"}}, "pt_BR", "pt-BR"},
      {{{"LANGUAGE", ""}, {"LC_MESSAGES", "es_AR.UTF-8"}, {"LANG", "en_US"}}, "es_AR.UTF-8", "es-AR"},
      {{{"LC_ALL", ""}, {"LANG", "es"}}, "es", "es"},
      {{}, std::nullopt, "en"},
  };
  for (const auto& c : cases) {
    g_env = c.env;
    const auto locale = preferred_ui_locale(fake_env);
    EXPECT_EQ(locale, c.locale);
    // The owned optional string is turned into an optional view by hand for language_from_locale.
    std::optional<std::string_view> view;
    if (locale) view = *locale;
    EXPECT_EQ(language_from_locale(view), c.lang) << c.locale.value_or("none");
  }
}

// A given web address gets https by default, http for a local host, and keeps an explicit scheme;
// the server text is parsed as a typed name, and its error is passed through.
TEST(Accounts, BuildServerAccount) {
  EXPECT_EQ(build_server_account("acme", std::nullopt, "p").value(),
            (Account{"acme", "wss://acme-api.velmora.example/desktop", "https://acme.velmora.example", "p"}));
  EXPECT_EQ(build_server_account("acme", "web.example.org", std::nullopt).value().web,
            "https://web.example.org");
  EXPECT_EQ(build_server_account("acme", "localhost:5173", std::nullopt).value().web,
            "http://localhost:5173");
  EXPECT_EQ(build_server_account("acme", "http://x.example.org", std::nullopt).value().web,
            "http://x.example.org");
  EXPECT_EQ(build_server_account("", std::nullopt, "p").error().to_string(),
            "Type the name of your Velmora, as in its address: acme for acme.velmora.example.");
}

// find_account_by_name is exact and returns the first match. find_account_for_join matches either
// an equal server URL or an equal name. add_account appends even when the name already exists and
// returns the new index.
TEST(Accounts, LookupAndAdd) {
  std::vector<Account> accounts = {ACME, BETA, Account{"acme", "wss://other/desktop", "https://other", {}}};
  EXPECT_EQ(find_account_by_name(accounts, "acme"), 0u) << "the first of two";
  EXPECT_EQ(find_account_by_name(accounts, "Acme"), std::nullopt);
  EXPECT_EQ(find_account_by_name(accounts, "beta "), std::nullopt);
  EXPECT_EQ(find_account_for_join(accounts, AccountAddress{"x", BETA.server, "w"}), 1u) << "an equal server";
  EXPECT_EQ(find_account_for_join(accounts, AccountAddress{"beta", "wss://else/desktop", "w"}), 1u);
  EXPECT_EQ(find_account_for_join(accounts, AccountAddress{"new", "wss://new/desktop", "w"}), std::nullopt);
  EXPECT_EQ(add_account(accounts, AccountAddress{"beta", "wss://b2/desktop", "https://b2"}), 3u);
  EXPECT_EQ(accounts[3], (Account{"beta", "wss://b2/desktop", "https://b2", {}}));
}

// core.app is derived from the current account's server URL, not its web field, unless app_url is
// set; either way it ends in a slash. Clearing the current account clears both account and app.
TEST(Accounts, SyncToTheCore) {
  AppOptions options;
  options.accounts = {ACME, BETA};
  options.current = 1;
  CoreState core;
  sync_accounts_to_state(core, options);
  EXPECT_EQ(core.account_names, (std::vector<std::string>{"acme", "beta"}));
  EXPECT_EQ(core.account, "beta");
  EXPECT_EQ(core.app, "https://beta-api.velmora.example/");
  options.app_url = "http://localhost:5173";
  sync_accounts_to_state(core, options);
  EXPECT_EQ(core.app, "http://localhost:5173/");
  options.current.reset();
  sync_accounts_to_state(core, options);
  EXPECT_EQ(core.account, std::nullopt);
  EXPECT_EQ(core.app, std::nullopt);
}

// settings_for_save copies the core's choices into the file and stores the result back in
// options.settings. The top-level server, web and project of older files are dropped, and the
// current account's project follows core.project_id, which is cleared here.
TEST(Accounts, WhatASaveWrites) {
  AppOptions options;
  options.accounts = {ACME, BETA};
  options.current = 0;
  options.folders = AppFolders{"/c", "/d"};
  options.settings.server = "old";
  options.settings.web = "old";
  options.settings.project = "old";
  CoreState core;
  core.project_id.reset();
  core.language = "es";
  core.capture_screen = false;
  core.auto_listen = true;
  const Config saved = settings_for_save(options, core);
  EXPECT_EQ(saved.accounts[0].project, std::nullopt) << "the project is kept per account";
  EXPECT_EQ(saved.account, "acme");
  EXPECT_EQ(saved.server, std::nullopt);
  EXPECT_EQ(saved.web, std::nullopt);
  EXPECT_EQ(saved.project, std::nullopt);
  EXPECT_EQ(saved.lang, "es");
  EXPECT_EQ(saved.screen, false);
  EXPECT_EQ(saved.auto_listen, true);
  EXPECT_EQ(saved.mic, std::nullopt);
  EXPECT_EQ(options.settings, saved);
  // The written text no longer holds the old top-level server.
  EXPECT_EQ(settings_text(saved).find("\"server\": \"old\""), std::string::npos);

  // Saving happens only with folders and in neither headless nor one-server mode.
  EXPECT_TRUE(saves_settings(options));
  options.headless = true;
  EXPECT_FALSE(saves_settings(options));
  options.headless = false;
  options.one_server = true;
  EXPECT_FALSE(saves_settings(options));
  options.one_server = false;
  options.folders.reset();
  EXPECT_FALSE(saves_settings(options));
}

}  // namespace
}  // namespace tarnix
