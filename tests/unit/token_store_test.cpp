/*
 * Tests the token store, which keeps one sign-in token per server address in a credential store
 * and falls back to a private JSON file when that store fails. FakeKeychain stands in for the
 * credential store: switches make reads, keeps and forgets fail, or make reads time out.
 * TokenStoreTest gives each test a fresh temporary folder, token file path, keychain and log
 * capture. The tests cover which copy of a token wins, file and folder permissions, rejection of
 * unsafe files, moving tokens from LEGACY_SERVER_URL, log lines that must never contain the token,
 * and concurrent writers in several processes.
 */
#include "app/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "app_test_support.hpp"
#include "core/addresses.hpp"

namespace tarnix {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// The test that checks log lines searches every line for this value.
const std::string SECRET = "tok-3f9a-SECRET";
const std::string ACME = "wss://acme-api.velmora.example/desktop";

// A keychain in memory that can be told to refuse.
class FakeKeychain final : public CredentialStore {
 public:
  // Keyed by (service, user); the store passes the server address as the user, which secret_of
  // relies on.
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool refuse_read = false;
  bool refuse_keep = false;
  bool refuse_forget = false;
  bool silent = false;  // reads run out of time, as a locked keychain whose prompt nobody answers does
  // Counts every read, failing ones included, so a test can prove the store did not ask again.
  int reads = 0;

  CredentialRead read(std::string_view service, std::string_view user) override {
    ++reads;
    // Checked before refuse_read, so silent wins when both are set. The extra true flag is what
    // sets this failure apart from a refusal; the lookup test expects it to surface as unanswered.
    if (silent) return CredentialFailure{"no answer within 5 s", true};
    if (refuse_read) return CredentialFailure{"the keychain is locked"};
    const auto found = entries.find({std::string(service), std::string(user)});
    if (found == entries.end()) return CredentialNoEntry{};
    return found->second;
  }
  std::optional<CredentialFailure> keep(std::string_view service, std::string_view user,
                                        std::string_view secret) override {
    if (refuse_keep) return CredentialFailure{"no keychain here"};
    entries[{std::string(service), std::string(user)}] = std::string(secret);
    return std::nullopt;
  }
  CredentialDelete forget(std::string_view service, std::string_view user) override {
    if (refuse_forget) return CredentialFailure{"the keychain refuses"};
    // erase returning zero means nothing was stored under the key, which is reported as no entry
    // rather than as deleted.
    if (entries.erase({std::string(service), std::string(user)}) == 0) return CredentialNoEntry{};
    return CredentialDeleted{};
  }
  // Reads entries directly, bypassing the read counter and the refusal switches.
  std::optional<std::string> secret_of(std::string_view user) const {
    const auto found = entries.find({std::string(TOKEN_SERVICE), std::string(user)});
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
};

class TokenStoreTest : public ::testing::Test {
 protected:
  // Every store built here shares the same file path and keychain, so stores built one after
  // another see each other's writes.
  TokenStore store_for(std::string address) {
    return TokenStore{.address = std::move(address), .token_file = file, .credentials = keychain};
  }

