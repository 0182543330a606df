// config.json as the installer reads and merges it, the settings window's export-folder rule
// with its Windows path-text rules, the upload limit in MB/s, the command line, and what
// failures tell the user to do.

#include <gtest/gtest.h>

#include <memory>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "installer/config_merge.hpp"
#include "installer/failure.hpp"
#include "installer/program.hpp"
#include "installer/settings_model.hpp"
#include "installer/status_page.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;
using namespace tsly::installer;

// Being set depends on the value, not on the key being there: a stored 0 or null reads the same as
// the missing key "b". The merge tests below rest on this, since a value that is not set is
// refilled and a set one is kept.
TEST(ConfigMerge, AKeyIsSetWhenItsValueIsNotEmpty) {
  Json object = {{"a", 1}, {"zero", 0}, {"text", "x"}, {"none", nullptr}};
  EXPECT_TRUE(is_set(object, "a"));
  EXPECT_TRUE(is_set(object, "text"));
  EXPECT_FALSE(is_set(object, "zero"));
  EXPECT_FALSE(is_set(object, "none"));
  EXPECT_FALSE(is_set(object, "b"));
}

TEST(ConfigMerge, FirstInstallWritesEveryKeyInTheInstallOrder) {
  // The merge starts from an empty object, so the export folder comes straight from the third
  // argument.
  Json merged = merge_install_config(Json::object(), "/w", "/w/exports");
  // Comparing file text instead of Json values makes the key order and the form of each number
  // part of the check. The 4294967296 bytes are 4 * 1024^3, which no longer fits in 32 bits.
  EXPECT_EQ(json_file_text(merged), json_file_text(Json::parse(R"({
    "workspace_dir": "/w", "jianying_export_dir": "/w/exports", "listen_host": "127.0.0.1",
    "listen_port": 18787, "export_poll_seconds": 2.0, "max_upload_bytes": 4294967296,
    "export_stable_seconds": 2.0, "platform_base_url": "", "access_token": "",
    "jianying_executable": "", "upload_retry_max_seconds": 300.0, "upload_limit_kib": 0,
    "download_limit_kib": 0, "bandwidth_schedule": ""})")));
  // The two sides above pass through the same writer, so they would agree even if it dropped the
  // fraction. Looking for the literal "2.0" and "300.0" pins down that whole floating-point values
  // keep their decimal point in the file.
  EXPECT_NE(json_file_text(merged).find("\"export_poll_seconds\": 2.0"), std::string::npos);
  EXPECT_NE(json_file_text(merged).find("\"upload_retry_max_seconds\": 300.0"), std::string::npos);
}

TEST(ConfigMerge, ReinstallKeepsSetValuesInPlaceAndRefillsEmptyOnes) {
  // The fixture mixes three groups: keys the merge does not know ("mine", "later"), set values,
  // and one key for each way of being empty. They are interleaved and out of install order, so a
  // merge that rebuilt the object in its own order would fail the key check below.
  Json present = Json::parse(R"({
    "mine": {"keep": [1, 2]}, "listen_port": 0, "platform_base_url": "https://p.example",
    "workspace_dir": "/old", "access_token": "tsly-protected:abc", "jianying_export_dir": "",
    "export_poll_seconds": 3, "listen_host": null, "max_upload_bytes": false,
    "export_stable_seconds": [], "jianying_executable": {}, "upload_retry_max_seconds": 0,
    "later": "x"})");
  Json merged = merge_install_config(present, "/new", "/new/exports");
  // The expected order is the stored order followed by the three keys the fixture lacks, in the
  // order a first install writes them. A refilled key such as "listen_port" keeps its old
  // position.
  std::vector<std::string> expected_keys = keys_of(present);
  for (const char* added : {"upload_limit_kib", "download_limit_kib", "bandwidth_schedule"}) {
    expected_keys.push_back(added);
  }
  EXPECT_EQ(keys_of(merged), expected_keys) << "present keys keep their place, missing ones follow";
  EXPECT_EQ(merged["mine"], present["mine"]);
  EXPECT_EQ(merged["later"], "x");
  // The workspace is the exception to keeping set values: "/old" is set, yet the folder chosen for
  // this install replaces it.
  EXPECT_EQ(merged["workspace_dir"], "/new");
  EXPECT_EQ(merged["platform_base_url"], "https://p.example");
  EXPECT_EQ(merged["access_token"], "tsly-protected:abc");
  // Json compares 3 and 3.0 as equal, so an equality check would miss an integer being turned into
  // a floating-point number. The written text shows the difference, and the same holds for "2.0"
  // and "300.0" below.
  EXPECT_EQ(json_answer_text(merged["export_poll_seconds"]), "3") << "a set value stays as is";
  // null, false, 0, "", [] and {} count as not set.
  EXPECT_EQ(merged["listen_port"], 18787);
  EXPECT_EQ(merged["jianying_export_dir"], "/new/exports");
  EXPECT_EQ(merged["listen_host"], "127.0.0.1");
  EXPECT_EQ(merged["max_upload_bytes"], 4294967296);
  EXPECT_EQ(json_answer_text(merged["export_stable_seconds"]), "2.0");
  // The default is itself an empty string, so after this merge the key still counts as not set.
  // Merging again refills it with the same "", which changes nothing.
  EXPECT_EQ(merged["jianying_executable"], "");
  EXPECT_EQ(json_answer_text(merged["upload_retry_max_seconds"]), "300.0");

  // Two stored keys take positions 0 and 1, so the first missing key of the install order,
  // "workspace_dir", lands at position 2. The export folder lies outside the workspace and differs
  // from the "/w/e" passed in, yet it is kept because it is set.
  Json again = merge_install_config(
      Json::parse(R"({"jianying_export_dir": "E:\\exports", "listen_port": 19000})"), "/w", "/w/e");
  EXPECT_EQ(again["jianying_export_dir"], "E:\\exports") << "a set export folder stays put";
  EXPECT_EQ(keys_of(again)[0], "jianying_export_dir");
  EXPECT_EQ(keys_of(again)[2], "workspace_dir") << "missing keys are added at the end";
}

