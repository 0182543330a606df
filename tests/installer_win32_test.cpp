// The Windows shell integration and windows of the settings program, under Wine or Windows:
// shortcuts read back through the shell, the Run value read back from the registry, the stop of
// running copies by the process list, and the installer window driven through its controls.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "common/shell.hpp"
#include "common/win32.hpp"
#include "installer/constants.hpp"
#include "installer/win32/view.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shell_link_win32.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <commctrl.h>

namespace tsly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The running test program's own file.
fs::path own_file() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path);
}

TEST(ShellWin32, ShortcutsReadBackThroughTheShell) {
  Sandbox sandbox;
  const fs::path folder = sandbox.path() / L"桥接 程序";
  fs::create_directories(folder);
  const fs::path target = folder / L"TSLY-Jianying-Bridge-Settings.exe";
  fs::copy_file(own_file(), target);
  const fs::path icon = folder / L"tessaly-mark.ico";
  write_text(icon, "not read by the link");
  struct Case {
    std::wstring name;
    std::string arguments;
    fs::path icon;
  } cases[] = {
      {L"TSLY Jianying Bridge Settings", "--configure", icon},
      {L"卸载 TSLY 剪映桥接程序", "-NoProfile -File \"" + path_text(folder / L"卸载.ps1") + "\"",
       icon},
      // Without an icon the target's own is shown.
      {L"O'Brien's", "", {}},
  };
  for (const Case& c : cases) {
    const fs::path file = sandbox.path() / (c.name + L".lnk");
    write_shortcut({target, file, c.arguments, c.icon});
    ShellLinkFields link = read_shell_link(file);
    EXPECT_EQ(link.target, path_text(target)) << path_text(file);
    EXPECT_EQ(link.arguments, c.arguments) << path_text(file);
    EXPECT_EQ(link.working_dir, path_text(folder)) << path_text(file);
    EXPECT_EQ(link.icon, path_text(c.icon.empty() ? target : c.icon)) << path_text(file);
    EXPECT_EQ(link.icon_index, 0) << path_text(file);
  }
  // A shortcut is replaced in place.
  const fs::path file = sandbox.path() / L"again.lnk";
  write_shortcut({target, file, "--first", icon});
  write_shortcut({target, file, "--second", icon});
  EXPECT_EQ(read_shell_link(file).arguments, "--second");
}

TEST(ShellWin32, AShortcutIntoAMissingFolderFails) {
  Sandbox sandbox;
  EXPECT_THROW(write_shortcut({own_file(), sandbox.path() / L"missing" / L"a.lnk", "", {}}),
               std::system_error);
}

// The Run value named `name`, or nothing.
std::optional<std::wstring> run_value(const std::string& name) {
  wchar_t data[4096];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   win32::widen(name).c_str(), RRF_RT_REG_SZ, nullptr, data,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

TEST(ShellWin32, TheRunValueIsWrittenReplacedAndRemoved) {
  const std::string name = "TSLY test autostart 剪映";
  const std::string line =
      "\"C:\\Users\\u\\桥接\\tsly-jianying-bridge.exe\" --config \"C:\\c.json\"";
  write_autostart(name, "\"old\"");
  write_autostart(name, line);
  EXPECT_EQ(run_value(name), win32::widen(line));
  EXPECT_TRUE(autostart_present(name));
  remove_autostart(name);
  EXPECT_EQ(run_value(name), std::nullopt);
  EXPECT_FALSE(autostart_present(name));
  EXPECT_NO_THROW(remove_autostart(name));  // a missing value is no failure
}

// A copy of this program that waits in `--wait` mode, started from `folder` as `image`.
struct Waiter {
  PROCESS_INFORMATION process{};

  Waiter(const fs::path& folder, const std::wstring& image) {
    fs::create_directories(folder);
    const fs::path program = folder / image;
    std::error_code ec;
    fs::copy_file(own_file(), program, fs::copy_options::skip_existing, ec);
    std::wstring line = L"\"" + program.wstring() + L"\" --wait";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without a console: a console of its own would outlive the copy and keep the test's output
    // open, and the test run would wait for it.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
      throw win32::failure("cannot start " + path_text(program), GetLastError());
    }
    CloseHandle(process.hThread);
  }
  ~Waiter() {
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hProcess);
  }
  bool running() const { return WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT; }
};

TEST(ShellWin32, StopEndsTheNamedProgramsRunningFromTheFolderOnly) {
  Sandbox sandbox;
  const fs::path root = sandbox.path() / L"JianyingBridge";
  Waiter service(root, L"tsly-jianying-bridge.exe");
  Waiter settings(root / L"sub", L"TSLY-Jianying-Bridge-Settings.exe");
  Waiter other_name(root, L"other.exe");
  Waiter other_folder(sandbox.path() / L"elsewhere", L"tsly-jianying-bridge.exe");
  // The process list and the command lines compare without regard to letter case.
  std::string folder = path_text(root);
  for (char& c : folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> names{"TSLY-JIANYING-BRIDGE.EXE",
                                       "tsly-jianying-bridge-settings.exe", "absent.exe"};
  std::vector<std::string> stopped;
  // The waiters have started once their command lines can be read; a stop before that misses
  // them, so it is repeated until both named ones are gone or the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((service.running() || settings.running()) && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : stop_processes(names, folder)) stopped.push_back(name);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(service.running());
  EXPECT_FALSE(settings.running());
  EXPECT_TRUE(other_name.running());
  EXPECT_TRUE(other_folder.running());
  std::sort(stopped.begin(), stopped.end());
  stopped.erase(std::unique(stopped.begin(), stopped.end()), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"TSLY-JIANYING-BRIDGE.EXE",
                                               "tsly-jianying-bridge-settings.exe"}));
}

