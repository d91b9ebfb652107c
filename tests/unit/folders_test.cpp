/*
 * Tests how the settings and data folders come from the XDG variables and the home folder, plus
 * the file paths inside them. It also tests where the token folder goes when there are no folders,
 * which depends on the environment.
 */
#include "app/folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnix {
namespace {

// Inputs are config, data and home. An absolute XDG path wins. A relative or empty one falls back
// to .config or .local/share under home. With no home, only two absolute XDG paths succeed, and an
// empty home counts as none.
TEST(Folders, FromTheXdgVariablesOrTheHomeFolder) {
  const struct {
    FolderInputs inputs;
    std::optional<AppFolders> want;
  } cases[] = {
      {{"/x/config", "/x/data", "/home/u"},
       AppFolders{"/x/config/tq5/Tarnix/config", "/x/data/tq5/Tarnix/data"}},
      {{std::nullopt, std::nullopt, "/home/u"},
       AppFolders{"/home/u/.config/tq5/Tarnix/config", "/home/u/.local/share/tq5/Tarnix/data"}},
      // A relative XDG path does not count.
      {{"rel", "", "/home/u"},
       AppFolders{"/home/u/.config/tq5/Tarnix/config", "/home/u/.local/share/tq5/Tarnix/data"}},
      {{"/x/config", "/x/data", std::nullopt},
       AppFolders{"/x/config/tq5/Tarnix/config", "/x/data/tq5/Tarnix/data"}},
      {{"/x/config", std::nullopt, std::nullopt}, std::nullopt},
      {{std::nullopt, std::nullopt, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    Result<AppFolders> got = settings_folders_from(c.inputs);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), "there is no home folder to keep Velmora's settings in");
    }
  }
  // The settings file lives in the config folder and the log in the data folder; the token folder
  // is the config folder itself.
  const AppFolders folders{"/c", "/d"};
  EXPECT_EQ(settings_file_path(folders), "/c/config.json");
  EXPECT_EQ(log_file_path(folders), "/d/tarnix-desktop.log");
  EXPECT_EQ(token_folder(folders), "/c");
}

// With no folders, an absolute XDG_RUNTIME_DIR gives its tarnix subfolder. Otherwise it is TMPDIR,
// or /tmp when TMPDIR is unset, with a per-uid name; a relative runtime path is ignored. The
// environment is saved and restored afterwards.
TEST(Folders, TheTokenFolderWithoutFoldersIsThisUsersOwn) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved_runtime =
      runtime ? std::optional<std::string>(runtime) : std::nullopt;
  const char* tmp = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;

  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(token_folder(std::nullopt), "/run/user/7/tarnix");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("TMPDIR");
  const std::string own = "tarnix-" + std::to_string(getuid());
  EXPECT_EQ(token_folder(std::nullopt), "/tmp/" + own);
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(token_folder(std::nullopt), "/var/tmp/" + own);
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(token_folder(std::nullopt), "/var/tmp/" + own);

  // Puts back exactly what was there, unsetting a variable that was absent.
  saved_runtime ? setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
  saved_tmp ? setenv("TMPDIR", saved_tmp->c_str(), 1) : unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tarnix