TEST(ConfigMerge, UnreadableFilesLoadAsEmptyObjects) {
  Sandbox sandbox;
  // The contents fail at different stages: two do not parse as JSON at all (cut off, empty), two
  // parse but are not objects, and one has a broken byte sequence, since \xC3 needs a continuation
  // byte and \x28 is not one. The caller gets the same empty object each time and can merge into
  // it as on a first install.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"malformed", "{\"workspace_dir\": "},
      {"array", "[1, 2]"},
      {"string", "\"text\""},
      {"not-utf8", "{\"workspace_dir\": \"\xC3\x28\"}"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    write_text(sandbox / c.name, c.bytes);
    EXPECT_EQ(load_existing_config(sandbox / c.name), Json::object()) << c.name;
  }
  EXPECT_EQ(load_existing_config(sandbox / "missing"), Json::object());
  // A folder exists at the path but cannot be read as a file, so a check for existence alone would
  // not be enough here.
  fs::create_directories(sandbox / "folder");
  EXPECT_EQ(load_existing_config(sandbox / "folder"), Json::object());
  // The counter-case: a readable object is returned with its keys in file order, "b" before "a",
  // and non-ASCII text in a value does not make it count as unreadable.
  write_text(sandbox / "good", "{\"b\": 1, \"a\": \"\u5de5\"}");
  EXPECT_EQ(keys_of(load_existing_config(sandbox / "good")), (std::vector<std::string>{"b", "a"}));
}

