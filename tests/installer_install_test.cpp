// `install` end to end in a sandboxed user profile: files, config.json, scripts, autostart
// entry, shortcuts, and the real service started on the pre-set port.

#include "installer/install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "common/config_fields.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/shell.hpp"
#include "installer/constants.hpp"
#include "installer/failure.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/file_access.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/installer_sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;
using installer::install;
using Progress = std::vector<std::pair<int, std::string>>;

// The progress reports of a successful install, in the order they arrive. The first-install test
// compares the whole list, so a changed label, percentage or order fails there. Failure tests use
// single values from it: a run whose last report is 88 got as far as the shortcut step and no
// further.
const Progress ALL_STEPS = {
    {5, "正在检查安装文件…"},      {15, "正在停止旧版桥接程序…"}, {30, "正在准备工作目录…"},
    {50, "正在复制桥接程序…"},     {65, "正在写入桥接配置…"},     {75, "正在创建启动文件…"},
    {88, "正在创建桥接设置入口…"}, {92, "正在启动桥接程序…"},     {100, "安装完成"},
};

// The names the install leaves directly in its folder. The first-install test requires each as a
// regular file, and the script and quiet uninstall tests require each to be gone, so a file
// entered here is checked in both directions.
const std::vector<std::string> INSTALLED = {
    "tsly-jianying-bridge",          "config.json",     "JIANYING_BRIDGE_INSTALL.pdf",
    "uninstall-bridge.sh",           "run-bridge.sh",   "stop-bridge.sh",
    "TSLY-Jianying-Bridge-Settings", "tessaly-mark.ico"};

// Runs the install, recording its progress reports.
fs::path run_install(const InstallerSandbox& sandbox, const std::string& workspace,
                     bool startup = true, Progress* progress = nullptr) {
  // The result is the path of the installed service program. The callback copies the pointer, and
  // with a null pointer the reports are dropped.
  return install(sandbox.sources(), workspace, startup,
                 [progress](int value, const std::string& label) {
                   if (progress) progress->emplace_back(value, label);
                 });
}

// Walks through the results of one install in turn: progress, files, config, the started service,
// the autostart entry and the shortcuts. The stub leaves its arguments in service-args.txt, which
// is how the start can be checked without a working service.
TEST(Install, FirstInstallPutsEverythingInPlace) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  // The install does not create a desktop folder, so it has to exist for the desktop shortcut read
  // further down.
  fs::create_directories(sandbox.desktop);
  Progress progress;
  // The space in the folder name must come through unchanged in the created subfolders and in
  // config.json.
  fs::path workspace = sandbox.box / "work space";
  fs::path service = run_install(sandbox, workspace.string(), true, &progress);

  EXPECT_EQ(progress, ALL_STEPS);
  EXPECT_EQ(service, sandbox.root / "tsly-jianying-bridge");
  for (const auto& name : INSTALLED) EXPECT_TRUE(fs::is_regular_file(sandbox.root / name)) << name;
  for (const char* sub : {"handoffs", "exports", "logs"}) {
    EXPECT_TRUE(fs::is_directory(workspace / sub)) << sub;
  }
  EXPECT_EQ(read_text(sandbox.root / "tsly-jianying-bridge"),
            read_text(sandbox.payload / "tsly-jianying-bridge"));
  // The modification time has to be carried over from the payload; copying the contents alone
  // would give the file a new time.
  EXPECT_EQ(fs::last_write_time(sandbox.root / "JIANYING_BRIDGE_INSTALL.pdf"),
            fs::last_write_time(sandbox.payload / "JIANYING_BRIDGE_INSTALL.pdf"));
  // The settings program comes from the running installer itself, not from the payload folder.
  EXPECT_EQ(read_text(sandbox.root / "TSLY-Jianying-Bridge-Settings"),
            read_text(sandbox.own_program));

  // The pre-set port keeps its place; the other keys follow in the install's order.
  Json config = sandbox.read_config();
  // Comparing ordered lists checks three things at once: no key is missing, none is extra, and
  // they stand in this order in the file.
  EXPECT_EQ(keys_of(config), (std::vector<std::string>{
                                 "listen_port", "workspace_dir", "jianying_export_dir",
                                 "listen_host", "export_poll_seconds", "max_upload_bytes",
                                 "export_stable_seconds", "platform_base_url", "access_token",
                                 "jianying_executable", "upload_retry_max_seconds",
                                 "upload_limit_kib", "download_limit_kib", "bandwidth_schedule"}));
  EXPECT_EQ(config["listen_port"], sandbox.port);
  EXPECT_EQ(config["workspace_dir"], workspace.string());
  EXPECT_EQ(config["jianying_export_dir"], (workspace / "exports").string());
  // It held the pre-set port, written with the usual mode; the install makes it the owner's.
  EXPECT_OWNER_ONLY_OR_SKIP(sandbox.root / "config.json");

  // The service was started with the installed config.
  ASSERT_TRUE(wait_until([&] { return fs::exists(sandbox.root / "service-args.txt"); }));
  // One argument per line, so this text means exactly two arguments: the switch and the full path
  // of the installed config.
  EXPECT_EQ(read_text(sandbox.root / "service-args.txt"),
            "--config\n" + (sandbox.root / "config.json").string() + "\n");

  std::string autostart = read_text(sandbox.autostart);
  // The newlines at both ends make this match a whole line: an additional argument, or the same
  // text inside a longer key such as TryExec, would not be accepted. Both paths are quoted so that
  // a space in the install folder cannot split them.
  EXPECT_NE(autostart.find("\nExec=\"" + service.string() + "\" --config \"" +
                           (sandbox.root / "config.json").string() + "\"\n"),
            std::string::npos)
      << autostart;

  // The settings window on the desktop and in the program menu, both with the mark icon kept in
  // the install folder.
  for (const fs::path& folder : {sandbox.desktop, sandbox.menu}) {
    std::string settings = read_text(folder / "TSLY Jianying Bridge Settings.desktop");
    EXPECT_NE(
        settings.find("\nExec=\"" + (sandbox.root / "TSLY-Jianying-Bridge-Settings").string() +
                      "\" --configure\n"),
        std::string::npos)
        << settings;
    // In a desktop entry Path is the working folder of the started program. Unlike the Exec paths,
    // it is expected without quotes.
    EXPECT_NE(settings.find("\nPath=" + sandbox.root.string() + "\n"), std::string::npos);
    EXPECT_NE(settings.find("\nIcon=" + (sandbox.root / "tessaly-mark.ico").string() + "\n"),
              std::string::npos)
        << settings;
  }
  EXPECT_EQ(read_text(sandbox.root / "tessaly-mark.ico"),
            read_text(sandbox.payload / "tessaly-mark.ico"));
  // The uninstall entry runs the same settings program as the settings entry; only the switch
  // differs.
  std::string uninstall = read_text(sandbox.menu / "卸载 TSLY 剪映桥接程序.desktop");
  EXPECT_NE(uninstall.find("\nExec=\"" + (sandbox.root / "TSLY-Jianying-Bridge-Settings").string() +
                           "\" --uninstall\n"),
            std::string::npos)
      << uninstall;
  EXPECT_NE(uninstall.find("\nIcon=" + (sandbox.root / "tessaly-mark.ico").string() + "\n"),
            std::string::npos)
      << uninstall;
  // The status page, through the settings program, which finds its address when started.
  std::string status = read_text(sandbox.menu / "TSLY 剪映桥接状态.desktop");
  EXPECT_NE(status.find("\nExec=\"" + (sandbox.root / "TSLY-Jianying-Bridge-Settings").string() +
                        "\" --status-page\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\nIcon=" + (sandbox.root / "tessaly-mark.ico").string() + "\n"),
            std::string::npos)
      << status;
}

