/*
 * Tests the registration helpers against a temporary HOME. add_to_claude writes an entry naming
 * the server executable into a JSON configuration file, remove_from_claude deletes that entry, and
 * mcp_info with to_json reports what is present. The fixture creates an application folder holding
 * the executable, points HOME into the temporary folder and unsets XDG_CONFIG_HOME; ScopedEnv puts
 * both back afterwards. Refused files are compared by fingerprint before and after to show they
 * stay byte for byte as they were. Written files use two-space indentation, sorted keys and no
 * final line break.
 */
#include "app/mcp_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/testing.h"

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;
namespace mcp = app::mcp_setup;

// A temporary HOME with an application folder holding the server executable.
class McpSetup : public ::testing::Test {
 protected:
  // The file only has to exist as a regular file; its content is never run.
  void SetUp() override {
    fs::create_directories(exe_dir());
    write_file(exe_dir() / "brellin-mcp", "#!/bin/sh\n");
  }
  // The space in the folder name is carried into the command string as it is.
  fs::path exe_dir() const { return tmp_ / "app dir"; }
  // Where Claude Desktop's Linux builds keep their configuration.
  fs::path claude_dir() const { return tmp_ / "home" / ".config" / "Claude"; }
  fs::path config() const { return claude_dir() / "claude_desktop_config.json"; }
  // The folder alone counts as installed; no configuration file is needed.
  void install_claude() const { fs::create_directories(claude_dir()); }
  std::string entry_command() const { return (exe_dir() / "brellin-mcp").string(); }

  TempDir tmp_;
  // Declared after tmp_ so the path exists when used. Members are destroyed in reverse order, so
  // the environment is restored before the folder goes.
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  // Unset so the HOME-based path is the one in use.
  ScopedEnv xdg_config_home_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(McpSetup, RegistersInAFreshConfigurationFile) {
  install_claude();
  ASSERT_TRUE(mcp::add_to_claude(exe_dir()));
  EXPECT_EQ(read_file(config()), "{\n  \"mcpServers\": {\n    \"tovarel-brellin\": {\n      \"command\": \"" +
                                     entry_command() + "\"\n    }\n  }\n}");
  const auto info = mcp::mcp_info(exe_dir());
  EXPECT_TRUE(info.claude_installed);
  EXPECT_TRUE(info.claude_configured);
}

// Our old entry loses its args and env and holds only command. Other servers stay, nested keys are
// sorted, and the escaped é comes back as raw UTF-8. Top-level keys end up as alpha, mcpServers,
// zeta.
TEST_F(McpSetup, KeepsTheUsersOtherSettingsSortedAndReplacesOurEntryWhole) {
  install_claude();
  write_file(config(),
             R"({"zeta": [1, {"b": 2, "a": null}], "mcpServers": {"other": {"command": "x", "args": ["-v"]},
      "tovarel-brellin": {"command": "old", "args": ["--debug"], "env": {"A": "1"}}}, "alpha": "\u00e9"})");
  ASSERT_TRUE(mcp::add_to_claude(exe_dir()));
  const std::string written = read_file(config());
  const auto value = nlohmann::json::parse(written);
  EXPECT_EQ(value["mcpServers"]["tovarel-brellin"], (nlohmann::json{{"command", entry_command()}}));
  EXPECT_EQ(value["mcpServers"]["other"], nlohmann::json::parse(R"({"command": "x", "args": ["-v"]})"));
  EXPECT_EQ(value["zeta"], nlohmann::json::parse(R"([1, {"a": null, "b": 2}])"));
  EXPECT_EQ(value["alpha"], "\xC3\xA9");
  EXPECT_LT(written.find("\"alpha\""), written.find("\"mcpServers\""));
  EXPECT_LT(written.find("\"mcpServers\""), written.find("\"zeta\""));
  EXPECT_EQ(written, value.dump(2)) << "two-space indentation, sorted keys, no final line break";

  ASSERT_TRUE(mcp::remove_from_claude());
  const auto after = nlohmann::json::parse(read_file(config()));
  EXPECT_FALSE(after["mcpServers"].contains("tovarel-brellin"));
  EXPECT_TRUE(after["mcpServers"].contains("other"));
  EXPECT_EQ(after["zeta"], value["zeta"]);
  EXPECT_FALSE(mcp::mcp_info(exe_dir()).claude_configured);
}