  TempFolder dir;
  // The config subfolder does not exist until a test or the store creates it.
  std::filesystem::path file = dir / "config" / "tokens.json";
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  LogCapture log;
};

// A failed stat fails the current test but still returns the zeroed struct.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// A keychain that accepts the token leaves the disk untouched: not even the config folder is
// created, and nothing is logged.
TEST_F(TokenStoreTest, KeepingGoesToTheKeychainAndNoFileIsMade) {
  keep_token(store_for(ACME), SECRET);
  EXPECT_EQ(keychain->secret_of(ACME), SECRET);
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  EXPECT_EQ(read_token(store_for(ACME), ACME), SECRET);
  EXPECT_TRUE(log.take().empty());
}

TEST_F(TokenStoreTest, KeepingInTheKeychainRemovesTheFilesCopy) {
  std::filesystem::create_directories(file.parent_path());
  write_file(file, R"({"other": "x", "wss://acme-api.velmora.example/desktop": "old"})");
  // A successful keychain keep removes the same address's entry from the file and leaves other
  // entries alone.
  keep_token(store_for(ACME), SECRET);
  EXPECT_EQ(read_token_file(file), (std::map<std::string, std::string>{{"other", "x"}}));
  // Once the last entry leaves the file, the file itself is deleted.
  keep_token(store_for("other"), SECRET);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the last entry removed deletes the file";
}

// When the keychain refuses, the token goes to the file. The file is written with two-space
// indentation and no final newline, with mode 0600 inside a 0700 folder.
TEST_F(TokenStoreTest, ARefusingKeychainLeavesTheTokenInAPrivateFile) {
  keychain->refuse_keep = true;
  keep_token(store_for(ACME), SECRET);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"WARN tarnix_desktop::config: the system keychain could not keep "
                                     "the token (no keychain here); keeping it in a file only you "
                                     "can read"});
  EXPECT_EQ(read_file(file), "{\n  \"wss://acme-api.velmora.example/desktop\": \"tok-3f9a-SECRET\"\n}");
  EXPECT_EQ(stat_of(file).st_mode & 0777, 0600u);
  EXPECT_EQ(stat_of(file.parent_path()).st_mode & 0777, 0700u);

  // The same token again changes nothing on the disk.
  const struct stat before = stat_of(file);
  keep_token(store_for(ACME), SECRET);
  const struct stat after = stat_of(file);
  // An unchanged inode and modification time show that the second keep skipped the write instead
  // of rewriting the same bytes.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // A keychain that cannot be read either: the file answers, after one warning.
  keychain->refuse_read = true;
  // Drops the earlier warning so that only the read's line is compared.
  log.take();
  EXPECT_EQ(read_token(store_for(ACME), ACME), SECRET);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"WARN tarnix_desktop::config: the system keychain could not be "
                                     "read (the keychain is locked); trying the token file"});
}