// What the status shortcut runs, with the real settings program (the sandbox installs a
// stand-in): the installed service's page opens in the default browser (the sandbox's stand-in
// opener records it), and the address leads to the page.
TEST(Install, TheStatusShortcutOpensTheInstalledServicesPage) {
  InstallerSandbox sandbox;
  run_install(sandbox, (sandbox.box / "ws").string());
  // The service must be answering first, since the page is requested from it below.
  ASSERT_TRUE(sandbox.service_answers());
  ChildProcess open(SETTINGS_PROGRAM, {"--status-page"}, sandbox.env(), sandbox.box.path(),
                    "status-page");
  ASSERT_EQ(open.wait(30), 0) << open.stderr_text();
  // The opener may still be writing its record when the settings program has already exited, so
  // the record is polled for.
  ASSERT_TRUE(wait_until([&] { return !sandbox.browser_args().empty(); }));
  // Equality with a single line shows that the opener ran once and got the address as its only
  // argument.
  EXPECT_EQ(sandbox.browser_args(), sandbox.opened_page_url() + "\n");
  RawAnswer page = request(sandbox.port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  // The exact policy header is checked as well as the status, so an arbitrary 200 answer on this
  // port is not enough.
  EXPECT_EQ(page.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
}

// The browser seam asks the opener only for web addresses: anything the shell could run as a
// program or open as a file is refused before anything starts. Without an opener on PATH
// (never one from the working folder) it fails and says so.
TEST(Shell, TheBrowserIsAskedOnlyForWebAddresses) {
  InstallerSandbox sandbox;
  // The fourth entry starts like a proper web address and is refused all the same, so a check of
  // the scheme alone would not pass here.
  for (const char* refused : {"/bin/true", "file:///etc/passwd", "javascript:alert(1)",
                              "http://x/ --new-window", "-h", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(open_in_browser(refused), std::system_error);
  }
  // One accepted address after the refused ones. Had any of those reached the opener, its line
  // would stand in the same record and the comparison below would fail.
  open_in_browser("http://127.0.0.1:9/");
  ASSERT_TRUE(wait_until([&] { return !sandbox.browser_args().empty(); }));
  EXPECT_EQ(sandbox.browser_args(), "http://127.0.0.1:9/\n") << "the refused ones never started it";

  fs::create_directories(sandbox.box / "cwd");
  write_text(sandbox.box / "cwd" / "xdg-open", "#!/bin/sh\ntouch ran\n");
  // The execute permission makes this decoy startable, so it would really run if the search for
  // the opener reached it.
  fs::permissions(sandbox.box / "cwd" / "xdg-open", fs::perms::owner_all);
  // The leading colon gives PATH an empty entry, which by the usual search rules means the current
  // folder, just as the final dot does. With the working folder moved to cwd, both entries lead to
  // the decoy xdg-open, and neither may be used.
  setenv("PATH", (":" + (sandbox.box / "empty").string() + ":.").c_str(), 1);
  const fs::path before = fs::current_path();
  fs::current_path(sandbox.box / "cwd");
  try {
    open_in_browser("http://127.0.0.1:9/");
    ADD_FAILURE() << "no opener on PATH, yet no failure";
  } catch (const std::system_error& e) {
    // The failure must carry the system code for a missing file and name the program that was
    // looked for, so that the reader of the message knows what to install.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("xdg-open"), std::string::npos) << e.what();
  }
  // The working folder belongs to the whole process and lies inside the sandbox here, so it is put
  // back before the sandbox goes away and other tests run.
  fs::current_path(before);
  // The decoy would have created this file in its working folder.
  EXPECT_FALSE(fs::exists(sandbox.box / "cwd" / "ran"));
}

// The desktop folder is deliberately not created. The install must neither make one nor fail, and
// the settings window has to stay reachable through the program menu.
TEST(Install, WithoutADesktopFolderTheSettingsWindowIsInTheProgramMenu) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  run_install(sandbox, (sandbox.box / "ws").string());
  EXPECT_FALSE(fs::exists(sandbox.desktop));
  std::string settings = read_text(sandbox.menu / "TSLY Jianying Bridge Settings.desktop");
  EXPECT_NE(settings.find(" --configure\n"), std::string::npos) << settings;
}

// Installs twice into the same folder with the real service. The served workspace shows which
// configuration is live, and the process ids show whether the service was really replaced.
TEST(Install, TheServiceAnswersOnThePresetPortAndASecondInstallReplacesIt) {
  InstallerSandbox sandbox;
  run_install(sandbox, (sandbox.box / "ws1").string());
  ASSERT_EQ(sandbox.served_workspace(), (sandbox.box / "ws1").string());
  std::vector<long> first = processes_running(sandbox.root / "tsly-jianying-bridge");
  // An assertion rather than an expectation, because the first element is read below.
  ASSERT_EQ(first.size(), 1u);

  // A set value the second install keeps.
  Json config = sandbox.read_config();
  // Edited between the two installs. The second one must merge into this file: the workspace is
  // replaced by the new argument while this key keeps its value.
  config["platform_base_url"] = "https://platform.example";
  sandbox.write_config(config);

  run_install(sandbox, (sandbox.box / "ws2").string());
  ASSERT_EQ(sandbox.served_workspace(), (sandbox.box / "ws2").string());
  std::vector<long> second = processes_running(sandbox.root / "tsly-jianying-bridge");
  ASSERT_EQ(second.size(), 1u);
  // Linux refuses to write into a program file that is being executed, so the old process has to
  // end before the copy. A new process id shows that the service now answering is not the old one.
  EXPECT_NE(second[0], first[0]) << "the first service was stopped before its program was replaced";
  EXPECT_EQ(sandbox.read_config()["platform_base_url"], "https://platform.example");
}

// The stop selects processes by both folder and program name. The processes started here each
// differ in one respect, so that a rule that is too wide or too narrow shows up.
TEST(Install, StopLeavesTheCallerAndForeignProcessesRunning) {
  InstallerSandbox sandbox;
  run_install(sandbox, (sandbox.box / "ws").string());
  ASSERT_TRUE(sandbox.service_answers());
  // A settings tool that runs the stop, another "settings window" from the install folder, a
  // service copy elsewhere and a program of another name inside the install folder.
  fs::copy_file(INSTALLER_HEADLESS, sandbox.root / "TSLY-Jianying-Bridge-Settings",
                fs::copy_options::overwrite_existing);
  fs::create_directories(sandbox.root / "other");
  fs::create_directories(sandbox.box / "elsewhere");
  // Copies of sleep are real executables with the wanted path and name, and the argument 600 keeps
  // them alive far longer than the test needs. This one lies in a subfolder, so being somewhere
  // below the install folder has to count.
  fs::copy_file("/bin/sleep", sandbox.root / "other" / "TSLY-Jianying-Bridge-Settings");
  fs::copy_file("/bin/sleep", sandbox.root / "other" / "sleep");
  fs::copy_file("/bin/sleep", sandbox.box / "elsewhere" / "tsly-jianying-bridge");
  ChildProcess window(sandbox.root / "other" / "TSLY-Jianying-Bridge-Settings", {"600"}, {},
                      sandbox.box.path(), "window");
  ChildProcess other_name(sandbox.root / "other" / "sleep", {"600"}, {}, sandbox.box.path(),
                          "other");
  ChildProcess elsewhere(sandbox.box / "elsewhere" / "tsly-jianying-bridge", {"600"}, {},
                         sandbox.box.path(), "elsewhere");
  // Right after the fork a child does not yet run its new program. Waiting until its path is
  // visible keeps the stop from scanning too early and missing it.
  ASSERT_TRUE(wait_until([&] {
    return processes_running(sandbox.root / "other" / "TSLY-Jianying-Bridge-Settings").size() == 1;
  }));

  // The caller runs under the settings program's name from the install folder, so it matches the
  // rule for being stopped and must exempt itself.
  ChildProcess caller(sandbox.root / "TSLY-Jianying-Bridge-Settings", {"stop"}, sandbox.env(),
                      sandbox.box.path(), "caller");
  EXPECT_EQ(caller.wait(), 0) << "the settings tool that runs the stop survives it";
  // Death by a signal is reported as 128 plus the signal number, here 128 + 9 = 137. Left alone,
  // the process would sleep for 600 seconds, well past the 10 allowed here.
  EXPECT_EQ(window.wait(10), 128 + SIGKILL);
  EXPECT_TRUE(processes_running(sandbox.root / "tsly-jianying-bridge").empty());
  EXPECT_FALSE(port_open(sandbox.port));
  // In the install folder but under another name, so it is not selected.
  EXPECT_TRUE(other_name.running());
  EXPECT_TRUE(elsewhere.running()) << "same name, but started from another folder";
}

TEST(Install, MalformedConfigsAreReplacedByEveryKeyOfTheTable) {
  // Three ways to be unusable: JSON that is cut off, valid JSON that is not an object, and an
  // object holding bytes that are not UTF-8.
  for (std::string bytes : {"{\"listen_port\": ", "[1, 2, 3]", "{\"a\": \"\xFF\xFE\"}"}) {
    InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
    // This overwrites the sandbox's pre-set config, so the pre-set port is lost with it.
    write_text(sandbox.root / "config.json", bytes);
    run_install(sandbox, (sandbox.box / "ws").string());
    Json config = sandbox.read_config();
    EXPECT_EQ(config.size(), CONFIG_FIELD_COUNT) << bytes;
    // With no listen_port kept from the old file, the keys follow the install's own order from the
    // start, and the port below is the default instead of the sandbox's.
    EXPECT_EQ(keys_of(config).front(), "workspace_dir");
    EXPECT_EQ(config["listen_port"], 18787);
  }
}

// The payload is checked before the first change to the disk, so this failure has its own type
// instead of being a StepFailure, and there is nothing to undo.
TEST(Install, AMissingPayloadFileChangesNothing) {
  struct Case {
    const char* missing;
    const char* message;
  } cases[] = {{"tsly-jianying-bridge", "安装包缺少桥接程序文件"},
               {"JIANYING_BRIDGE_INSTALL.pdf", "安装包缺少安装说明 PDF"}};
  for (const auto& c : cases) {
    InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
    // Removing the folder first makes any folder created by the refused install visible in the
    // checks below.
    fs::remove_all(sandbox.local);
    fs::remove(sandbox.payload / c.missing);
    try {
      run_install(sandbox, (sandbox.box / "ws").string());
      ADD_FAILURE() << "install went on without " << c.missing;
    } catch (const NotFound& failure) {
      EXPECT_STREQ(failure.what(), c.message);
      // The kind is the class name as text, the form in which failure texts show it before the
      // system's detail.
      EXPECT_EQ(installer::failure_kind(failure), "NotFound");
    }
    EXPECT_FALSE(fs::exists(sandbox.local));
    EXPECT_FALSE(fs::exists(sandbox.box / "ws"));
  }
}

// A regular file stands where the parent folder should be. The failure is checked part by part:
// what could not be done and where, the system's detail, the advice, the error code and whether
// the bridge still runs.
TEST(Install, AWorkspaceThatCannotBeCreatedStopsTheInstall) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  write_text(sandbox.box / "a-file", "x");
  fs::path workspace = sandbox.box / "a-file" / "ws";
  try {
    run_install(sandbox, workspace.string());
    ADD_FAILURE() << "install went on";
  } catch (const installer::StepFailure& failure) {
    EXPECT_EQ(installer::failure_kind(failure), "SystemError");
    EXPECT_EQ(failure.sentence(), "无法创建工作目录：" + workspace.string());
    EXPECT_NE(failure.detail().find((sandbox.box / "a-file").string()), std::string::npos)
        << failure.detail();
    // Searching backwards from position 0 can only match at the very start, so this is a test that
    // the advice begins with the sentence.
    EXPECT_EQ(failure.advice().rfind("路径中有一个文件占用了文件夹的位置", 0), 0u);
    EXPECT_EQ(failure.code(), std::errc::not_a_directory);
    EXPECT_EQ(failure.bridge_state(), "桥接程序当前未运行。") << "nothing ran before";
  }
  // The workspace is prepared at 30 percent and the service copied at 50, so this failure comes
  // before any program is installed.
  EXPECT_FALSE(fs::exists(sandbox.root / "tsly-jianying-bridge"));
}

// Shortcuts are a convenience: when neither place for them is available the install still reaches
// 100 percent and starts the service.
TEST(Install, MissingDesktopAndBrokenMenuDoNotStopIt) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  // No desktop folder; the program-menu folder cannot be made (a file in its place).
  write_text(sandbox.home / ".local" / "share" / "applications", "not a folder");
  Progress progress;
  run_install(sandbox, (sandbox.box / "ws").string(), true, &progress);
  EXPECT_EQ(progress.back().first, 100);
  EXPECT_FALSE(fs::exists(sandbox.desktop));
  EXPECT_TRUE(wait_until([&] { return fs::exists(sandbox.root / "service-args.txt"); }));
}

