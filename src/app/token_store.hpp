#pragma once
// One token per server address, in the system keychain, with "tokens.json" beside the settings as the
// fallback when the keychain refuses. A token is a secret: nothing here writes one into a log line.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/credential_store.hpp"

namespace tarnix {

inline constexpr std::string_view TOKEN_SERVICE = "group.tq5.tarnix.desktop";

// The token store of one account. It holds no token: every operation asks the keychain and the file.
struct TokenStore {
  std::string address;  // the account's server address; empty without a current account
  std::filesystem::path token_file;
  std::shared_ptr<CredentialStore> credentials;
};

// A token store behind its lock, shared by the app and the token tasks started for it.
struct SharedTokenStore {
  explicit SharedTokenStore(TokenStore s) : store(std::move(s)) {}
  std::mutex mutex;
  TokenStore store;
};

// A store for the address with the token file in the folder and the system keychain.
std::shared_ptr<SharedTokenStore> make_token_store(std::string address, const std::filesystem::path& folder);

// The token file's entries, sorted by address; empty when the file is missing, unreadable, invalid, not
// this user's own or writable by others (a planted token would change who this computer is).
std::map<std::string, std::string> read_token_file(const std::filesystem::path& path);
// The token file's text: two-space indentation, sorted by address, no final line break.
std::string token_file_text(const std::map<std::string, std::string>& entries);

// What reading a token found. `unanswered` holds the keychain's text when it did not answer in time and the
// file had no token either: the token may well be kept in the keychain, only out of reach for now, which is
// not the same as no token.
struct TokenLookup {
  std::optional<std::string> token;
  std::optional<std::string> unanswered;
};

// The token kept for the address: the file's value (even empty), else a non-empty keychain secret. A file
// entry beside a keychain entry is left by a keep that fell back to the file, so it is the newer of the two.
TokenLookup look_up_token(const TokenStore& store, std::string_view address);
std::optional<std::string> read_token(const TokenStore& store, std::string_view address);
void keep_token(const TokenStore& store, std::string_view token);
void forget_token(const TokenStore& store, std::string_view address);

// Under the store's lock: the own address's token, else one kept under an earlier address of the same
// server, which is then kept under the own address too. A file token newer than the keychain's is kept
// again, so that it moves into the keychain when the keychain takes it.
TokenLookup look_up_token_with_migration(SharedTokenStore& shared);
std::optional<std::string> read_token_with_migration(SharedTokenStore& shared);
void keep_token_locked(SharedTokenStore& shared, std::string_view token);
// Forgets the own address and every earlier address of it.
void forget_token_locked(SharedTokenStore& shared);

}  // namespace tarnix
