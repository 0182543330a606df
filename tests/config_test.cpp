/*
 * Checks where the service's configuration comes from and what becomes of it: defaults derived
 * from environment variables, the search for the editor, loading and saving config.json, and the
 * refusal of bad files. The fixture puts the environment in a known state, then each test sets the
 * variables and files it needs inside its sandbox and calls the configuration functions directly.
 * Because variables and the working folder belong to the whole process, the order of steps within
 * a test matters: later checks build on what earlier ones set. The last test needs no fixture and
 * holds the service page against the table of fields.
 */
#include "agent/config.hpp"

#include <gtest/gtest.h>

#include "common/token.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;

// Each test runs with its own HOME and no Windows folders in the environment.
class ConfigTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the sandbox path is ready. Clearing the Windows
  // variables keeps the values of the machine, or of an earlier test, out of the results.
  void SetUp() override {
    setenv("HOME", (sandbox / "home").c_str(), 1);
    for (const char* var : {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"}) unsetenv(var);
    old_cwd = fs::current_path();
  }
  // Runs before the members are destroyed, so the process has left the sandbox folder by the time
  // the sandbox goes.
  void TearDown() override { fs::current_path(old_cwd); }

  // Declared before config_home, whose initializer uses its path.
  test::Sandbox sandbox;
  test::ScopedConfigHome config_home{sandbox / "xdg"};
  fs::path old_cwd;
};

TEST_F(ConfigTest, DefaultRootFollowsLocalAppData) {
  EXPECT_EQ(default_root(), sandbox / "home" / ".tsly" / "jianying-bridge");
  // An empty variable counts as unset: the root stays under HOME.
  setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(default_root(), sandbox / "home" / ".tsly" / "jianying-bridge");
  setenv("LOCALAPPDATA", (sandbox / "local").c_str(), 1);
  EXPECT_EQ(default_root(), sandbox / "local" / "TSLY" / "JianyingBridge");
  BridgeConfig config = BridgeConfig::defaults();
  EXPECT_EQ(config.workspace_dir,
            (sandbox / "local" / "TSLY" / "JianyingBridge" / "workspace").string());
  EXPECT_EQ(config.listen_host, "127.0.0.1");
  EXPECT_EQ(config.listen_port, 18787);
  // 4 GiB, one more than an unsigned 32-bit integer can hold.
  EXPECT_EQ(config.max_upload_bytes, 4294967296);
  EXPECT_EQ(config.export_poll_seconds.dump(), "2.0");
}

TEST_F(ConfigTest, EditorSearchTakesFirstExistingCandidateAndNeverTheWorkingFolder) {
  // A program planted relative to the working folder is never found.
  test::write_text(sandbox / "JianyingPro" / "JianyingPro.exe", "x");
  // With all three variables unset, a candidate built on an empty prefix would be the relative
  // path JianyingPro/JianyingPro.exe, which exists here.
  fs::current_path(sandbox.path());
  EXPECT_EQ(detect_jianying_executable(), "");

  setenv("PROGRAMFILES(X86)", (sandbox / "pf86").c_str(), 1);
  test::write_text(sandbox / "pf86" / "JianyingPro" / "JianyingPro.exe", "x");
  EXPECT_EQ(detect_jianying_executable(), (sandbox / "pf86/JianyingPro/JianyingPro.exe").string());

  // The copy under PROGRAMFILES(X86) is still there, so this result shows that LOCALAPPDATA takes
  // precedence.
  setenv("LOCALAPPDATA", (sandbox / "local").c_str(), 1);
  test::write_text(sandbox / "local" / "JianyingPro" / "JianyingPro.exe", "x");
  EXPECT_EQ(detect_jianying_executable(), (sandbox / "local/JianyingPro/JianyingPro.exe").string());
  fs::create_directories(sandbox / "local" / "JianyingPro" / "Apps" / "JianyingPro.exe");
  EXPECT_EQ(detect_jianying_executable(), (sandbox / "local/JianyingPro/JianyingPro.exe").string())
      << "a folder is not a program";
}

TEST_F(ConfigTest, LoadTakesStoredValuesUnchangedAndIgnoresUnknownKeys) {
  // A program the search can find, so that the empty stored path below is a real choice against
  // it.
  setenv("PROGRAMFILES", (sandbox / "pf").c_str(), 1);
  test::write_text(sandbox / "pf" / "JianyingPro" / "JianyingPro.exe", "x");
  auto path = sandbox / "config.json";
  test::write_text(path, R"({"workspace_dir": "~/w", "listen_port": 9000, "extra": [1],
    "export_poll_seconds": 3, "export_stable_seconds": 0.5, "access_token": "plain",
    "jianying_executable": ""})");
  BridgeConfig config = BridgeConfig::load(path);
  EXPECT_EQ(config.workspace_dir, "~/w");
  EXPECT_EQ(config.listen_port, 9000);
  EXPECT_EQ(config.access_token, "plain");
  EXPECT_EQ(config.jianying_executable, "") << "a stored empty path wins over the search";
  EXPECT_EQ(config.platform_base_url, "");

  config.save(path);
  // The token must not be readable in the saved file, yet loading that file below gives back
  // "plain".
  EXPECT_EQ(test::read_text(path).find("plain"), std::string::npos);
  Json saved = Json::parse(test::read_text(path));
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  // The order is checked as well as the set; "extra" is gone, and keys absent from the loaded file
  // are written too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "workspace_dir", "platform_base_url", "access_token", "listen_host", "listen_port",
                "export_poll_seconds", "max_upload_bytes", "export_stable_seconds",
                "jianying_export_dir", "jianying_executable", "upload_retry_max_seconds",
                "upload_limit_kib", "download_limit_kib", "bandwidth_schedule"}));
  // The number keeps the form it was given: 3 does not become 3.0.
  EXPECT_EQ(saved["export_poll_seconds"].dump(), "3");
  EXPECT_EQ(saved["export_stable_seconds"].dump(), "0.5");
  EXPECT_EQ(BridgeConfig::load(path).access_token, "plain");

  // Without the key the search result fills the editor path.
  test::write_text(path, R"({"workspace_dir": "w"})");
  EXPECT_EQ(BridgeConfig::load(path).jianying_executable,
            (sandbox / "pf/JianyingPro/JianyingPro.exe").string());
}

