#pragma once
// The account list: building an account from a server text, finding one, adding one, mirroring the list
// into the core, and the settings a background save writes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "base/error.hpp"
#include "core/account_address.hpp"

namespace tarnix {

struct AppOptions;
struct CoreState;

// An account from a server text (a team name, a web address or a server's address), an optional web text
// that overrides the web address read from it, and a project. The error is the reader's sentence.
Result<Account> build_server_account(std::string_view server, std::optional<std::string_view> web,
                                     std::optional<std::string> project);

// The first account with exactly this name (case and spaces count).
std::optional<std::size_t> find_account_by_name(const std::vector<Account>& accounts, std::string_view name);

// The first account with the address's name or its server: joining a server that is already an account
// goes to that account.
std::optional<std::size_t> find_account_for_join(const std::vector<Account>& accounts,
                                                 const AccountAddress& address);

// Appends the address as an account without a project and gives its index. A name that is already taken is
// appended all the same.
std::size_t add_account(std::vector<Account>& accounts, const AccountAddress& address);

// The core's mirror of the list: the names in order, the current name, and the web app of the current
// account (the `--app-url` override winning).
void sync_accounts_to_state(CoreState& core, const AppOptions& options);

// Whether this run writes config.json at all: never headless, never for a server given on the command
// line, never without folders.
bool saves_settings(const AppOptions& options);

// What a background save writes: the current account takes the core's project choice, and the kept
// settings become the accounts and the core's choices (the older "server", "web" and "project" keys are
// dropped). Updates `options` and gives the copy to write.
Config settings_for_save(AppOptions& options, const CoreState& core);

}  // namespace tarnix