// An empty keychain secret counts as no token. The lookup falls through to the file, and the empty
// secret logs nothing.
TEST_F(TokenStoreTest, AnEmptyKeychainSecretCountsAsNone) {
  keychain->entries[{std::string(TOKEN_SERVICE), ACME}] = "";
  EXPECT_EQ(read_token(store_for(ACME), ACME), std::nullopt);
  std::filesystem::create_directories(file.parent_path());
  write_file(file, R"({"wss://acme-api.velmora.example/desktop": "from-file"})");
  EXPECT_EQ(read_token(store_for(ACME), ACME), "from-file");
  EXPECT_TRUE(log.take().empty());
}

TEST_F(TokenStoreTest, ForgettingRemovesBothCopies) {
  keep_token(store_for(ACME), SECRET);
  std::filesystem::create_directories(file.parent_path());
  write_file(file, R"({"wss://acme-api.velmora.example/desktop": "old"})");
  // Forget clears both the keychain entry and the file's entry; the file then holds nothing and is
  // deleted.
  forget_token(store_for(ACME), ACME);
  EXPECT_EQ(keychain->secret_of(ACME), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(log.take().empty());
}

TEST_F(TokenStoreTest, ForgettingAnUnknownAddressIsSilentAndTouchesNothing) {
  std::filesystem::create_directories(file.parent_path());
  write_file(file, R"({"other": "x"})");
  const struct stat before = stat_of(file);
  forget_token(store_for(ACME), ACME);
  // The same inode and text show the file was not rewritten when it held no entry for the address.
  EXPECT_EQ(stat_of(file).st_ino, before.st_ino);
  EXPECT_EQ(read_file(file), R"({"other": "x"})");
  EXPECT_TRUE(log.take().empty());
}

TEST_F(TokenStoreTest, AKeychainThatRefusesToForgetKeepsAnEmptySecretInstead) {
  keep_token(store_for(ACME), SECRET);
  keychain->refuse_forget = true;
  // When forget fails, the store overwrites the entry with an empty secret, which reads then treat
  // as no token.
  forget_token(store_for(ACME), ACME);
  EXPECT_EQ(keychain->secret_of(ACME), "");
  EXPECT_EQ(read_token(store_for(ACME), ACME), std::nullopt) << "signed out for real";
  EXPECT_EQ(log.take(), std::vector<std::string>{"WARN tarnix_desktop::config: the system keychain could not "
                                                 "forget the token (the keychain refuses); an empty token is "
                                                 "kept in its place"});
}

TEST_F(TokenStoreTest, NoKeychainAtAll) {
  // With every keychain call failing, both tokens live only in the file, and forgetting the first
  // removes only its entry.
  keychain->refuse_keep = keychain->refuse_forget = keychain->refuse_read = true;
  keep_token(store_for(ACME), SECRET);
  keep_token(store_for("wss://b/desktop"), "other");
  forget_token(store_for(ACME), ACME);
  EXPECT_EQ(read_token_file(file), (std::map<std::string, std::string>{{"wss://b/desktop", "other"}}));
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 3u);
  // The last of the three warnings is the forget failure. Unlike the forget-only refusal, it has
  // no clause about an empty token kept in its place.
  EXPECT_EQ(lines[2],
            "WARN tarnix_desktop::config: the system keychain could not forget the token (the keychain "
            "refuses)");
  // Removing the remaining entry deletes the file.
  forget_token(store_for("wss://b/desktop"), "wss://b/desktop");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// For DEFAULT_SERVER_URL, a token found only under LEGACY_SERVER_URL is copied to the default
// address, with one INFO line; the legacy entry is kept.
TEST_F(TokenStoreTest, ATokenUnderTheEarlierDefaultAddressMovesOn) {
  keychain->entries[{std::string(TOKEN_SERVICE), std::string(LEGACY_SERVER_URL)}] = SECRET;
  SharedTokenStore shared(store_for(std::string(DEFAULT_SERVER_URL)));
  EXPECT_EQ(read_token_with_migration(shared), SECRET);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{fmt::format(
                "INFO tarnix_desktop::config: using the token kept for {}, the address {} had before",
                LEGACY_SERVER_URL, DEFAULT_SERVER_URL)});
  EXPECT_EQ(keychain->secret_of(DEFAULT_SERVER_URL), SECRET);
  EXPECT_EQ(keychain->secret_of(LEGACY_SERVER_URL), SECRET) << "the earlier entry stays";

  // Now found under its own address: no second move.
  EXPECT_EQ(read_token_with_migration(shared), SECRET);
  EXPECT_TRUE(log.take().empty());

  // Clears both addresses, so the keychain ends empty and no later lookup can move the token back.
  forget_token_locked(shared);
  EXPECT_TRUE(keychain->entries.empty());
  EXPECT_EQ(read_token_with_migration(shared), std::nullopt);
}

// A keychain that did not answer is not a missing token: the lookup says so, unless the file has the token.
TEST_F(TokenStoreTest, AKeychainThatDidNotAnswerIsNotAMissingToken) {
  // Reads time out: the lookup returns no token but carries the failure text in unanswered.
  keychain->silent = true;
  SharedTokenStore shared(store_for(std::string(DEFAULT_SERVER_URL)));
  const TokenLookup unknown = look_up_token_with_migration(shared);
  EXPECT_EQ(unknown.token, std::nullopt);
  EXPECT_EQ(unknown.unanswered, "no answer within 5 s");
  // One read only; after a timeout, the legacy addresses are not tried in the keychain.
  EXPECT_EQ(keychain->reads, 1) << "the keychain is not asked again for the earlier addresses";
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"WARN tarnix_desktop::config: the system keychain could not be "
                                     "read (no answer within 5 s); trying the token file"});

  // The file's token, under the address or an earlier one, is a token found.
  std::filesystem::create_directories(file.parent_path());
  // The doubled braces are literal braces for fmt; the file holds the token under the legacy
  // address.
  write_file(file, fmt::format("{{\"{}\": \"from-file\"}}", LEGACY_SERVER_URL));
  const TokenLookup moved = look_up_token_with_migration(shared);
  EXPECT_EQ(moved.token, "from-file");
  // A token found in the file clears unanswered even though the keychain still times out.
  EXPECT_EQ(moved.unanswered, std::nullopt);

  // A keychain that refuses at once (none on this computer) is the plain "no token" of before.
  keychain->silent = false;
  // A keychain that refuses at once, unlike a silent one, leaves unanswered empty.
  keychain->refuse_read = true;
  SharedTokenStore other(store_for(ACME));
  const TokenLookup none = look_up_token_with_migration(other);
  EXPECT_EQ(none.token, std::nullopt);
  EXPECT_EQ(none.unanswered, std::nullopt);
}