TEST(ExportFolderRule, OnlyAFolderDirectlyInsideTheOldWorkspaceFollows) {
  struct Case {
    // Both paths are plain strings, so swapping the arguments of export_folder_follows would still
    // compile. The export folder comes first and the old workspace second.
    const char* export_dir;
    const char* workspace;
    bool follows;
  } cases[] = {
      {"D:\\TSLY\\ws\\exports", "D:\\TSLY\\ws", true},
      {"", "D:\\TSLY\\ws", true},                                     // nothing stored
      {"d:\\tsly\\WS\\exports", "D:\\TSLY\\ws", true},                // letter case
      {"D:/TSLY/ws/exports", "D:\\TSLY\\ws", true},                   // separators
      {"D:\\TSLY\\ws\\exports\\", "D:\\TSLY\\ws\\", true},            // trailing separators
      {"D:\\TSLY\\\\ws\\.\\exports", "D:\\TSLY\\ws", true},           // repeated separators, "."
      {"D:\\TSLY\\STRASSE\\exports", "D:\\TSLY\\straße", true},       // full case folding
      {"D:\\TSLY\\ws\\exports\\deeper", "D:\\TSLY\\ws", false},       // nested deeper
      {"D:\\TSLY\\ws", "D:\\TSLY\\ws", false},                        // the workspace itself
      {"C:\\Users\\me\\Videos\\JianyingPro", "D:\\TSLY\\ws", false},  // outside
      {"D:\\TSLY\\ws2\\exports", "D:\\TSLY\\ws", false},
      {"\\ws\\exports", "ws", false},  // rooted differs from relative
      {"/home/me/ws/exports", "/home/me/ws", true},
      {"exports", "", true},
  };
  // The table runs without a platform check, so the Windows rules on letter case and separators
  // hold wherever the tests run. In effect the last name is taken off the export folder and the
  // rest must equal the workspace: "exports" leaves an empty parent, which matches an empty
  // workspace, while "ws2" does not match "ws" although it begins with it.
  for (const auto& c : cases) {
    EXPECT_EQ(export_folder_follows(c.export_dir, c.workspace), c.follows)
        << c.export_dir << " | " << c.workspace;
  }
}

TEST(ExportFolderRule, SettingsMergeChangesOnlyTheTwoKeys) {
  Json stored = Json::parse(R"({"access_token": "t", "workspace_dir": "~/old",
    "jianying_export_dir": "~/old/exports", "listen_port": 19001, "x": [1]})");
  Json merged = merge_settings_config(stored, "/new", "/new/exports");
  // A stored "~" workspace counts with the home folder in its place; the export folder
  // "~/old/exports" is compared as stored and does not lie in "<home>/old".
  EXPECT_EQ(merged["jianying_export_dir"], "~/old/exports");
  // The expectation is a copy of the stored object with one value replaced. Comparing the texts
  // therefore also proves that the token, the port, the unknown key "x" and the key order come
  // through untouched.
  Json expected = stored;
  expected["workspace_dir"] = "/new";
  EXPECT_EQ(json_file_text(merged), json_file_text(expected));

  // The stored workspace is still "~/old", but the export folder is now spelled with the real home
  // path. The expanded workspace is then its direct parent, so the export folder moves along to
  // the new workspace.
  stored["jianying_export_dir"] = path_text(home_dir() / "old" / "exports");
  merged = merge_settings_config(stored, "/new", "/new/exports");
  EXPECT_EQ(merged["jianying_export_dir"], "/new/exports");
  EXPECT_EQ(keys_of(merged), keys_of(stored));

  // A stored value that is not an object is treated as having no keys, so the result holds just
  // the two folders, workspace first.
  EXPECT_EQ(json_file_text(merge_settings_config(Json::array(), "/n", "/n/exports")),
            json_file_text(Json{{"workspace_dir", "/n"}, {"jianying_export_dir", "/n/exports"}}));
}

