/*
 * Checks the autostart hooks against GLib's own desktop-entry reader rather than against expected
 * text. Each test writes into a fresh temporary directory, and launched() turns a written entry
 * back into the argument list a session manager would run. The tests cover paths full of quoting
 * and shell characters, the Name, Type and Terminal keys, refused inputs that leave no directory
 * behind, repeated enable and disable, cleanup of what a killed write left, file-system errors,
 * and how userConfigDir chooses between XDG_CONFIG_HOME and HOME.
 */
#include "shell/hooks/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/hooks/temp_dir_fixture.h"
#include "testing/fixtures.h"

namespace kestrune {
namespace {

using fixtures::ReadFile;
using fixtures::WriteFile;

class AutostartTest : public ::testing::Test {
 protected:

  // The command line a session manager would run for the entry: GLib's own
  // desktop-entry reader, its shell-style unquoting, then the "%%" field code.
  std::vector<std::string> launched(const std::string& path) {
    std::vector<std::string> argv;
    GKeyFile* entry = g_key_file_new();
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
    // void; on failure an empty argv makes the caller's comparison fail.
    EXPECT_TRUE(g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_NONE, nullptr)) << "GLib refuses the entry";
    gchar* exec = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    EXPECT_NE(exec, nullptr);
    if (!exec) {
      g_key_file_free(entry);
      return argv;
    }
    gchar** words = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(exec, nullptr, &words, nullptr)) << exec;
    for (gchar** w = words; w && *w; ++w) {
      std::string word = *w;
      // Each "%%" loses one percent, and searching again from at + 1 skips the percent just kept:
      // "%%%%" becomes "%%", and "100%%" becomes "100%".
      for (size_t at = word.find("%%"); at != std::string::npos; at = word.find("%%", at + 1)) word.erase(at, 1);
      argv.push_back(word);
    }
    g_strfreev(words);
    g_free(exec);
    g_key_file_free(entry);
    return argv;
  }

  // Declared before dir, which is initialised from its path; member order sets the order of
  // initialisation.
  TempDir scratch;
  const std::string dir = scratch.path;
};

TEST_F(AutostartTest, EntryRunsTheExecutableHiddenWhateverItsPath) {
  // Each path stresses one layer: the double quote, the shell expansion characters, the backslash
  // that both escape layers double, and percents that look like field codes. Spaces, non-ASCII
  // text and shell metacharacters need only the quotes.
  const std::vector<std::string> executables = {
      "/usr/bin/kestrune",
      "/opt/Kestrune Network/bin/kestrune",
      "/home/a\"b/kestrune",
      "/home/$HOME/`id`/kestrune",
      "/home/back\\slash/kestrune",
      "/home/100%/%u/kestrune",
      "/home/用户/it's;here&|<>*?#()~/kestrune",
  };
  // All cases write the same entry path, so each write replaces the last and launched() reads the
  // current one.
  for (const std::string& exe : executables) {
    const AutostartSetup setup{.configHome = dir, .appId = "net.kestrune.client", .executable = exe,
                               .name = "Kestrune Network"};
    ASSERT_TRUE(setLaunchAtLogin(setup, true)) << exe;
    EXPECT_EQ(launched(autostartPath(dir, setup.appId)),
              (std::vector<std::string>{exe, "--hidden", "--autostart"}))
        << exe;
  }
}

TEST_F(AutostartTest, EntryIsAnApplicationNamedAfterTheClient) {
  const AutostartSetup setup{.configHome = dir, .appId = "net.kestrune.client", .executable = "/usr/bin/k",
                             .name = "Kestrune \\ Network"};
  ASSERT_TRUE(setLaunchAtLogin(setup, true));
  const std::string path = dir + "/autostart/net.kestrune.client.desktop";
  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* name = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, nullptr);
  EXPECT_STREQ(name, "Kestrune \\ Network");
  g_free(name);
  gchar* type = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr);
  EXPECT_STREQ(type, "Application");
  g_free(type);
  // g_key_file_get_boolean also gives FALSE for a missing key, so this passes without a Terminal
  // line too.
  EXPECT_FALSE(g_key_file_get_boolean(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TERMINAL, nullptr));
  g_key_file_free(entry);
}

