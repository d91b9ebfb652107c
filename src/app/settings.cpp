/*
 * Reads, checks and writes the settings file, and keeps a file that could not be used instead of
 * overwriting it. load_settings reads the whole file and parses it strictly, refusing repeated
 * keys and anything the record specs do not accept. On a read or parse failure it records the path
 * in a process-wide set and returns the defaults. save_settings first moves a path found in that
 * set to a free ".broken" sibling, then hands the text from settings_text to
 * write_file_atomically. One mutex guards the set, and a move aside happens only after a load of
 * the same path earlier in the run.
 */
#include "app/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "app/identity.hpp"
#include "app/json_text.hpp"
#include "base/log.hpp"
#include "core/json_reader.hpp"

namespace tarnix {
namespace {

// Settings files that were there at start but could not be used. The first save moves each one aside
// before replacing it: a hand edit with one stray comma must not cost the user every account.
std::mutex g_unusable_mutex;
// A path leaves the set only after it was moved aside, so a move that failed is tried again by the
// next save.
std::set<std::filesystem::path> g_unusable;

void remember_unusable(const std::filesystem::path& path) {
  std::lock_guard lock(g_unusable_mutex);
  g_unusable.insert(path);
}

int rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Moves `from` to `to` unless `to` exists; errno as the rename's. NFS, ecryptfs and some FUSE homes refuse
// the no-replace rename (EINVAL): there a hard link, which also refuses an existing name, and the removal
// of the old name do the same in two steps.
int move_without_replacing(const char* from, const char* to, RenameNoReplace rename) {
  // ENOSYS also takes the fallback, for a kernel without renameat2. Any other failure, EEXIST
  // included, returns -1 with errno kept for the caller's loop.
  if (rename(from, to) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0 && errno != ENOENT) {
    // Kept aside all the same: the save that follows replaces the old name whole.
    log_warn(LOG_CONFIG, "{} is kept aside but could not be removed: {}", from, system_error_text(errno));
  }
  return 0;
}

}  // namespace

// Tries at most 100 names, and EEXIST moves on to the next number. For config.json, n = 1 gives
// config.broken; n = 2 sets the name to config-2 and then the extension, giving config-2.broken.
Status keep_settings_aside(const std::filesystem::path& path, RenameNoReplace rename) {
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path aside = path;
    if (n > 1) aside.replace_filename(fmt::format("{}-{}", path.stem().string(), n));
    aside.replace_extension(".broken");
    if (move_without_replacing(path.c_str(), aside.c_str(), rename) == 0) {
      log_warn(LOG_CONFIG, "{} could not be used: it is kept as {}, and the settings are saved anew",
               path.string(), aside.string());
      return Ok{};
    }
    const int error = errno;
    if (error == ENOENT) return Ok{};  // gone meanwhile: nothing left to keep
    if (error != EEXIST) {
      return Error(system_error_text(error)).context(fmt::format("cannot keep {} aside", path.string()));
    }
  }
  return Error("too many kept settings files").context(fmt::format("cannot keep {} aside", path.string()));
}

namespace {

// The mutex is held through the move, so two saves at once move a file only once. A path not in
// the set returns Ok without touching the disk.
Status move_aside_if_unusable(const std::filesystem::path& path) {
  std::lock_guard lock(g_unusable_mutex);
  if (!g_unusable.contains(path)) return Ok{};
  Status moved = keep_settings_aside(path, rename_noreplace);
  if (moved) g_unusable.erase(path);
  return moved;
}

// Refuses a key that stands twice in one object, known to the record or not.
json::ReadFault refuse_repeated_keys(json::Value object) {
  std::set<std::string_view> keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!keys.insert(it.key()).second) return json::duplicate_field(it.key());
  }
  return std::nullopt;
}

json::ReadFault read_optional_bool(json::Value value, std::optional<bool>& out) {
  return json::read_nullable(value, out, json::read_bool);
}

// Member is a pointer to a data member, so each field gets its own function with the one signature
// the spec table stores.
template <auto Member>
json::ReadFault text_field(json::Value value, auto& record) {
  return json::read_text(value, record.*Member);
}
template <auto Member>
json::ReadFault optional_text_field(json::Value value, auto& record) {
  return json::read_optional_text(value, record.*Member);
}

const json::RecordSpec<Account, 4> ACCOUNT_SPEC{
    .whole = "struct Account",
    .array_form = "struct Account with 4 elements",
    .fields = {{
        {"name", json::Presence::Defaulted, text_field<&Account::name>},
        {"server", json::Presence::Defaulted, text_field<&Account::server>},
        {"web", json::Presence::Defaulted, text_field<&Account::web>},
        {"project", json::Presence::Defaulted, optional_text_field<&Account::project>},
    }},
};

json::ReadFault read_account(json::Value value, Account& out) {
  if (value.kind() != json::Kind::Object) return json::invalid_type(value, ACCOUNT_SPEC.whole);
  if (auto fault = refuse_repeated_keys(value)) return fault;
  // out is reset before the fields are read, so a key the object lacks leaves the Account default,
  // not what out held before.
  out = Account{};
  return json::read_fields(value, ACCOUNT_SPEC, out);
}

json::ReadFault read_accounts(json::Value value, Config& out) {
  return json::read_list(value, out.accounts, read_account);
}

template <auto Member>
json::ReadFault optional_bool_field(json::Value value, Config& record) {
  return read_optional_bool(value, record.*Member);
}