// What the user is told to do, from the failure's code: the portable conditions everywhere, the
// system's own codes on Windows.
TEST(MessageText, CausesAUserCanActOnAreSaidInChinese) {
  // These are beginnings of the sentences, not whole ones. They are shared by the portable and the
  // Windows rows, so two codes for the same condition must lead to the same advice.
  const std::string denied = "没有访问权限", full = "磁盘已满", long_path = "路径太长",
                    in_the_way = "路径中有一个文件占用了文件夹的位置",
                    port = "另一个程序正在使用桥接程序的端口", drive = "这台电脑没有驱动器 D:";
  auto said = [](const std::exception& failure) { return plain_cause_sentence(failure); };
  using Failure = std::shared_ptr<const std::system_error>;
  auto generic = [](std::errc code) {
    return std::make_shared<std::system_error>(std::make_error_code(code), "x");
  };
  struct Case {
    Failure failure;
    std::string starts_with;
  };
  std::vector<Case> cases = {
      {generic(std::errc::permission_denied), denied},
      {generic(std::errc::read_only_file_system), denied},
      {generic(std::errc::no_space_on_device), full},
      {generic(std::errc::filename_too_long), long_path},
      {generic(std::errc::not_a_directory), in_the_way},
      {generic(std::errc::address_in_use), port},
      {std::make_shared<DriveMissing>("D:"), drive},
      {generic(std::errc::io_error), ""},
  };
  // The numbers below mean these conditions only in the Windows system category. Elsewhere that
  // category holds errno values, where 5 on Linux is an input/output error, so the rows are added
  // at run time on Windows alone.
  if (tsly::executable_suffix() == ".exe") {
    auto win32 = [](int code) {
      return std::make_shared<std::system_error>(code, std::system_category(), "x");
    };
    cases.push_back({win32(5), denied});        // ERROR_ACCESS_DENIED
    cases.push_back({win32(112), full});        // ERROR_DISK_FULL
    cases.push_back({win32(206), long_path});   // ERROR_FILENAME_EXCED_RANGE
    cases.push_back({win32(267), in_the_way});  // ERROR_DIRECTORY
    cases.push_back({win32(10048), port});      // WSAEADDRINUSE
    // Although this is an access error by name, the row expects the port sentence and not the one
    // about missing access rights.
    cases.push_back({win32(10013), port});      // WSAEACCES: a port held for exclusive use
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure->code().message());
    const std::string sentence = said(*c.failure);
    // Searching backwards from position 0 is a test for "starts with". An empty prefix matches any
    // text, so the next check is what makes the io_error row demand that no advice is given.
    EXPECT_EQ(sentence.rfind(c.starts_with, 0), 0u) << sentence;
    EXPECT_EQ(sentence.empty(), c.starts_with.empty()) << sentence;
    if (sentence.empty()) continue;
    // The advice goes right after what failed, before the system's detail.
    const std::string box = failure_text(StepFailure("无法创建工作目录：D:\\w", *c.failure), true);
    // The position is counted in UTF-8 bytes: the length of the step's text plus one line break.
    // Finding the sentence exactly there proves that nothing stands between the failed step and
    // the advice.
    EXPECT_EQ(box.find(sentence), std::string("无法创建工作目录：D:\\w\n").size()) << box;
  }
  // An exception without an error code gives nothing to derive advice from, so the sentence is
  // empty.
  EXPECT_EQ(said(std::runtime_error("x")), "");
}