TEST_F(AutostartTest, RefusesWhatNoEntryCanCarry) {
  // Relative and empty paths, a raw newline and a raw tab, an app id holding '/', and an empty app
  // id.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"relative/kestrune", "net.kestrune.client"},
      {"", "net.kestrune.client"},
      {"/usr/bin/ke\nstrune", "net.kestrune.client"},
      {"/usr/bin/ke\tstrune", "net.kestrune.client"},
      {"/usr/bin/kestrune", "../escape"},
      {"/usr/bin/kestrune", ""},
  };
  for (const auto& [exe, appId] : refused) {
    Status st = setLaunchAtLogin({.configHome = dir, .appId = appId, .executable = exe, .name = "K"}, true);
    ASSERT_FALSE(st) << exe << " " << appId;
    EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  }
  // Validation fails before any write, so not even the autostart directory exists afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir + "/autostart"));
}

TEST_F(AutostartTest, DisablingRemovesTheEntryAndIsQuietWhenThereIsNone) {
  const AutostartSetup setup{.configHome = dir + "/config", .appId = "net.kestrune.client",
                             .executable = "/usr/bin/kestrune", .name = "K"};
  const std::string path = autostartPath(setup.configHome, setup.appId);
  // Disabling before any entry exists is not an error, since ENOENT from unlink is accepted.
  EXPECT_TRUE(setLaunchAtLogin(setup, false));
  ASSERT_TRUE(setLaunchAtLogin(setup, true));
  // A second enable overwrites the existing entry rather than failing.
  ASSERT_TRUE(setLaunchAtLogin(setup, true));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  ASSERT_TRUE(launchAtLoginHook(setup)(false));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(setLaunchAtLogin(setup, false));
}

// A write killed midway leaves its temporary file; the next write takes it
// away, and nothing else.
TEST_F(AutostartTest, WritingRemovesWhatAKilledWriteLeft) {
  const AutostartSetup setup{.configHome = dir + "/config", .appId = "net.kestrune.client",
                             .executable = "/usr/bin/kestrune", .name = "K"};
  const std::string path = autostartPath(setup.configHome, setup.appId);
  ASSERT_TRUE(setLaunchAtLogin(setup, true));
  // The stale name follows the pattern the cleanup is expected to match; the ".bak" sibling shows
  // that only that pattern is removed.
  const std::string stale = path + ".4242.tmp";
  const std::string other = path + ".bak";
  WriteFile(stale, "half an entry");
  WriteFile(other, "kept");
  ASSERT_TRUE(setLaunchAtLogin(setup, true));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(AutostartTest, AFailureOfTheFileSystemIsReturned) {
  // A file where the autostart directory should be.
  WriteFile(dir + "/autostart", "not a directory");
  const AutostartSetup setup{.configHome = dir, .appId = "a", .executable = "/usr/bin/k", .name = "K"};
  // Enabling cannot write below a path that is a regular file.
  EXPECT_FALSE(setLaunchAtLogin(setup, true));
  // Disabling fails too: unlink gets ENOTDIR, not ENOENT, so the error is returned rather than
  // read as no entry.
  EXPECT_FALSE(setLaunchAtLogin(setup, false));
}

TEST(UserConfigDir, FollowsXDGThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  // Relative and empty XDG values both fall back to HOME; with neither variable set, the result is
  // empty.
  const std::vector<Case> cases = {
      {"/x/config", "/home/u", "/x/config"},
      {nullptr, "/home/u", "/home/u/.config"},
      {"relative", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {nullptr, nullptr, ""},
  };
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied into strings, because setenv and unsetenv may invalidate the pointers getenv returned.
  const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
  for (const Case& c : cases) {
    c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(userConfigDir(), c.want) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  // Restores the environment for later tests; a variable that was unset stays unset.
  oldXdg ? setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace kestrune
