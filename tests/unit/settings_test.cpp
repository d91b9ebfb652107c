/*
 * Tests the JSON settings file. parse_settings and settings_text convert between text and Config,
 * load_settings reads a path and falls back to defaults with at most one warning, and
 * save_settings writes through a temporary sibling. A file that failed to load is moved aside as
 * config.broken, or the next free config-N.broken, before the first save replaces it. Temporary
 * folders, log capture and file helpers come from the test support header. One test forks and
 * kills a child mid-save to show the file is always left whole.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "base/atomic_file.hpp"
#include "app_test_support.hpp"

namespace tarnix {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Covers a second account with no project, a non-default language and flags, and a mic name with
// quotes to exercise escaping.
Config two_accounts() {
  Config config;
  config.accounts = {
      Account{"acme", "wss://acme-api.velmora.example/desktop", "https://acme.velmora.example", "p-1"},
      Account{"localhost:4317", "ws://localhost:4317/desktop", "http://localhost:4317", {}}};
  config.account = "acme";
  config.lang = "es-AR";
  config.screen = false;
  config.auto_listen = true;
  config.mic = "USB \"Pro\" Mic";
  return config;
}

TEST(SettingsReader, ValidTexts) {
  Config with_lang;
  with_lang.lang = "es";
  Config no_name;
  no_name.accounts = {Account{"", "s", "", {}}};
  Config screen_off;
  screen_off.screen = false;
  // Whitespace around the object is allowed and unknown keys are skipped whatever they hold. Null
  // reads as absent, and an account without a name gets an empty one.
  const struct {
    const char* text;
    Config want;
  } cases[] = {
      {"{}", Config{}},
      {" \t\r\n{}\n ", Config{}},
      {R"({"x":[1,{"y":null}],"lang":"es"})", with_lang},
      {R"({"mic":null,"lang":"es","screen":null,"autoListen":null,"account":null})", with_lang},
      {R"({"accounts":[{"server":"s","project":null,"other":{"a":1}}]})", no_name},
      {R"({"screen":false,"Screen":true})", screen_off},  // keys are case-sensitive
  };
  for (const auto& c : cases) {
    Config got;
    EXPECT_EQ(parse_settings(c.text, got), std::nullopt) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(SettingsReader, InvalidTexts) {
  // Rejected: empty text, a leading byte order mark, duplicate keys at any depth, wrong types,
  // null where a list or name is needed, text after the object, a trailing comma, a root that is
  // not an object, and a string that is not valid UTF-8.
  for (const char* text : {
           "",
           "   ",
           "\xEF\xBB\xBF{}",
           R"({"screen":true,"screen":false})",
           R"({"x":1,"x":2})",
           R"({"accounts":[{"name":"a","name":"b"}]})",
           R"({"accounts":null})",
           R"({"accounts":{}})",
           R"({"accounts":["acme"]})",
           R"({"accounts":[{"name":null}]})",
           "{} {}",
           "{},",
           R"({"screen":"yes"})",
           R"({"lang":5})",
           "[]",
           R"("s")",
           "null",
           "5",
           "{\"lang\":\"es\",}",
           "{\"lang\":\"\xff\"}",
       }) {
    // Each parse starts from a filled config, which must come back untouched when the text is
    // refused.
    Config got = two_accounts();
    EXPECT_NE(parse_settings(text, got), std::nullopt) << text;
    EXPECT_EQ(got, two_accounts()) << "nothing of an invalid text is used: " << text;
  }
}

TEST(SettingsReader, MissingFileGivesTheDefaultsSilently) {
  TempFolder dir;
  LogCapture log;
  // A missing file brings back the defaults with no log line.
  EXPECT_EQ(load_settings(dir / "config.json"), Config{});
  EXPECT_TRUE(log.take().empty());
}

TEST(SettingsReader, InvalidFileGivesTheDefaultsWithOneWarning) {
  TempFolder dir;
  const auto path = dir / "config.json";
  write_file(path, R"({"accounts":[{"name":"a"}],"screen":true,"screen":false})");
  LogCapture log;
  EXPECT_EQ(load_settings(path), Config{});
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with(fmt::format("WARN tarnix_desktop::config: {} is not valid (", path.string())))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); using the defaults")) << lines[0];
}

TEST(SettingsReader, UnreadableFileGivesTheDefaultsWithOneWarning) {
  TempFolder dir;
  const auto path = dir / "config.json";
  std::filesystem::create_directory(path);  // a folder where the file should be cannot be read
  LogCapture log;
  EXPECT_EQ(load_settings(path), Config{});
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with(fmt::format("WARN tarnix_desktop::config: cannot read {} (", path.string())));
}

TEST(SettingsFile, ABrokenFileIsKeptAsideBeforeTheFirstSave) {
  TempFolder dir;
  const auto path = dir / "config.json";
  const std::string broken = "{\"accounts\":[{\"name\":\"mine\"}],}";
  write_file(path, broken);
  LogCapture log;
  // Loading a broken file leaves it in place. The first save then moves it to config.broken before
  // writing and logs one line naming where it went.
  EXPECT_EQ(load_settings(path), Config{});
  EXPECT_EQ(read_file(path), broken) << "reading never changes the file";
  log.take();

  Config config;
  config.lang = "en";
  ASSERT_TRUE(save_settings(config, path).ok());
  EXPECT_EQ(read_file(dir / "config.broken"), broken);
  EXPECT_EQ(read_file(path), settings_text(config));
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find((dir / "config.broken").string()), std::string::npos) << lines[0];

  // Only the first save moves a file aside.
  config.lang = "es";
  // The second save finds nothing to move, so no config-2.broken appears.
  ASSERT_TRUE(save_settings(config, path).ok());
  EXPECT_EQ(read_file(dir / "config.broken"), broken);
  EXPECT_FALSE(std::filesystem::exists(dir / "config-2.broken"));
}

TEST(SettingsFile, AnEarlierKeptFileIsNeverReplaced) {
  TempFolder dir;
  const auto path = dir / "config.json";
  // Since config.broken is taken, the broken file goes to config-2.broken and the older one stays.
  write_file(dir / "config.broken", "older");
  write_file(path, "newer");
  LogCapture log;
  load_settings(path);
  ASSERT_TRUE(save_settings(Config{}, path).ok());
  EXPECT_EQ(read_file(dir / "config.broken"), "older");
  EXPECT_EQ(read_file(dir / "config-2.broken"), "newer");
}

// NFS, ecryptfs and some FUSE homes refuse a rename that must not replace (EINVAL): the file is kept aside
// all the same, and still never over an earlier kept one.
int refused_rename(const char*, const char*) {
  errno = EINVAL;
  return -1;
}

TEST(SettingsFile, KeptAsideWhereTheFileSystemRefusesTheNoReplaceRename) {
  TempFolder dir;
  const auto path = dir / "config.json";
  write_file(dir / "config.broken", "older");
  write_file(path, "newer");
  LogCapture log;
  // keep_settings_aside takes the rename call as a parameter, so a refusal can be simulated. The
  // file still ends at config-2.broken and leaves its old name.
  ASSERT_TRUE(keep_settings_aside(path, refused_rename).ok());
  EXPECT_EQ(read_file(dir / "config.broken"), "older");
  EXPECT_EQ(read_file(dir / "config-2.broken"), "newer");
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find((dir / "config-2.broken").string()), std::string::npos) << lines[0];

  // A file that is gone meanwhile leaves nothing to keep.
  EXPECT_TRUE(keep_settings_aside(path, refused_rename).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "config-3.broken"));
}

int forbidden_rename(const char*, const char*) {
  errno = EACCES;
  return -1;
}

TEST(SettingsFile, OtherRenameFailuresAreNoReasonToLinkInstead) {
  TempFolder dir;
  const auto path = dir / "config.json";
  write_file(path, "broken");
  // A rename error other than EINVAL is returned with the system's text, and the file stays where
  // it was.
  const Status refused = keep_settings_aside(path, forbidden_rename);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("cannot keep {} aside: {}", path.string(), system_error_text(EACCES)));
  EXPECT_EQ(read_file(path), "broken");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.broken"));
}

TEST(SettingsWriter, GoldenBytes) {
  Config plain;
  plain.lang = "en";
  plain.screen = true;
  plain.auto_listen = false;
  // Output uses a two-space indent, a fixed key order and no trailing newline. Fields left unset
  // are not written, so Config{} gives {}.
  EXPECT_EQ(settings_text(plain), "{\n  \"lang\": \"en\",\n  \"screen\": true,\n  \"autoListen\": false\n}");
  EXPECT_EQ(settings_text(Config{}), "{}");

  // The second account has no project, so its project key is left out.
  EXPECT_EQ(settings_text(two_accounts()),
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"name\": \"acme\",\n"
            "      \"server\": \"wss://acme-api.velmora.example/desktop\",\n"
            "      \"web\": \"https://acme.velmora.example\",\n"
            "      \"project\": \"p-1\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"localhost:4317\",\n"
            "      \"server\": \"ws://localhost:4317/desktop\",\n"
            "      \"web\": \"http://localhost:4317\"\n"
            "    }\n"
            "  ],\n"
            "  \"account\": \"acme\",\n"
            "  \"lang\": \"es-AR\",\n"
            "  \"screen\": false,\n"
            "  \"autoListen\": true,\n"
            "  \"mic\": \"USB \\\"Pro\\\" Mic\"\n"
            "}");
}

TEST(SettingsWriter, EscapesAndRoundTrips) {
  Config config = two_accounts();
  config.accounts[0].name = "a\\b\"c\n\t\x01 é…";
  config.server = "wss://old/desktop";
  const std::string text = settings_text(config);
  EXPECT_NE(text.find(R"("a\\b\"c\n\t\u0001 é…")"), std::string::npos) << text;
  Config back;
  ASSERT_EQ(parse_settings(text, back), std::nullopt);
  EXPECT_EQ(back, config);

  Config bad_bytes;
  bad_bytes.mic = "mic\xff";
  Config read_back;
  ASSERT_EQ(parse_settings(settings_text(bad_bytes), read_back), std::nullopt);
  // A byte that is not valid UTF-8 is written as the replacement character U+FFFD, which is what
  // reading returns.
  EXPECT_EQ(read_back.mic, "mic\xEF\xBF\xBD");
}

TEST(SettingsWriter, SavesCreateTheFolderAndAPrivateFile) {
  TempFolder dir;
  const auto path = dir / "a" / "b" / "config.json";
  // The missing folders a and b are created on the way.
  ASSERT_TRUE(save_settings(two_accounts(), path).ok());
  Config back;
  ASSERT_EQ(parse_settings(read_file(path), back), std::nullopt);
  EXPECT_EQ(back, two_accounts());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file is readable by its owner only and its folder is 0700, and the temporary config.tmp is
  // gone after the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "config.tmp"));
}

TEST(SettingsWriter, AFolderThatCannotBeCreatedIsReported) {
  TempFolder dir;
  write_file(dir / "config", "a file where the folder should be");
  LogCapture log;
  // save_settings_job reports the failure as one warning instead of returning it.
  save_settings_job(Config{}, dir / "config" / "config.json");
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with(fmt::format("WARN tarnix_desktop::app: the settings could not be saved: "
                                       "cannot create {}: ",
                                       (dir / "config").string())))
      << lines[0];
}

TEST(SettingsWriter, ALinkInTheSiblingsPlaceIsNotFollowed) {
  TempFolder dir;
  write_file(dir / "victim", "precious");
  // A link lying where the temporary file goes makes the save fail instead of writing through it.
  // The link's target keeps its bytes and no settings file appears.
  std::filesystem::create_symlink(dir / "victim", dir / "config.tmp");
  const Status saved = save_settings(Config{}, dir / "config.json");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), fmt::format("cannot write {}", (dir / "config.tmp").string()));
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST(SettingsWriter, AFileNeedsAFolder) {
  // A bare file name with no folder part is refused.
  const Status saved = write_file_atomically("config.json", "{}");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "a file needs a folder");
}

// A save killed at any moment leaves the old file or the whole new one, never a mix or nothing.
TEST(SettingsWriter, AKilledSaveLeavesOneWholeFile) {
  TempFolder dir;
  const auto path = dir / "config.json";
  Config first = two_accounts();
  Config second;
  second.lang = "pt";
  // Forty long accounts make the second file much larger than the first, so a kill is likely to
  // land during a write.
  second.accounts.assign(40, Account{"x", std::string(300, 's'), "w", "p"});
  ASSERT_TRUE(save_settings(first, path).ok());
  // With a fixed seed, the pauses repeat from run to run.
  std::mt19937 random(7);
  for (int run = 0; run < 50; ++run) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves the two configs in turn until it is killed; it never leaves the loop.
      for (int i = 0;; ++i) (void)save_settings(i % 2 ? first : second, path);
    }
    // The parent pauses 0 to 3000 microseconds and then sends SIGKILL, and waitpid reaps the child
    // before the file is checked.
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    Config back;
    // Whatever the moment of the kill, the file parses and equals one of the two configs.
    ASSERT_EQ(parse_settings(read_file(path), back), std::nullopt) << "run " << run;
    EXPECT_TRUE(back == first || back == second) << "run " << run;
  }
}

}  // namespace
}  // namespace tarnix