// Old shortcuts are removed by their known names. The unrelated entry shows that the menu folder
// is not simply emptied.
TEST(Install, OlderShortcutsAreReplaced) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  write_text(sandbox.desktop / "TSLY Jianying Bridge.desktop", "old");
  write_text(sandbox.menu / "安装说明.desktop", "old");
  write_text(sandbox.menu / "unrelated.desktop", "mine");
  run_install(sandbox, (sandbox.box / "ws").string());
  EXPECT_FALSE(fs::exists(sandbox.desktop / "TSLY Jianying Bridge.desktop"));
  EXPECT_FALSE(fs::exists(sandbox.menu / "安装说明.desktop"));
  EXPECT_TRUE(fs::exists(sandbox.desktop / "TSLY Jianying Bridge Settings.desktop"));
  EXPECT_TRUE(fs::exists(sandbox.menu / "卸载 TSLY 剪映桥接程序.desktop"));
  EXPECT_EQ(read_text(sandbox.menu / "unrelated.desktop"), "mine");
}

// Typed paths are resolved against the current folder or the home folder before they are stored.
// From inside the sandbox folder, "./a/../b" is stored as its subfolder b, and "~" alone as the
// home folder itself.
TEST(Install, RelativeAndHomeWorkspacesAreStoredAbsolute) {
  struct Case {
    std::string entry;
    std::string stored_below_box;
  } cases[] = {
      {"rel/ws", "rel/ws"}, {"./a/../b", "b"}, {"~/home-ws", "home/home-ws"}, {"~", "home"}};
  // Switches the working folder for one scope. The member initializer saves the old folder before
  // the constructor body changes it, and the destructor restores it even when the install throws.
  struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
  };
  for (const auto& c : cases) {
    InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
    {
      // The scope ends before the config is read, so only the install itself runs with the changed
      // working folder.
      InFolder in_box(sandbox.box.path());
      run_install(sandbox, c.entry);
    }
    EXPECT_EQ(sandbox.read_config()["workspace_dir"], (sandbox.box / c.stored_below_box).string())
        << c.entry;
  }
}

