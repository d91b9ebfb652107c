/*
 * Keeps the account list in AppOptions and the core's view of it in step. Accounts are built from
 * a server text, looked up by name or for a join, and appended. sync_accounts_to_state copies
 * names and the current account into CoreState. settings_for_save writes the core's choices back
 * into options before giving out the settings to save.
 */
#include "app/accounts.hpp"

#include "app/app_options.hpp"
#include "core/addresses.hpp"
#include "core/state.hpp"

namespace tarnix {

Result<Account> build_server_account(std::string_view server, std::optional<std::string_view> web,
                                     std::optional<std::string> project) {
  JoinName read = parse_join_name(server);
  // A failed read passes the reader's own sentence on as the error.
  if (auto* error = std::get_if<std::string>(&read)) return Error(std::move(*error));
  AccountAddress& address = std::get<AccountAddress>(read);
  return Account{
      .name = std::move(address.name),
      .server = std::move(address.server),
      .web = web ? web_url_from_address(*web) : std::move(address.web),
      .project = std::move(project),
  };
}

std::optional<std::size_t> find_account_by_name(const std::vector<Account>& accounts, std::string_view name) {
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_account_for_join(const std::vector<Account>& accounts,
                                                 const AccountAddress& address) {
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    // A match on either the name or the server is enough, so the first account matching either one
    // wins.
    if (accounts[i].name == address.name || accounts[i].server == address.server) return i;
  }
  return std::nullopt;
}

std::size_t add_account(std::vector<Account>& accounts, const AccountAddress& address) {
  accounts.push_back(
      Account{.name = address.name, .server = address.server, .web = address.web, .project = {}});
  return accounts.size() - 1;
}

void sync_accounts_to_state(CoreState& core, const AppOptions& options) {
  core.account_names.clear();
  for (const Account& account : options.accounts) core.account_names.push_back(account.name);
  const Account* current = options.current_account();
  // With no current account, the core keeps no account name and no web app.
  if (current == nullptr) {
    core.account.reset();
    core.app.reset();
    return;
  }
  core.account = current->name;
  std::optional<std::string_view> app_url;
  if (options.app_url) app_url = *options.app_url;
  // The command-line app address, when given, is passed through and can replace the one derived
  // from the server.
  core.app = web_url_for_server(current->server, app_url);
}

bool saves_settings(const AppOptions& options) {
  return !options.headless && !options.one_server && options.folders.has_value();
}

Config settings_for_save(AppOptions& options, const CoreState& core) {
  // The project is stored only when the current index points into the list, so a stale index
  // changes nothing.
  if (options.current && *options.current < options.accounts.size()) {
    options.accounts[*options.current].project = core.project_id;
  }
  Config& settings = options.settings;
  settings.accounts = options.accounts;
  const Account* current = options.current_account();
  settings.account = current != nullptr ? std::optional<std::string>(current->name) : std::nullopt;
  // The old single-server keys are cleared so the saved file describes accounts only.
  settings.server.reset();
  settings.web.reset();
  settings.project.reset();
  settings.lang = core.language;
  settings.screen = core.capture_screen;
  settings.auto_listen = core.auto_listen;
  settings.mic = core.microphone;
  return settings;
}

}  // namespace tarnix