const json::RecordSpec<Config, 9> CONFIG_SPEC{
    .whole = "struct Config",
    .array_form = "struct Config with 9 elements",
    .fields = {{
        {"accounts", json::Presence::Defaulted, read_accounts},
        {"account", json::Presence::Defaulted, optional_text_field<&Config::account>},
        {"server", json::Presence::Defaulted, optional_text_field<&Config::server>},
        {"web", json::Presence::Defaulted, optional_text_field<&Config::web>},
        {"project", json::Presence::Defaulted, optional_text_field<&Config::project>},
        {"lang", json::Presence::Defaulted, optional_text_field<&Config::lang>},
        {"screen", json::Presence::Defaulted, optional_bool_field<&Config::screen>},
        {"autoListen", json::Presence::Defaulted, optional_bool_field<&Config::auto_listen>},
        {"mic", json::Presence::Defaulted, optional_text_field<&Config::mic>},
    }},
};

enum class FileRead { Done, Missing, Failed };

FileRead read_whole_file(const std::filesystem::path& path, std::string& out, int& error) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer; the fstat check below then
  // refuses anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? FileRead::Missing : FileRead::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A folder reports EISDIR. Any other non-regular file, and a failed fstat that left st zeroed,
    // reports EINVAL.
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return FileRead::Failed;
  }
  out.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return FileRead::Failed;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return FileRead::Done;
}

void append_indent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Starts the next member of an object: the comma ending the one before, the line break and the key.
void append_key(std::string& out, bool& first, int level, std::string_view key) {
  // first is shared by the members of one object: the first key is preceded by a line break only,
  // and each later key by a comma and a line break.
  out += first ? "\n" : ",\n";
  first = false;
  append_indent(out, level);
  append_json_string(out, key);
  out += ": ";
}

void append_optional_text(std::string& out, bool& first, int level, std::string_view key,
                          const std::optional<std::string>& value) {
  if (!value) return;
  append_key(out, first, level, key);
  append_json_string(out, *value);
}

void append_optional_bool(std::string& out, bool& first, int level, std::string_view key,
                          const std::optional<bool>& value) {
  if (!value) return;
  append_key(out, first, level, key);
  out += *value ? "true" : "false";
}

}  // namespace

// Reads into a local Config and moves it into out only after every check has passed, so out keeps
// its content on any fault; the first fault's text is returned.
std::optional<std::string> parse_settings(std::string_view text, Config& out) {
  json::Document doc;
  json::Parser parser(text, doc);
  if (auto fault = parser.parse_value_text()) return fault;
  const json::Value root = doc.root();
  if (root.kind() != json::Kind::Object) return json::invalid_type(root, CONFIG_SPEC.whole);
  if (auto fault = refuse_repeated_keys(root)) return fault;
  Config config;
  if (auto fault = json::read_fields(root, CONFIG_SPEC, config)) return fault;
  out = std::move(config);
  return std::nullopt;
}

// A Config with only lang set to "en" gives {, a line break, two spaces, "lang": "en", a line
// break and }.
std::string settings_text(const Config& config) {
  std::string out = "{";
  bool first = true;
  if (!config.accounts.empty()) {
    append_key(out, first, 1, "accounts");
    out += "[";
    bool first_account = true;
    for (const Account& account : config.accounts) {
      out += first_account ? "\n" : ",\n";
      first_account = false;
      append_indent(out, 2);
      out += "{";
      bool first_field = true;
      // name, server and web are always written, and project only when set; fields sit at level 3
      // and braces at level 2.
      append_key(out, first_field, 3, "name");
      append_json_string(out, account.name);
      append_key(out, first_field, 3, "server");
      append_json_string(out, account.server);
      append_key(out, first_field, 3, "web");
      append_json_string(out, account.web);
      append_optional_text(out, first_field, 3, "project", account.project);
      out += "\n";
      append_indent(out, 2);
      out += "}";
    }
    out += "\n";
    append_indent(out, 1);
    out += "]";
  }
  append_optional_text(out, first, 1, "account", config.account);
  append_optional_text(out, first, 1, "server", config.server);
  append_optional_text(out, first, 1, "web", config.web);
  append_optional_text(out, first, 1, "project", config.project);
  append_optional_text(out, first, 1, "lang", config.lang);
  append_optional_bool(out, first, 1, "screen", config.screen);
  append_optional_bool(out, first, 1, "autoListen", config.auto_listen);
  append_optional_text(out, first, 1, "mic", config.mic);
  // If nothing was written, first is still true, giving {} with no line break inside.
  out += first ? "}" : "\n}";
  return out;
}

// A missing file gives the defaults without a warning and is not marked, so the first save simply
// writes a new one.
Config load_settings(const std::filesystem::path& path) {
  std::string text;
  int error = 0;
  switch (read_whole_file(path, text, error)) {
    case FileRead::Missing:
      return Config{};
    case FileRead::Failed:
      log_warn(LOG_CONFIG, "cannot read {} ({}); using the defaults", path.string(),
               system_error_text(error));
      remember_unusable(path);
      return Config{};
    case FileRead::Done:
      break;
  }
  Config config;
  if (auto fault = parse_settings(text, config)) {
    log_warn(LOG_CONFIG, "{} is not valid ({}); using the defaults", path.string(), *fault);
    remember_unusable(path);
    return Config{};
  }
  return config;
}

Status save_settings(const Config& config, const std::filesystem::path& path) {
  // A failed move aside returns its error before anything is written, so a file that could not be
  // used is never overwritten.
  if (Status moved = move_aside_if_unusable(path); !moved) return moved;
  return write_file_atomically(path, settings_text(config));
}

void save_settings_job(const Config& config, const std::filesystem::path& path) {
  if (Status saved = save_settings(config, path); !saved) {
    log_warn(LOG_APP, "the settings could not be saved: {}", saved.error());
  }
}

}  // namespace tarnix