// The byte 0xFE never occurs in UTF-8, and 18446744073709551615 is 2^64 - 1, beyond a signed
// 64-bit integer.
TEST_F(ConfigTest, BadFilesAreRefusedWithTheFileAndProblemNamed) {
  struct Case {
    std::string bytes;
    std::string message_part;
  } cases[] = {
      {"{\"workspace_dir\": \"\xfe\"}", "is not UTF-8 text"},
      {"{\"workspace_dir\": ", "is not JSON"},
      {"[1, 2]", "must hold a JSON object, not an array"},
      {"\"text\"", "must hold a JSON object, not a string"},
      {R"({"listen_port": "abc"})", "\"listen_port\" must be a whole number, not a string"},
      {R"({"listen_port": null})", "\"listen_port\" must be a whole number, not null"},
      {R"({"listen_port": 80.5})", "\"listen_port\" must be a whole number, not a real number"},
      {R"({"export_poll_seconds": true})", "\"export_poll_seconds\" must be a number"},
      {R"({"workspace_dir": 5})", "\"workspace_dir\" must be a string, not a whole number"},
      {R"({"max_upload_bytes": 18446744073709551615})", "\"max_upload_bytes\" must be a whole"},
  };
  auto path = sandbox / "config.json";
  for (const Case& c : cases) {
    test::write_text(path, c.bytes);
    try {
      BridgeConfig::load(path);
      // Reached only if load accepted the bad file.
      ADD_FAILURE() << c.bytes;
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(path.string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
    }
    // A refused file is left byte for byte as it was.
    EXPECT_EQ(test::read_text(path), c.bytes);
  }
}

// docs/service.md's "## Configuration" section has a row "| `key` | ..." for every key.
TEST(ConfigDocs, TheServicePageHasARowForEveryKey) {
  const std::string page = test::read_text(SERVICE_PAGE);
  const std::size_t start = page.find("\n## Configuration\n");
  ASSERT_NE(start, std::string::npos) << SERVICE_PAGE << " has no configuration section";
  // Searching from start + 1 skips the section's own heading. If no heading follows, find gives
  // npos, and npos - start still exceeds what is left, so substr stops at the end of the page.
  const std::string section = page.substr(start, page.find("\n## ", start + 1) - start);
  for (const ConfigField& field : CONFIG_FIELDS) {
    // The newline ties the match to the start of a row, and the backticks keep a longer key from
    // passing for this one.
    const std::string row = "\n| `" + std::string(field.key) + "` |";
    EXPECT_NE(section.find(row), std::string::npos) << field.key << " has no row";
  }
}

}  // namespace
}  // namespace tsly