// Three installs over the same sandbox: switched off with no entry present, switched on, then
// switched off again, which has to delete the entry written before.
TEST(Install, AutostartIsWrittenOrRemoved) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  run_install(sandbox, (sandbox.box / "ws").string(), false);
  EXPECT_FALSE(fs::exists(sandbox.autostart)) << "nothing to remove is no failure";
  run_install(sandbox, (sandbox.box / "ws").string(), true);
  EXPECT_TRUE(fs::exists(sandbox.autostart));
  run_install(sandbox, (sandbox.box / "ws").string(), false);
  EXPECT_FALSE(fs::exists(sandbox.autostart));
}

// The source and the target of the settings program are the same file, which makes the install
// fail late, after the service was stopped and the config rewritten. The test pins down what
// remains in place at that point.
TEST(Install, TheInstalledSettingsToolCannotInstallOverItself) {
  InstallerSandbox sandbox;
  run_install(sandbox, (sandbox.box / "ws1").string());
  ASSERT_TRUE(sandbox.service_answers());
  auto sources = sandbox.sources();
  // The only change to the usual sources; it makes the later copy one of a file onto itself.
  sources.own_program = sandbox.root / "TSLY-Jianying-Bridge-Settings";
  Progress progress;
  try {
    install(sources, (sandbox.box / "ws2").string(), true,
            [&](int value, const std::string& label) { progress.emplace_back(value, label); });
    ADD_FAILURE() << "a file was copied onto itself";
  } catch (const installer::StepFailure& failure) {
    EXPECT_EQ(installer::failure_kind(failure), "SystemError");
    EXPECT_EQ(failure.sentence(), "无法复制桥接设置程序到：" +
                                      (sandbox.root / "TSLY-Jianying-Bridge-Settings").string());
    EXPECT_NE(failure.detail().find("onto itself"), std::string::npos);
    // Handling the failure includes starting the stopped service again, and the failure object
    // reports the outcome.
    EXPECT_EQ(failure.bridge_state(), "桥接程序已重新启动，正在运行。");
  }
  EXPECT_EQ(progress.back().first, 88) << "the copy of step 17 failed";
  // Steps finished before the failure are not rolled back: the new workspace from 30 percent and
  // the new config from 65 percent both stay.
  EXPECT_EQ(sandbox.read_config()["workspace_dir"], (sandbox.box / "ws2").string());
  EXPECT_TRUE(fs::is_directory(sandbox.box / "ws2" / "logs"));
  // The stopped service was started again, with the configuration written so far.
  EXPECT_EQ(sandbox.served_workspace(), (sandbox.box / "ws2").string());
}