TEST(CommandLine, DeploymentSwitchesAndUsageErrors) {
  using Mode = Command::Mode;
  // The first argument is the program's own name, as in argv. The last three fields have defaults
  // so that rows without transfer or pause values can leave them out. An empty optional means the
  // switch was not given, which differs from a given 0 or "". A pause until tomorrow shares its
  // mode with a timed pause and is recognised by having no minutes.
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::optional<std::string> workspace;
    bool autostart;
    std::optional<std::int64_t> upload_limit_kib = {};
    std::optional<std::string> bandwidth_schedule = {};
    std::optional<std::int64_t> pause_minutes = {};
  } cases[] = {
      {{"p"}, Mode::install_window, {}, true},
      {{"p", "--anything"}, Mode::install_window, {}, true},
      {{"p", "--install", "--workspace", "C:\\工作区"}, Mode::install_window, "C:\\工作区", true},
      {{"p", "--install", "--quiet"}, Mode::install_quiet, {}, true},
      {{"p", "--quiet", "--install", "--workspace=D:\\w", "--no-autostart"},
       Mode::install_quiet,
       "D:\\w",
       false},
      {{"p", "--uninstall"}, Mode::uninstall, {}, true},
      {{"p", "--uninstall", "--quiet"}, Mode::uninstall_quiet, {}, true},
      {{"p", "--configure", "--x"}, Mode::configure, {}, true},
      {{"p", "--quiet"}, Mode::usage, {}, true},
      {{"p", "--install", "--quiet", "--bogus"}, Mode::usage, {}, true},
      {{"p", "--install", "--quiet", "--workspace"}, Mode::usage, {}, true},
      {{"p", "--install", "--workspace="}, Mode::usage, "", true},
      {{"p", "--uninstall", "--install"}, Mode::usage, {}, true},
      {{"p", "--uninstall", "--quiet", "--no-autostart"}, Mode::usage, {}, false},
      {{"p", "--install", "--configure"}, Mode::usage, {}, true},
      {{"p", "--status-page"}, Mode::status_page, {}, true},
      {{"p", "--status-page", "--x"}, Mode::status_page, {}, true},
      {{"p", "--status-page", "--configure"}, Mode::configure, {}, true},
      {{"p", "--install", "--status-page"}, Mode::usage, {}, true},
      {{"p", "--uninstall", "--status-page"}, Mode::usage, {}, true},
      // The transfer settings of an install and the control commands.
      {{"p", "--install", "--quiet", "--upload-limit", "2048"},
       Mode::install_quiet,
       {},
       true,
       2048},
      {{"p", "--install", "--quiet", "--upload-limit=0",
        "--bandwidth-schedule=mon-fri 08:00-18:00 up=512"},
       Mode::install_quiet,
       {},
       true,
       0,
       "mon-fri 08:00-18:00 up=512"},
      // An empty schedule is a value: it clears the stored one.
      {{"p", "--bandwidth-schedule", ""}, Mode::install_window, {}, true, {}, ""},
      {{"p", "--upload-limit", "9223372036854775807"},
       Mode::install_window,
       {},
       true,
       9223372036854775807},
      {{"p", "--install", "--upload-limit", "-1"}, Mode::usage, {}, true},
      {{"p", "--install", "--upload-limit", "1.5"}, Mode::usage, {}, true},
      {{"p", "--install", "--upload-limit", "+5"}, Mode::usage, {}, true},
      {{"p", "--install", "--upload-limit", ""}, Mode::usage, {}, true},
      {{"p", "--install", "--upload-limit", "9223372036854775808"}, Mode::usage, {}, true},
      {{"p", "--upload-limit", "2 MB"}, Mode::usage, {}, true},
      {{"p", "--install", "--quiet", "--upload-limit"}, Mode::usage, {}, true},
      {{"p", "--install", "--bandwidth-schedule", "a\nb"}, Mode::usage, {}, true},
      {{"p", "--install", "--bandwidth-schedule", "a\rb"}, Mode::usage, {}, true},
      {{"p", "--install", "--bandwidth-schedule", "\xff"}, Mode::usage, {}, true},
      {{"p", "--uninstall", "--upload-limit", "5"}, Mode::usage, {}, true},
      {{"p", "--pause", "30"}, Mode::pause, {}, true, {}, {}, 30},
      {{"p", "--pause=1"}, Mode::pause, {}, true, {}, {}, 1},
      {{"p", "--pause-until-tomorrow"}, Mode::pause, {}, true},
      {{"p", "--resume"}, Mode::resume, {}, true},
      {{"p", "--pause"}, Mode::usage, {}, true},
      {{"p", "--pause", "0"}, Mode::usage, {}, true},
      {{"p", "--pause", "-5"}, Mode::usage, {}, true},
      {{"p", "--pause", "5m"}, Mode::usage, {}, true},
      {{"p", "--pause", "--resume"}, Mode::usage, {}, true},
      {{"p", "--pause", "5", "--resume"}, Mode::usage, {}, true},
      {{"p", "--resume", "--resume"}, Mode::usage, {}, true},
      {{"p", "--resume", "--x"}, Mode::usage, {}, true},
      {{"p", "--configure", "--pause-until-tomorrow"}, Mode::usage, {}, true},
      {{"p", "--install", "--quiet", "--resume"}, Mode::usage, {}, true},
  };
  for (const auto& c : cases) {
    const Command command = parse_command(c.args);
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(command.mode, c.mode);
    // For a usage error just the mode is checked. The other fields may hold whatever was parsed
    // before the error, so the values in those rows are not compared.
    if (c.mode != Mode::usage) {
      EXPECT_EQ(command.workspace, c.workspace);
      EXPECT_EQ(command.autostart, c.autostart);
      EXPECT_EQ(command.transfer.upload_limit_kib, c.upload_limit_kib);
      EXPECT_EQ(command.transfer.bandwidth_schedule, c.bandwidth_schedule);
      EXPECT_EQ(command.pause_minutes, c.pause_minutes);
    }
  }
}