// The servers object is kept even when emptied.
TEST_F(McpSetup, RemovingTheOnlyEntryLeavesAnEmptyServersObject) {
  install_claude();
  ASSERT_TRUE(mcp::add_to_claude(exe_dir()));
  ASSERT_TRUE(mcp::remove_from_claude());
  EXPECT_EQ(read_file(config()), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(McpSetup, RefusesFilesItCannotSafelyRewrite) {
  struct Case {
    std::string content;
    std::string error;
  };
  // 100,000 levels of brackets, far past the 512-level limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"[1, 2]", "claude_desktop_config.json is not a JSON object; not touching it"},
      {"\"text\"", "claude_desktop_config.json is not a JSON object; not touching it"},
      {R"({"mcpServers": []})", "the mcpServers entry in claude_desktop_config.json is not an object"},
      {R"({"mcpServers": null})", "the mcpServers entry in claude_desktop_config.json is not an object"},
      {R"({"mcpServers": "x"})", "the mcpServers entry in claude_desktop_config.json is not an object"},
      {R"({"mcpServers": {"other": {}}, )", "claude_desktop_config.json is not valid JSON; not touching it"},
      {"", "claude_desktop_config.json is not valid JSON; not touching it"},
      {"{\"theme\": \"\xff\"}", "claude_desktop_config.json is not valid JSON; not touching it"},
      // Written back, each would lose something of the user's: a value, digits, or the stack.
      {R"({"mcpServers": {"tovarel-brellin": {}}, "a": 1, "a": 2})",
       "claude_desktop_config.json gives a key twice; not touching it"},
      {R"({"mcpServers": {"tovarel-brellin": {}}, "n": 123456789012345678901234567890})",
       "claude_desktop_config.json holds a number that would change when written back; not touching it"},
      {R"({"mcpServers": {"tovarel-brellin": {}}, "deep": )" + deep + "}",
       "claude_desktop_config.json is nested more than 512 levels deep; not touching it"},
  };
  install_claude();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    write_file(config(), c.content);
    const std::string before = testing_support::fingerprint(config());
    const auto result = mcp::add_to_claude(exe_dir());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(testing_support::fingerprint(config()), before) << "the file must stay as it was";
    // Removing our entry from such a file is refused alike; where no entry can be read there is
    // nothing to remove.
    if (const auto removed = mcp::remove_from_claude(); !removed) {
      EXPECT_EQ(removed.error().message(), c.error);
    }
    EXPECT_EQ(testing_support::fingerprint(config()), before);
    (void)mcp::mcp_info(exe_dir());  // looking at such a file is harmless too
  }
}

// Compared as parsed values, so spellings such as 2.50 or 1E5 only need to come back as the same
// number. The limits of 64-bit integers and -0.0 must survive.
TEST_F(McpSetup, NumbersThatWriteBackUnchangedAreRewritten) {
  install_claude();
  write_file(config(), R"({"a": 1.5, "b": 1E5, "c": 18446744073709551615, "d": -0.0, "e": 0.1, "f": 2.50,)"
                       R"( "g": -9223372036854775808, "h": [[[[1e-7]]]]})");
  const auto before = nlohmann::json::parse(read_file(config()));
  ASSERT_TRUE(mcp::add_to_claude(exe_dir()));
  auto after = nlohmann::json::parse(read_file(config()));
  after.erase("mcpServers");
  EXPECT_EQ(after, before);
}

TEST_F(McpSetup, SpecialFilesAreNeitherReadNorTouched) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& file);
    const char* error;
  };
  // A fifo and links to endless devices: reading any of them would block or never end.
  const Case cases[] = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
       "claude_desktop_config.json is not a regular file; not touching it"},
      {"link_to_dev_zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "claude_desktop_config.json is not a regular file; not touching it"},
      {"link_to_dev_urandom", [](const fs::path& f) { fs::create_symlink("/dev/urandom", f); },
       "claude_desktop_config.json is not a regular file; not touching it"},
  };
  install_claude();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config());
    c.make(config());
    const std::string before = testing_support::fingerprint(config());
    // Such a file still counts as installed but never as configured.
    const auto info = mcp::mcp_info(exe_dir());
    EXPECT_TRUE(info.claude_installed);
    EXPECT_FALSE(info.claude_configured);
    EXPECT_EQ(mcp::add_to_claude(exe_dir()).error().message(), c.error);
    EXPECT_TRUE(mcp::remove_from_claude()) << "nothing readable to remove from";
    EXPECT_EQ(testing_support::fingerprint(config()), before);
  }
}

// The configuration path is a folder, so reading fails with error 21 and the folder is left in
// place.
TEST_F(McpSetup, AnUnreadableConfigurationIsLeftAlone) {
  install_claude();
  fs::create_directory(config());
  const auto result = mcp::add_to_claude(exe_dir());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "could not read claude_desktop_config.json: Is a directory (os error 21); not touching it");
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_TRUE(mcp::remove_from_claude()) << "nothing readable to remove from";
}