// Pairing again while the keychain refuses leaves the new token in the file and the old one in the
// keychain. The file's is the newer: it is the one used, and it moves into the keychain once that takes it.
TEST_F(TokenStoreTest, ATokenKeptInTheFileWhileTheKeychainRefusedIsTheNewer) {
  // Runs once with the keychain accepting again before the read, and once with it still refusing.
  for (const bool keychain_takes_it : {true, false}) {
    SCOPED_TRACE(keychain_takes_it ? "the keychain takes it again" : "the keychain still refuses");
    keychain->entries.clear();
    std::filesystem::remove_all(file.parent_path());
    SharedTokenStore shared(store_for(ACME));
    // The first keep goes to the keychain. The second is refused and goes to the file, so the two
    // copies disagree.
    keep_token_locked(shared, "old");
    keychain->refuse_keep = true;
    keep_token_locked(shared, "new");
    ASSERT_EQ(keychain->secret_of(ACME), "old");
    keychain->refuse_keep = !keychain_takes_it;

    // The file's copy wins over the keychain's.
    EXPECT_EQ(read_token_with_migration(shared), "new");
    if (keychain_takes_it) {
      // Once the keychain accepts, the read moves the file's token into it and removes the file.
      EXPECT_EQ(keychain->secret_of(ACME), "new");
      EXPECT_FALSE(std::filesystem::exists(file)) << "moved, not copied";
    } else {
      EXPECT_EQ(read_token_file(file), (std::map<std::string, std::string>{{ACME, "new"}}))
          << "the file's entry stays until the keychain keeps the token";
    }
    EXPECT_EQ(read_token_with_migration(shared), "new");

    // The server refuses it: forgetting it leaves nothing newer behind, for there is none.
    keychain->refuse_keep = false;
    // Forgetting clears both copies, so the older keychain token does not come back.
    forget_token_locked(shared);
    EXPECT_EQ(read_token_with_migration(shared), std::nullopt);
  }
}

// Legacy addresses are consulted only when the store's address is DEFAULT_SERVER_URL.
TEST_F(TokenStoreTest, OnlyTheDefaultServerHasEarlierAddresses) {
  keychain->entries[{std::string(TOKEN_SERVICE), std::string(LEGACY_SERVER_URL)}] = SECRET;
  SharedTokenStore shared(store_for(ACME));
  EXPECT_EQ(read_token_with_migration(shared), std::nullopt);
}

TEST_F(TokenStoreTest, InvalidFilesCountAsEmptyWithoutALogLine) {
  std::filesystem::create_directories(file.parent_path());
  // Each text is rejected as a whole, and reading returns an empty map without logging: bytes
  // before the brace, a non-string value, trailing text, a non-object, empty input and truncated
  // input.
  for (const char* text : {"\xEF\xBB\xBF{\"a\": \"b\"}", R"({"a":1})", R"({"a":"b"} x)", "[]", "", "{"}) {
    write_file(file, text);
    EXPECT_TRUE(read_token_file(file).empty()) << text;
  }
  EXPECT_TRUE(log.take().empty());

  keychain->refuse_keep = true;
  // A keep over an invalid file replaces it with a valid file holding only the new entry.
  keep_token(store_for(ACME), SECRET);
  EXPECT_EQ(read_token_file(file), (std::map<std::string, std::string>{{ACME, SECRET}}));

  // With duplicate keys, the later value wins.
  write_file(file, R"({"a": "first", "a": "later"})");
  EXPECT_EQ(read_token_file(file), (std::map<std::string, std::string>{{"a", "later"}}));
}