// Each case installs properly once and then fails a second install at the workspace step. That
// lies after the stop at 15 percent and before the config is written at 65, so a restarted service
// must still serve the first workspace.
TEST(Install, AFailedInstallStartsTheServiceItStoppedAgainAndSaysSo) {
  struct Case {
    const char* name;
    bool running_before;        // a service runs when the failing install starts
    bool program_removed;       // its program file is gone from the install folder
    bool expect_running_after;  // the failure says the bridge runs, and it does
  } cases[] = {
      {"stopped service restarted", true, false, true},
      {"nothing ran before", false, false, false},
      {"stopped, but its program is gone", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerSandbox sandbox;
    fs::path ws1 = sandbox.box / "ws1";
    run_install(sandbox, ws1.string());
    ASSERT_EQ(sandbox.served_workspace(), ws1.string());
    if (!c.running_before) {
      // Stopped beforehand, so the failing install finds nothing to stop. It must then leave the
      // service off rather than start one that was not running.
      installer::stop_existing_bridge();
      ASSERT_FALSE(port_open(sandbox.port));
    }
    // Linux lets the file of a running program be deleted while the process goes on. The install
    // still has to stop that process, and afterwards has no program to start again.
    if (c.program_removed) fs::remove(sandbox.root / "tsly-jianying-bridge");
    write_text(sandbox.box / "a-file", "x");
    try {
      run_install(sandbox, (sandbox.box / "a-file" / "ws").string());
      ADD_FAILURE() << "install went on";
    } catch (const installer::StepFailure& failure) {
      EXPECT_EQ(failure.bridge_state(),
                c.expect_running_after ? "桥接程序已重新启动，正在运行。" : "桥接程序当前未运行。");
      // The state of the bridge must also appear in the complete text shown to the user, not just
      // in the failure object.
      EXPECT_NE(installer::failure_text(failure, true).find(failure.bridge_state()),
                std::string::npos);
    }
    if (c.expect_running_after) {
      EXPECT_EQ(sandbox.served_workspace(), ws1.string()) << "the old service and its config";
      // Exactly one process: the restart must not leave a second service beside the first.
      EXPECT_EQ(processes_running(sandbox.root / "tsly-jianying-bridge").size(), 1u);
    } else {
      EXPECT_FALSE(port_open(sandbox.port));
    }
  }
}

// The same copy onto itself as in the earlier test, but met by a separate process started from its
// installed file, so the exit status and the text on standard error are checked instead of an
// exception.
TEST(Install, RunFromItsInstalledFileTheProgramFailsAtTheCopyOntoItself) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  run_install(sandbox, (sandbox.box / "ws1").string());
  // The installed settings tool, as the headless form of the same program with the same
  // embedded payload, started plainly from the install folder.
  fs::copy_file(INSTALLER_HEADLESS, sandbox.root / "TSLY-Jianying-Bridge-Settings",
                fs::copy_options::overwrite_existing);
  ChildProcess installed(sandbox.root / "TSLY-Jianying-Bridge-Settings",
                         {"install", (sandbox.box / "ws2").string()}, sandbox.env(),
                         sandbox.box.path(), "installed");
  EXPECT_EQ(installed.wait(), 1);
  EXPECT_NE(installed.stderr_text().find("无法复制桥接设置程序到："), std::string::npos)
      << installed.stderr_text();
  EXPECT_NE(installed.stderr_text().find("SystemError: "), std::string::npos);
  EXPECT_NE(installed.stderr_text().find("onto itself"), std::string::npos)
      << installed.stderr_text();
  // The config was written before the copy failed, so it already names the second workspace.
  EXPECT_EQ(sandbox.read_config()["workspace_dir"], (sandbox.box / "ws2").string());
  EXPECT_TRUE(fs::exists(sandbox.root / "stop-bridge.sh"));
}