// What the settings window shows of a stored limit, and what it stores for an entry: MB/s on
// the screen, KiB/s in the file, and a text that is no number >= 0 refused.
TEST(UploadLimit, MegabytesPerSecondShownAndKibibytesStored) {
  // The text is the stored KiB/s divided by 1024: 1536 gives "1.5" and 100 gives "0.09765625".
  // Dividing by a power of two always ends after finitely many decimals, so the exact value can be
  // shown. Missing, zero, negative, fractional and string values all show as an empty field.
  struct Shown {
    Json stored;
    std::string text;
  } shown[] = {
      {Json::object(), ""},
      {{{"upload_limit_kib", 0}}, ""},
      {{{"upload_limit_kib", 2048}}, "2"},
      {{{"upload_limit_kib", 512}}, "0.5"},
      {{{"upload_limit_kib", 1536}}, "1.5"},
      {{{"upload_limit_kib", 100}}, "0.09765625"},
      {{{"upload_limit_kib", 1}}, "0.0009765625"},
      {{{"upload_limit_kib", 1048576}}, "1024"},
      {{{"upload_limit_kib", -5}}, ""},
      {{{"upload_limit_kib", 2.5}}, ""},
      {{{"upload_limit_kib", "2048"}}, ""},
  };
  for (const Shown& c : shown) {
    SCOPED_TRACE(c.stored.dump());
    EXPECT_EQ(upload_limit_text(c.stored), c.text);
    // What is shown is stored back unchanged.
    if (!c.text.empty()) {
      // Going back multiplies by 1024, so 0.09765625 becomes 100 again, and saving the window
      // without an edit keeps the limit. Rows with an empty text are skipped because their key may
      // be missing, and a stored -5 or "2048" has no text to come back from.
      EXPECT_EQ(upload_limit_kib(c.text), c.stored.at("upload_limit_kib").get<std::int64_t>());
    }
  }

  // A blank entry and zero both store 0, while an empty optional means the entry is refused. Other
  // values are multiplied by 1024 and rounded, with 1 as the least result for anything above zero:
  // 0.0001 gives 0.1024 and is raised to 1, 0.0011 gives 1.1264 and becomes 1, 0.0016 gives 1.6384
  // and becomes 2. The largest accepted entry, 8796093022208, gives exactly 2^53, up to which a
  // double holds every whole number; one more is refused.
  struct Stored {
    std::string text;
    std::optional<std::int64_t> kib;
  } stored[] = {
      {"", 0},
      {" \t", 0},
      {"\u3000", 0},  // an ideographic space only
      {"0", 0},
      {"0.0", 0},
      {"2", 2048},
      {" 2 ", 2048},
      {"0.5", 512},
      {".5", 512},
      {"3.", 3072},
      {"1.25", 1280},
      {"0.0001", 1},  // rounds to nothing, yet a limit was asked for
      {"0.00073", 1},
      {"0.0011", 1},
      {"0.0016", 2},
      {"\uFF12", 2048},             // full-width digit
      {"\uFF10\uFF0E\uFF15", 512},  // full-width "0.5"
      {"8796093022208", 9007199254740992},
      {"8796093022209", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+2", std::nullopt},
      {"1e3", std::nullopt},
      {"1,5", std::nullopt},
      {"2MB", std::nullopt},
      {"1.2.3", std::nullopt},
      {".", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"2 2", std::nullopt},
  };
  for (const Stored& c : stored) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(upload_limit_kib(c.text), c.kib);
  }
}