// read_token_file ignores a file writable by others, a file owned by another user, and a symbolic
// link, yet the link's target still reads normally.
TEST_F(TokenStoreTest, APlantedOrLinkedFileIsNotBelieved) {
  std::filesystem::create_directories(file.parent_path());
  write_file(file, R"({"a": "b"})");
  chmod(file.c_str(), 0666);
  EXPECT_TRUE(read_token_file(file).empty()) << "writable by others";
  chmod(file.c_str(), 0600);
  // Changing ownership needs root, so this case runs only as root; the file goes to another uid
  // and group and then back.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(read_token_file(file).empty()) << "another user's";
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  }
  const auto link = dir / "config" / "linked.json";
  std::filesystem::create_symlink(file, link);
  EXPECT_TRUE(read_token_file(link).empty()) << "a link";
  EXPECT_EQ(read_token_file(file).size(), 1u);
}

// Before writing, the store narrows an existing config folder from 0777 to 0700.
TEST_F(TokenStoreTest, AFolderOpenToOthersIsClosedBeforeATokenGoesIn) {
  std::filesystem::create_directories(file.parent_path());
  chmod(file.parent_path().c_str(), 0777);
  keychain->refuse_keep = true;
  keep_token(store_for(ACME), SECRET);
  EXPECT_EQ(stat_of(file.parent_path()).st_mode & 0777, 0700u);
  EXPECT_EQ(read_token_file(file).size(), 1u);
}

TEST_F(TokenStoreTest, AFileThatCannotBeWrittenIsReportedWithoutTheToken) {
  // A regular file at the config folder's path makes folder creation fail.
  write_file(dir / "config", "a file where the folder should be");
  keychain->refuse_keep = true;
  keep_token(store_for(ACME), SECRET);
  const auto lines = log.take();
  // The first line is the keychain warning; the second names the file and folder but not the
  // token.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], fmt::format("WARN tarnix_desktop::config: cannot write {}: cannot create {}",
                                  file.string(), file.parent_path().string()));
}

TEST(TokenFile, GoldenBytes) {
  // token_file_text sorts keys, escapes quotes and indents by two spaces; an empty map becomes {}
  // with nothing else.
  EXPECT_EQ(token_file_text({{"wss://b/desktop", "t\"2"}, {"wss://a/desktop", "t1"}}),
            "{\n  \"wss://a/desktop\": \"t1\",\n  \"wss://b/desktop\": \"t\\\"2\"\n}");
  EXPECT_EQ(token_file_text({}), "{}");
}

TEST_F(TokenStoreTest, TokensNeverReachALogLine) {
  keychain->refuse_keep = keychain->refuse_read = keychain->refuse_forget = true;
  // The token is planted under the legacy address; reads are then allowed so the move succeeds
  // while keeps still fail.
  keychain->entries[{std::string(TOKEN_SERVICE), std::string(LEGACY_SERVER_URL)}] = SECRET;
  keychain->refuse_read = false;
  SharedTokenStore shared(store_for(std::string(DEFAULT_SERVER_URL)));
  EXPECT_EQ(read_token_with_migration(shared), SECRET);
  // Reads fail from here, so the following read must be answered by the file.
  keychain->refuse_read = true;
  keep_token_locked(shared, SECRET);
  EXPECT_EQ(read_token_with_migration(shared), SECRET);
  forget_token_locked(shared);
  const auto lines = log.take();
  // At least four warnings are expected, and none of them may contain the secret.
  EXPECT_GE(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
}

// Writers in several processes at once never lose each other's entries.
TEST_F(TokenStoreTest, WritersInSeveralProcessesDoNotInterleave) {
  // Four forked children each keep ten distinct addresses into the shared file at once. All forty
  // entries must survive, so no writer may overwrite the entries another has merged.
  keychain->refuse_keep = true;
  constexpr int WRITERS = 4;
  constexpr int EACH = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < WRITERS; ++w) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < EACH; ++i) keep_token(store_for(fmt::format("wss://w{}-{}/desktop", w, i)), "t");
      // _exit ends the child without running the parent's gtest teardown or static destructors.
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    // A child always exits with 0 whatever its keeps did, so the final count is what catches lost
    // entries.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_token_file(file).size(), static_cast<std::size_t>(WRITERS * EACH));
}

}  // namespace
}  // namespace tarnix