// Install and uninstall script each work out the desktop folder for themselves and must agree. A
// folder below home and home itself are taken from the user's file; a relative path is not
// accepted, and Desktop is used instead.
TEST(Install, TheDesktopFolderIsTheUsersOwnAndTheUninstallScriptFindsItToo) {
  struct Case {
    std::string line;
    std::string folder_below_home;
  } cases[] = {{"XDG_DESKTOP_DIR=\"$HOME/桌面\"", "桌面"},
               {"XDG_DESKTOP_DIR=\"$HOME\"", ""},
               {"XDG_DESKTOP_DIR=\"relative\"", "Desktop"}};
  for (const auto& c : cases) {
    InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
    // The comment and the music entry come first so that the wanted line has to be picked out by
    // its key.
    write_text(sandbox.home / ".config" / "user-dirs.dirs",
               "# written by a desktop\nXDG_MUSIC_DIR=\"$HOME/x\"\n" + c.line + "\n");
    fs::path desktop = sandbox.home / c.folder_below_home;
    fs::create_directories(desktop);
    fs::path shortcut = desktop / "TSLY Jianying Bridge Settings.desktop";
    run_install(sandbox, (sandbox.box / "ws").string());
    EXPECT_TRUE(fs::exists(shortcut)) << c.line;
    // Run with the sandbox's environment, so the script sees the same home folder as the install
    // did.
    ChildProcess uninstall("/bin/sh", {(sandbox.root / "uninstall-bridge.sh").string()},
                           sandbox.env(), sandbox.box.path(), "uninstall");
    ASSERT_EQ(uninstall.wait(), 0) << uninstall.stderr_text();
    EXPECT_FALSE(fs::exists(shortcut)) << c.line;
  }
}

TEST(Install, TheUninstallScriptRemovesWhatTheInstallWrote) {
  InstallerSandbox sandbox;
  fs::create_directories(sandbox.desktop);
  run_install(sandbox, (sandbox.box / "ws").string());
  ASSERT_TRUE(sandbox.service_answers());
  // Planted after the install, which would have removed it. The uninstall script must delete it
  // too, or the menu folder could not be gone at the end.
  write_text(sandbox.menu / "安装说明.desktop", "old");
  ASSERT_TRUE(fs::exists(sandbox.desktop / "TSLY Jianying Bridge Settings.desktop"));

  ChildProcess uninstall("/bin/sh", {(sandbox.root / "uninstall-bridge.sh").string()},
                         sandbox.env(), sandbox.box.path(), "uninstall");
  ASSERT_EQ(uninstall.wait(), 0) << uninstall.stderr_text();
  // The stopped process may still be visible for a moment after the script has returned.
  EXPECT_TRUE(
      wait_until([&] { return processes_running(sandbox.root / "tsly-jianying-bridge").empty(); }));
  for (const auto& name : INSTALLED) EXPECT_FALSE(fs::exists(sandbox.root / name)) << name;
  EXPECT_FALSE(fs::exists(sandbox.autostart));
  EXPECT_FALSE(fs::exists(sandbox.desktop / "TSLY Jianying Bridge Settings.desktop"));
  EXPECT_FALSE(fs::exists(sandbox.menu));
  EXPECT_TRUE(fs::is_directory(sandbox.root)) << "the install folder itself stays";
  EXPECT_TRUE(fs::is_directory(sandbox.box / "ws" / "handoffs")) << "the workspace stays";
}