// The executable is checked first. With it missing and no client folder, its message wins, and the
// missing-folder message only shows once the executable is found. An unset or empty HOME then
// makes the folder unfindable for both add and remove.
TEST_F(McpSetup, RegistrationPreconditionsInOrder) {
  EXPECT_EQ(mcp::add_to_claude(tmp_ / "nowhere").error().message(),
            "brellin-mcp was not found next to the app. Reinstalling fixes this.");
  EXPECT_EQ(mcp::add_to_claude(exe_dir()).error().message(),
            "Claude Desktop does not seem to be installed (no Claude folder in Application Support). Install "
            "it from "
            "https://claude.ai/download, or use the config snippet with another MCP client.");
  EXPECT_FALSE(fs::exists(claude_dir())) << "no folder is created";
  home_.set(std::nullopt);
  EXPECT_EQ(mcp::add_to_claude(exe_dir()).error().message(), "cannot locate Claude Desktop's config folder");
  EXPECT_EQ(mcp::remove_from_claude().error().message(), "cannot locate Claude Desktop's config folder");
  home_.set("");
  EXPECT_EQ(mcp::add_to_claude(exe_dir()).error().message(), "cannot locate Claude Desktop's config folder");
}

// An absolute XDG_CONFIG_HOME wins and works without HOME. A relative one is ignored, giving no
// path while HOME is unset and the HOME path once it is back.
TEST_F(McpSetup, ConfigurationLiesWhereClaudeDesktopKeepsItOnLinux) {
  EXPECT_EQ(mcp::claude_config_path(), claude_dir() / "claude_desktop_config.json");
  xdg_config_home_.set((tmp_ / "xdg").string());
  EXPECT_EQ(mcp::claude_config_path(), tmp_ / "xdg" / "Claude" / "claude_desktop_config.json");
  home_.set(std::nullopt);
  EXPECT_EQ(mcp::claude_config_path(), tmp_ / "xdg" / "Claude" / "claude_desktop_config.json");
  xdg_config_home_.set("relative/xdg");  // not an absolute path: ignored, as the base directory rules say
  EXPECT_EQ(mcp::claude_config_path(), std::nullopt);
  home_.set((tmp_ / "home").string());
  EXPECT_EQ(mcp::claude_config_path(), claude_dir() / "claude_desktop_config.json");
}

// Without our entry nothing is written. No file is created, and the odd spacing of an existing
// file survives.
TEST_F(McpSetup, RemoveWritesNothingWithoutOurEntry) {
  install_claude();
  EXPECT_TRUE(mcp::remove_from_claude());
  EXPECT_FALSE(fs::exists(config()));
  const std::string other = R"({"mcpServers":{"other":{"command":"x"}},  "b": 1})";
  write_file(config(), other);
  EXPECT_TRUE(mcp::remove_from_claude());
  EXPECT_EQ(read_file(config()), other);
}

// Each field is worked out on its own. Any value under our key, even 7, counts as configured. exe
// and snippet depend only on the executable, and invalid JSON reads as not configured without an
// error.
TEST_F(McpSetup, InfoReportsEachPieceOnItsOwn) {
  auto info = mcp::mcp_info(tmp_ / "nowhere");
  EXPECT_EQ(mcp::to_json(info).dump(),
            R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");

  install_claude();
  write_file(config(), R"({"mcpServers": {"tovarel-brellin": 7}})");
  info = mcp::mcp_info(tmp_ / "nowhere");
  EXPECT_TRUE(info.claude_installed);
  EXPECT_TRUE(info.claude_configured) << "any value under our key counts";

  info = mcp::mcp_info(exe_dir());
  ASSERT_TRUE(info.exe);
  EXPECT_EQ(*info.exe, entry_command());
  EXPECT_EQ(info.snippet, "{\n  \"mcpServers\": {\n    \"tovarel-brellin\": {\n      \"command\": \"" +
                              entry_command() + "\"\n    }\n  }\n}");

  write_file(config(), "not json");
  EXPECT_FALSE(mcp::mcp_info(exe_dir()).claude_configured);
}

// A folder in the executable's place is refused, a link to a regular file is accepted, and no
// application folder gives no path.
TEST_F(McpSetup, ServerMustBeARegularFile) {
  fs::remove(exe_dir() / "brellin-mcp");
  fs::create_directory(exe_dir() / "brellin-mcp");
  EXPECT_FALSE(mcp::exe_path(exe_dir()));
  fs::remove(exe_dir() / "brellin-mcp");
  write_file(tmp_ / "real", "x");
  fs::create_symlink(tmp_ / "real", exe_dir() / "brellin-mcp");
  EXPECT_TRUE(mcp::exe_path(exe_dir()));
  EXPECT_FALSE(mcp::exe_path(std::nullopt));
}

// The stray \xff and the cut-short \xe2\x82 each become one replacement character, while the
// complete \xc3\xa9 passes through unchanged.
TEST(McpSnippet, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string text = mcp::snippet(fs::path("/opt/a\xff\xe2\x82/b\xc3\xa9"));
  EXPECT_NE(text.find("\"/opt/a\xEF\xBF\xBD\xEF\xBF\xBD/b\xC3\xA9\""), std::string::npos) << text;
}

}  // namespace
