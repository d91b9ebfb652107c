#include "app/token_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "app/identity.hpp"
#include "app/json_text.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "core/addresses.hpp"
#include "core/json_reader.hpp"

namespace tarnix {
namespace {

// Every read-modify-write of a token file in this process, whatever store it goes through.
std::mutex g_token_file_mutex;

// Opens the token file's folder for its lock, making sure it is this user's own and closed to others.
// A folder that is missing is made (owner-only) only when `create` is set; else the result is -1 and no
// failure.
Result<int> open_private_folder(const std::filesystem::path& folder, bool create) {
  if (create) {
    if (Status made = create_folders(folder); !made) return made.error();
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (!create && error == ENOENT) return -1;
    return Error(system_error_text(error)).context(fmt::format("cannot open {}", folder.string()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error(fmt::format("{} belongs to another user", folder.string()));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    const int error = errno;
    ::close(fd);
    return Error(system_error_text(error)).context(fmt::format("cannot close {} to others", folder.string()));
  }
  return fd;
}

// Changes the token file under the locks of this process and of every other: `change` edits the entries
// and says whether anything changed. A missing folder means no file, so a removal then has nothing to do.
void change_token_file(const std::filesystem::path& file, bool adds,
                       const std::function<bool(std::map<std::string, std::string>&)>& change) {
  std::lock_guard process_lock(g_token_file_mutex);
  Result<int> opened = open_private_folder(file.parent_path(), adds);
  if (!opened) {
    log_warn(LOG_CONFIG, "cannot write {}: {}", file.string(), opened.error().message());
    return;
  }
  if (*opened < 0) return;
  UniqueFd folder(*opened);
  while (::flock(folder.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  std::map<std::string, std::string> entries = read_token_file(file);
  if (!change(entries)) return;
  if (entries.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      log_warn(LOG_CONFIG, "cannot write {}: {}", file.string(), system_error_text(errno));
    }
    return;
  }
  if (Status written = write_file_atomically(file, token_file_text(entries)); !written) {
    log_warn(LOG_CONFIG, "cannot write {}: {}", file.string(), written.error().message());
  }
}

bool remove_entry(std::map<std::string, std::string>& entries, const std::string& address) {
  return entries.erase(address) > 0;
}

}  // namespace

std::shared_ptr<SharedTokenStore> make_token_store(std::string address, const std::filesystem::path& folder) {
  return std::make_shared<SharedTokenStore>(TokenStore{
      .address = std::move(address),
      .token_file = folder / "tokens.json",
      .credentials = system_credential_store(),
  });
}

std::map<std::string, std::string> read_token_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> entries;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return entries;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return entries;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return entries;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  json::Document doc;
  json::Parser parser(text, doc);
  if (parser.parse_value_text()) return entries;
  const json::Value root = doc.root();
  if (root.kind() != json::Kind::Object) return entries;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const json::Value value = it.value();
    if (value.kind() != json::Kind::String) return {};
    entries.insert_or_assign(std::string(it.key()), std::string(value.text()));
  }
  return entries;
}

std::string token_file_text(const std::map<std::string, std::string>& entries) {
  std::string out = "{";
  bool first = true;
  for (const auto& [address, token] : entries) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_json_string(out, address);
    out += ": ";
    append_json_string(out, token);
  }
  out += first ? "}" : "\n}";
  return out;
}

namespace {

// What a lookup found, and whether the keychain holds another token than the file for the address. The
// file has an entry beside the keychain's only when a keep fell back to it (the keychain refused or did not
// answer in time while the older token stayed in it), so the file's is the newer and wins.
struct Found {
  TokenLookup lookup;
  bool keychain_behind = false;
};

Found look_up(const TokenStore& store, std::string_view address, bool ask_keychain) {
  Found found;
  std::optional<std::string> in_keychain;
  if (ask_keychain) {
    CredentialRead read = store.credentials->read(TOKEN_SERVICE, address);
    if (auto* secret = std::get_if<std::string>(&read); secret && !secret->empty()) {
      in_keychain = std::move(*secret);
    } else if (auto* failure = std::get_if<CredentialFailure>(&read)) {
      log_warn(LOG_CONFIG, "the system keychain could not be read ({}); trying the token file",
               failure->text);
      if (failure->unanswered) found.lookup.unanswered = failure->text;
    }
  }
  std::map<std::string, std::string> entries = read_token_file(store.token_file);
  const auto at = entries.find(std::string(address));
  if (at != entries.end()) {
    found.keychain_behind = in_keychain && *in_keychain != at->second;
    found.lookup.token = std::move(at->second);
    found.lookup.unanswered.reset();
  } else if (in_keychain) {
    found.lookup.token = std::move(in_keychain);
  }
  return found;
}

}  // namespace

TokenLookup look_up_token(const TokenStore& store, std::string_view address) {
  return look_up(store, address, true).lookup;
}

std::optional<std::string> read_token(const TokenStore& store, std::string_view address) {
  return look_up_token(store, address).token;
}

void keep_token(const TokenStore& store, std::string_view token) {
  const std::string address = store.address;
  if (auto failure = store.credentials->keep(TOKEN_SERVICE, address, token)) {
    log_warn(LOG_CONFIG,
             "the system keychain could not keep the token ({}); keeping it in a file only you can read",
             failure->text);
    change_token_file(store.token_file, true, [&](auto& entries) {
      auto [at, added] = entries.try_emplace(address, token);
      if (added) return true;
      if (at->second == token) return false;
      at->second = token;
      return true;
    });
    return;
  }
  change_token_file(store.token_file, false, [&](auto& entries) { return remove_entry(entries, address); });
}

void forget_token(const TokenStore& store, std::string_view address_view) {
  const std::string address(address_view);
  CredentialDelete deleted = store.credentials->forget(TOKEN_SERVICE, address);
  if (auto* failure = std::get_if<CredentialFailure>(&deleted)) {
    // Signing out must not leave a working token behind: an empty secret counts as none.
    if (!store.credentials->keep(TOKEN_SERVICE, address, "")) {
      log_warn(LOG_CONFIG,
               "the system keychain could not forget the token ({}); an empty token is kept in its place",
               failure->text);
    } else {
      log_warn(LOG_CONFIG, "the system keychain could not forget the token ({})", failure->text);
    }
  }
  change_token_file(store.token_file, false, [&](auto& entries) { return remove_entry(entries, address); });
}

TokenLookup look_up_token_with_migration(SharedTokenStore& shared) {
  std::lock_guard lock(shared.mutex);
  const TokenStore& store = shared.store;
  Found own = look_up(store, store.address, true);
  TokenLookup& found = own.lookup;
  if (found.token) {
    if (own.keychain_behind) {
      // Into the keychain, which answered just now; the file's entry goes only once the keychain kept it.
      log_info(LOG_CONFIG,
               "the token file holds a newer token for {} than the system keychain; moving it there",
               store.address);
      keep_token(store, *found.token);
    }
    return found;
  }
  for (const std::string& earlier : migrate_default_server(store.address)) {
    // A keychain that let its time limit run out once would only do it again for every earlier address.
    TokenLookup before = look_up(store, earlier, !found.unanswered).lookup;
    if (before.token) {
      log_info(LOG_CONFIG, "using the token kept for {}, the address {} had before", earlier, store.address);
      keep_token(store, *before.token);
      return TokenLookup{std::move(before.token), std::nullopt};
    }
    if (!found.unanswered) found.unanswered = std::move(before.unanswered);
  }
  return found;
}

std::optional<std::string> read_token_with_migration(SharedTokenStore& shared) {
  return look_up_token_with_migration(shared).token;
}

void keep_token_locked(SharedTokenStore& shared, std::string_view token) {
  std::lock_guard lock(shared.mutex);
  keep_token(shared.store, token);
}

void forget_token_locked(SharedTokenStore& shared) {
  std::lock_guard lock(shared.mutex);
  forget_token(shared.store, shared.store.address);
  for (const std::string& earlier : migrate_default_server(shared.store.address)) {
    forget_token(shared.store, earlier);
  }
}

}  // namespace tarnix