// Failures on the install path that a user can act on, as the install meets them on this
// system: the box says in Chinese what is wrong before the system's detail.
TEST(Install, FailuresTheUserCanActOnAreSaidInChinese) {
  // Each case gets a fresh sandbox, so arrange prepares that sandbox and returns the workspace to
  // use. The 300-character name is over the 255-byte limit for one file name on the usual Linux
  // file systems.
  struct Case {
    const char* name;
    std::function<std::string(InstallerSandbox&)> arrange;  // returns the workspace
    std::string sentence, advice;
  } cases[] = {
      {"a file where a folder should be",
       [](InstallerSandbox& s) {
         write_text(s.box / "a-file", "x");
         return (s.box / "a-file" / "ws").string();
       },
       "无法创建工作目录：", "路径中有一个文件占用了文件夹的位置"},
      {"a path too long",
       [](InstallerSandbox& s) { return (s.box / std::string(300, 'w')).string(); },
       "无法创建工作目录：", "路径太长"},
      {"another program on the port", [](InstallerSandbox& s) { return (s.box / "ws").string(); },
       "无法启动桥接程序：端口已被其他程序占用", "另一个程序正在使用桥接程序的端口"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
    const std::string workspace = c.arrange(sandbox);
    boost::asio::io_context io;
    // Declared outside the condition so that, once bound, it holds the port for the whole install.
    // In the other cases it is never opened.
    boost::asio::ip::tcp::acceptor other(io);
    // The case is recognised by the start of its advice, so rewording that advice in the table
    // means changing this condition as well.
    if (c.advice.starts_with("另一个程序")) {
      // This constructor opens, binds and listens at once, on the loopback address and the very
      // port the sandbox's config names.
      other = boost::asio::ip::tcp::acceptor(
          io, {boost::asio::ip::make_address("127.0.0.1"), sandbox.port});
    }
    try {
      run_install(sandbox, workspace);
      ADD_FAILURE() << "install went on";
    } catch (const installer::StepFailure& failure) {
      const std::string box = installer::failure_text(failure, true);
      EXPECT_EQ(box.rfind(c.sentence, 0), 0u) << box;
      EXPECT_EQ(failure.advice().rfind(c.advice, 0), 0u) << box;
      // The readable advice has to stand before the technical detail, which starts with the
      // failure kind.
      EXPECT_LT(box.find(c.advice), box.find("SystemError: ")) << box;
    }
  }
}

// The settings program as IT runs it: no window, the exit status tells.
TEST(QuietMode, InstallThenUninstallLeavesTheWorkspaceAndNothingElse) {
  InstallerSandbox sandbox;
  fs::create_directories(sandbox.desktop);
  auto env = sandbox.env();
  // Temporary files then land in the sandbox folder, where the search at the end can find any that
  // were left behind.
  env["TMPDIR"] = sandbox.box.path().string();
  const fs::path ws = sandbox.box / "ws";
  ChildProcess quiet_install(SETTINGS_PROGRAM,
                             {"--install", "--quiet", "--workspace", ws.string(), "--no-autostart"},
                             env, sandbox.box.path(), "install");
  ASSERT_EQ(quiet_install.wait(60), 0) << quiet_install.stderr_text();
  // A successful quiet run prints nothing on standard error, so a script can treat output there as
  // a sign of trouble.
  EXPECT_EQ(quiet_install.stderr_text(), "");
  EXPECT_TRUE(sandbox.service_answers());
  EXPECT_EQ(sandbox.read_config()["workspace_dir"], ws.string());
  EXPECT_FALSE(fs::exists(sandbox.autostart)) << "--no-autostart";
  // Stands for a finished export of the user's; the uninstall has to leave it with its contents
  // unchanged.
  write_text(ws / "exports" / "cut.mp4", "kept");

  // The installed program removes its own file here, which Linux permits while it runs. The list
  // checked below includes that file.
  ChildProcess quiet_uninstall(sandbox.root / "TSLY-Jianying-Bridge-Settings",
                               {"--uninstall", "--quiet"}, env, sandbox.box.path(), "uninstall");
  ASSERT_EQ(quiet_uninstall.wait(60), 0) << quiet_uninstall.stderr_text();
  EXPECT_TRUE(
      wait_until([&] { return processes_running(sandbox.root / "tsly-jianying-bridge").empty(); }));
  for (const auto& name : INSTALLED) EXPECT_FALSE(fs::exists(sandbox.root / name)) << name;
  EXPECT_FALSE(fs::exists(sandbox.desktop / "TSLY Jianying Bridge Settings.desktop"));
  EXPECT_FALSE(fs::exists(sandbox.menu));
  EXPECT_FALSE(fs::exists(sandbox.autostart));
  EXPECT_TRUE(fs::is_directory(sandbox.root)) << "the install folder itself stays";
  EXPECT_EQ(read_text(ws / "exports" / "cut.mp4"), "kept");
  for (const auto& entry : fs::directory_iterator(sandbox.box.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tsly-installer-"))
        << entry.path() << " left in the temporary folder";
  }
}

// IT's transfer settings in the units of their keys: a value given replaces the stored one, a
// value not given keeps it, and every other key stays as the install leaves it.
TEST(QuietMode, TransferSwitchesSetTheirKeysAndKeepWhatIsNotGiven) {
  InstallerSandbox sandbox;
  Json stored = sandbox.read_config();
  // None of these values is a default the install has to invent: they are already in the file, so
  // each later change must come from a switch.
  stored["upload_limit_kib"] = 100;
  stored["bandwidth_schedule"] = "daily 08:00-18:00 up=256";
  stored["download_limit_kib"] = 300;
  sandbox.write_config(stored);
  auto env = sandbox.env();
  env["TMPDIR"] = sandbox.box.path().string();
  const fs::path ws = sandbox.box / "ws";
  // The cases run in order on one sandbox, each starting from what the previous one stored. The
  // first sets 2048 and keeps the schedule, the second replaces the schedule and keeps 2048, and
  // the third gives nothing and keeps both. The fourth shows that zero and an empty schedule count
  // as given values, and that the form with an equals sign works.
  struct Case {
    std::vector<std::string> switches;
    Json upload_limit_kib, bandwidth_schedule;
  } cases[] = {
      {{"--upload-limit", "2048"}, 2048, "daily 08:00-18:00 up=256"},
      {{"--bandwidth-schedule", "sat,sun 09:00-17:30 down=512"},
       2048,
       "sat,sun 09:00-17:30 down=512"},
      {{}, 2048, "sat,sun 09:00-17:30 down=512"},
      {{"--upload-limit=0", "--bandwidth-schedule="}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--install", "--quiet", "--workspace", ws.string(),
                                  "--no-autostart"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    SCOPED_TRACE(c.switches.empty() ? "no switch" : c.switches[0]);
    ChildProcess quiet_install(SETTINGS_PROGRAM, args, env, sandbox.box.path(), "install");
    // An assertion, because the following cases rely on what this run stored.
    ASSERT_EQ(quiet_install.wait(60), 0) << quiet_install.stderr_text();
    const Json config = sandbox.read_config();
    EXPECT_EQ(config["upload_limit_kib"], c.upload_limit_kib);
    EXPECT_EQ(config["bandwidth_schedule"], c.bandwidth_schedule);
    // No case passes a download limit, so the value stored at the beginning must survive all the
    // installs.
    EXPECT_EQ(config["download_limit_kib"], 300);
    EXPECT_EQ(config["workspace_dir"], ws.string());
    EXPECT_EQ(config["listen_port"], sandbox.port);
  }
  // The service started on the file as written.
  EXPECT_EQ(sandbox.served_workspace(), ws.string());
}

// Separates two exit statuses: 1 when the install itself fails, with the details in a log file,
// and 2 when the command line is wrong, with the usage text on standard error.
TEST(QuietMode, AFailureIsLoggedAndTheExitStatusSaysSo) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  auto env = sandbox.env();
  env["TMPDIR"] = sandbox.box.path().string();
  write_text(sandbox.box / "a-file", "x");
  ChildProcess failing(
      SETTINGS_PROGRAM,
      {"--install", "--quiet", "--workspace", (sandbox.box / "a-file/ws").string()}, env,
      sandbox.box.path(), "failing");
  ASSERT_EQ(failing.wait(60), 1);
  const std::string said = failing.stderr_text();
  const std::string marker = "details in ";
  ASSERT_NE(said.find(marker), std::string::npos) << said;
  // The log's path is the text from the end of the marker to the end of that line. If no newline
  // follows, the length becomes very large and substr simply takes the rest.
  const std::size_t start = said.find(marker) + marker.size();
  const fs::path log = said.substr(start, said.find('\n', start) - start);
  // The log goes to the folder named by TMPDIR.
  EXPECT_EQ(log.parent_path(), sandbox.box.path());
  const std::string logged = read_text(log);
  EXPECT_NE(logged.find("无法创建工作目录："), std::string::npos) << logged;
  EXPECT_NE(logged.find("路径中有一个文件占用了文件夹的位置"), std::string::npos) << logged;

  // In order: no action given, an unknown switch, two actions at once, a negative limit, a
  // fractional limit, a schedule with a line break in it, a schedule whose second rule has times
  // not written as hours and minutes, and a transfer switch together with an uninstall.
  struct Usage {
    std::vector<std::string> args;
  } usages[] = {
      {{"--quiet"}},
      {{"--install", "--quiet", "--bogus"}},
      {{"--uninstall", "--install"}},
      {{"--install", "--quiet", "--upload-limit", "-1"}},
      {{"--install", "--quiet", "--upload-limit", "2.5"}},
      {{"--install", "--quiet", "--bandwidth-schedule",
        "daily 08:00-18:00 up=256\ndaily 20:00-22:00 up=0"}},
      {{"--install", "--quiet", "--bandwidth-schedule", "mon 09:00-19:00 up=1; sun 9-10 up=1"}},
      {{"--uninstall", "--quiet", "--upload-limit", "0"}}};
  for (const auto& u : usages) {
    ChildProcess wrong(SETTINGS_PROGRAM, u.args, env, sandbox.box.path(), "usage");
    EXPECT_EQ(wrong.wait(), 2) << u.args[0];
    EXPECT_NE(wrong.stderr_text().find("usage:"), std::string::npos);
  }
  // A schedule the service would refuse is named with what is wrong in it.
  ChildProcess schedule(SETTINGS_PROGRAM,
                        {"--install", "--quiet", "--bandwidth-schedule", "daily 09:00-19:00 up=x"},
                        env, sandbox.box.path(), "schedule");
  EXPECT_EQ(schedule.wait(), 2);
  // The quotation marks are part of the expected text: the message repeats the faulty rule in
  // full, so it can be found in a longer schedule.
  EXPECT_NE(schedule.stderr_text().find("\"daily 09:00-19:00 up=x\""), std::string::npos)
      << schedule.stderr_text();
}

}  // namespace
}  // namespace tsly::test