TEST(ConfigMerge, TransferChoicesReplaceOnlyWhatIsGiven) {
  // The two transfer keys stand apart, with other keys between and after them, so a replacement
  // that removed a key and added it again would change the order and fail.
  const Json stored = Json::parse(
      R"({"upload_limit_kib": 100, "x": 1, "bandwidth_schedule": "old", "listen_port": 9})");
  struct Case {
    std::optional<std::int64_t> upload_limit_kib;
    std::optional<std::string> bandwidth_schedule;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt,
       R"({"upload_limit_kib": 100, "x": 1, "bandwidth_schedule": "old", "listen_port": 9})"},
      {0, std::nullopt,
       R"({"upload_limit_kib": 0, "x": 1, "bandwidth_schedule": "old", "listen_port": 9})"},
      {std::nullopt, "",
       R"({"upload_limit_kib": 100, "x": 1, "bandwidth_schedule": "", "listen_port": 9})"},
      {2048, "new",
       R"({"upload_limit_kib": 2048, "x": 1, "bandwidth_schedule": "new", "listen_port": 9})"},
  };
  for (const Case& c : cases) {
    // An absent choice leaves the stored value alone, while 0 and "" are real choices that
    // overwrite 100 and "old". Testing the values for emptiness instead of the optionals for
    // presence would make it impossible to clear a stored setting.
    const TransferChoices choices{c.upload_limit_kib, c.bandwidth_schedule};
    // Parsing and dumping the expected text removes its spacing but keeps its key order, so order
    // and values are compared and layout is not.
    EXPECT_EQ(apply_transfer_choices(stored, choices).dump(), Json::parse(c.expected).dump());
  }
  // Missing keys come at the end.
  EXPECT_EQ(apply_transfer_choices(Json::parse(R"({"a": 1})"), {5, "s"}).dump(),
            R"({"a":1,"upload_limit_kib":5,"bandwidth_schedule":"s"})");

  // The result is an error message, so an empty optional means the schedule is accepted. An empty
  // schedule passes, and so does one with several entries, a range running past midnight
  // (22:00-06:00) and a rate of 0.
  EXPECT_EQ(check_bandwidth_schedule(""), std::nullopt);
  EXPECT_EQ(check_bandwidth_schedule("mon-fri 09:00-18:00 up=1024; sat,sun 22:00-06:00 down=0"),
            std::nullopt);
  // What the service would refuse at start, with the wrong entry quoted.
  const std::optional<std::string> wrong = check_bandwidth_schedule("工作日 09:00-18:00 1024");
  // The fatal form of the check stops the test here when there is no message, because the next
  // line dereferences it.
  ASSERT_NE(wrong, std::nullopt);
  EXPECT_NE(wrong->find("\"工作日 09:00-18:00 1024\""), std::string::npos) << *wrong;
  // Line breaks are refused even at the very end of the text, and so is \xc3 alone, a UTF-8 lead
  // byte with nothing after it.
  EXPECT_NE(check_bandwidth_schedule("a\nb"), std::nullopt);
  EXPECT_NE(check_bandwidth_schedule("a\r"), std::nullopt);
  EXPECT_NE(check_bandwidth_schedule("\xc3"), std::nullopt);
}

// The status page's address follows where config.json has the service listen; no text of the
// file but an address literal ever becomes part of it.
TEST(StatusPage, AddressFollowsWhereTheServiceListens) {
  struct Case {
    Json config;
    std::string url;
  } cases[] = {
      {Json::object(), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_port": 20001})"), "http://127.0.0.1:20001/"},
      {Json::parse(R"({"listen_port": 0})"), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_port": "20001"})"), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_port": 70000})"), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_port": 2.5})"), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_host": "", "listen_port": 20002})"), "http://127.0.0.1:20002/"},
      {Json::parse(R"({"listen_host": "localhost"})"), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_host": "127.0.0.1"})"), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_host": "0.0.0.0"})"), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_host": "::1"})"), "http://[::1]:18787/"},
      {Json::parse(R"({"listen_host": "::"})"), "http://[::1]:18787/"},
      {Json::parse(R"({"listen_host": "192.168.1.20", "listen_port": 8000})"),
       "http://192.168.1.20:8000/"},
      {Json::parse(R"({"listen_host": "fd00::5"})"), "http://[fd00::5]:18787/"},
      {Json::parse(R"({"listen_host": "evil.example/x?y"})"), "http://127.0.0.1:18787/"},
      {Json::parse(R"({"listen_host": 5})"), "http://127.0.0.1:18787/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_page_url(c.config), c.url) << c.config.dump();
  }
}

TEST(CommandLine, ConfigureAnywhereOpensTheSettings) {
  // The switch is matched by exact letter case and found among unknown arguments on either side.
  // The search starts after the first argument, so a program that is itself called "--configure"
  // does not open the settings.
  struct Case {
    std::vector<std::string> args;
    bool configure;
  } cases[] = {
      {{"prog"}, false},
      {{"prog", "--configure"}, true},
      {{"prog", "-x", "--configure", "y"}, true},
      {{"prog", "--CONFIGURE"}, false},
      {{"--configure"}, false},  // the program's own name does not count
  };
  for (const auto& c : cases) EXPECT_EQ(wants_configure(c.args), c.configure);
}

}  // namespace
}  // namespace tsly::test