// Answers the boxes by recording them; the chooser picks `pick`.
class RecordingDialogs final : public installer::Dialogs {
 public:
  std::vector<std::string> boxes;
  std::optional<std::string> pick;
  std::string chooser_start;
  void error(const std::string& title, const std::string& text) override {
    boxes.push_back("error " + title + ": " + text);
  }
  void info(const std::string& title, const std::string& text) override {
    boxes.push_back("info " + title + ": " + text);
  }
  bool confirm(const std::string& title, const std::string& text) override {
    boxes.push_back("confirm " + title + ": " + text);
    return true;
  }
  std::optional<std::string> choose_folder(const std::string&, const std::string& start) override {
    chooser_start = start;
    return pick;
  }
};

bool pump_until(const std::function<bool()>& condition) {
  return installer::win32_view::pump_messages_until(condition, 20s);
}

std::wstring window_text(HWND window) {
  wchar_t text[1024];
  GetWindowTextW(window, text, 1024);
  return text;
}

// The texts of the window's controls of `window_class`, in their order.
std::vector<std::wstring> texts_of(HWND window, const wchar_t* window_class) {
  std::vector<std::wstring> texts;
  for (HWND child = FindWindowExW(window, nullptr, window_class, nullptr); child != nullptr;
       child = FindWindowExW(window, child, window_class, nullptr)) {
    texts.push_back(window_text(child));
  }
  return texts;
}

// Whether windows can be shown here: Wine needs a display, and on a fresh one it refuses
// windows for a moment while it makes its desktop.
bool have_display() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
    if (probe != nullptr) {
      DestroyWindow(probe);
      return GetSystemMetrics(SM_CXSCREEN) > 0;
    }
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

TEST(InstallerWindowWin32, AnInstallReportsThroughPostedTasksAndClosesTheWindow) {
  if (!have_display()) GTEST_SKIP() << "no display to show windows on";
  installer::win32_view::start_ui();
  RecordingDialogs dialogs;
  std::thread::id install_thread;
  std::string seen_workspace;
  auto install = [&](const std::string& workspace, bool, const installer::ProgressFn& progress) {
    install_thread = std::this_thread::get_id();
    seen_workspace = workspace;
    for (int value : {5, 15, 30, 50, 65, 75, 88, 92, 100}) progress(value, "步骤");
    return fs::path(L"C:\\x\\tsly-jianying-bridge.exe");
  };
  auto window =
      installer::win32_view::make_installer_window({install, "D:\\工作"}, &dialogs, false);
  HWND hwnd = window->handle();
  EXPECT_EQ(window_text(hwnd), L"TSLY Jianying Bridge");
  EXPECT_EQ(texts_of(hwnd, WC_STATICW),
            (std::vector<std::wstring>{L"安装 TSLY 剪映桥接程序", L"桥接工作目录（可修改）",
                                       L"准备安装"}));
  EXPECT_EQ(texts_of(hwnd, WC_BUTTONW),
            (std::vector<std::wstring>{L"浏览…", L"Windows 登录后自动启动桥接程序", L"安装"}));
  HWND entry = FindWindowExW(hwnd, nullptr, WC_EDITW, nullptr);
  EXPECT_EQ(window_text(entry), L"D:\\工作");
  // A typed entry reaches the model; the chooser's pick replaces it.
  SetWindowTextW(entry, L"C:\\新的");
  dialogs.pick = "C:\\选中的";
  SendMessageW(FindWindowExW(hwnd, nullptr, WC_BUTTONW, L"浏览…"), BM_CLICK, 0, 0);
  EXPECT_EQ(dialogs.chooser_start, "C:\\");
  EXPECT_EQ(window_text(entry), L"C:\\选中的");
  SendMessageW(FindWindowExW(hwnd, nullptr, WC_BUTTONW, L"安装"), BM_CLICK, 0, 0);
  ASSERT_TRUE(pump_until([&] { return !IsWindow(hwnd); })) << "the window did not close";
  EXPECT_NE(install_thread, std::this_thread::get_id());
  EXPECT_EQ(seen_workspace, "C:\\选中的");
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].rfind("info ", 0), 0u) << dialogs.boxes[0];
}

}  // namespace
}  // namespace tsly::test

int main(int argc, char** argv) {
  // The stand-in for a running copy in the stop test: waits until it is stopped.
  if (argc == 2 && std::string(argv[1]) == "--wait") {
    Sleep(INFINITE);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
