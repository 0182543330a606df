// win32-probe: what the end-to-end test of the settings program under Wine asks of Windows.
//
//   win32-probe shortcut FILE.lnk
//       prints the link's target, arguments, working folder and icon, one a line
//   win32-probe install PROGRAM WORKSPACE
//       starts PROGRAM, types WORKSPACE into the installer window, presses 安装, prints the text
//       of the message box that ends it, answers it and waits for the program to end
//   win32-probe settings PROGRAM WORKSPACE
//       the same with PROGRAM --configure and 保存并重启
//
// Exit status 0 when it went through, 1 with a reason on stderr otherwise.

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "common/win32.hpp"
#include "tests/support/shell_link_win32.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <commctrl.h>

namespace {

using namespace std::chrono_literals;
using tsly::win32::narrow;
using tsly::win32::widen;

// Polls `find` until it gives a window or 60 s have passed.
HWND wait_for_window(const std::function<HWND()>& find) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HWND found = find()) return found;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

std::wstring text_of(HWND window) {
  wchar_t text[4096] = {};
  // WM_GETTEXT rather than GetWindowText, which does not read controls of other processes.
  SendMessageW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text));
  return text;
}

// The top-level window of process `pid` of the program's window class.
HWND program_window(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64];
        GetClassNameW(window, name, 64);
        if (owner == s->pid && std::wstring(name) == L"TslyJianyingBridgeWindow" &&
            IsWindowVisible(window)) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A message box (dialog class) of process `pid`.
HWND message_box(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64];
        GetClassNameW(window, name, 64);
        if (owner == s->pid && std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

int fail(const std::string& reason) {
  std::cerr << "win32-probe: " << reason << std::endl;
  return 1;
}

int drive(const std::wstring& program, const std::wstring& arguments, const std::wstring& workspace,
          const wchar_t* button) {
  PROCESS_INFORMATION process{};
  tsly::win32::Handle thread, owned;
  HWND window = nullptr;
  // Wine makes its desktop with the first window on a fresh display, and a program that asks in
  // that moment can be refused its window and end: such a start is repeated.
  for (int attempt = 0; attempt < 3 && window == nullptr; ++attempt) {
    std::wstring line = L"\"" + program + L"\"" + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      return fail("cannot start " + narrow(program));
    }
    thread = tsly::win32::Handle(process.hThread);
    owned = tsly::win32::Handle(process.hProcess);
    window = wait_for_window([&]() -> HWND {
      if (WaitForSingleObject(owned.get(), 0) == WAIT_OBJECT_0) return HWND_MESSAGE;  // ended
      return program_window(process.dwProcessId);
    });
    if (window == HWND_MESSAGE) {
      std::cerr << "win32-probe: the program ended before showing its window; starting it again"
                << std::endl;
      window = nullptr;
      Sleep(2000);
    }
  }
  if (window == nullptr) return fail("no window appeared");
  HWND entry = FindWindowExW(window, nullptr, WC_EDITW, nullptr);
  HWND pressed = FindWindowExW(window, nullptr, WC_BUTTONW, button);
  if (entry == nullptr || pressed == nullptr) return fail("the window lacks its entry or button");
  SendMessageW(entry, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(workspace.c_str()));
  PostMessageW(pressed, BM_CLICK, 0, 0);
  HWND box = wait_for_window([&] { return message_box(process.dwProcessId); });
  if (box == nullptr) return fail("no message box appeared");
  std::wstring text;
  for (HWND child = FindWindowExW(box, nullptr, WC_STATICW, nullptr); child != nullptr;
       child = FindWindowExW(box, child, WC_STATICW, nullptr)) {
    if (!text_of(child).empty()) text += text_of(child);
  }
  std::cout << narrow(text_of(box)) << "\n" << narrow(text) << std::endl;
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  if (WaitForSingleObject(owned.get(), 60000) != WAIT_OBJECT_0) {
    // A failure keeps the window open: close it.
    PostMessageW(window, WM_CLOSE, 0, 0);
    WaitForSingleObject(owned.get(), 10000);
  }
  DWORD status = 1;
  GetExitCodeProcess(owned.get(), &status);
  std::cout << "exit " << status << std::endl;
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  try {
    if (command == L"shortcut" && argc == 3) {
      tsly::test::ShellLinkFields link = tsly::test::read_shell_link(argv[2]);
      std::cout << link.target << "\n"
                << link.arguments << "\n"
                << link.working_dir << "\n"
                << link.icon << "," << link.icon_index << std::endl;
      return 0;
    }
    if (command == L"install" && argc == 4) return drive(argv[2], L"", argv[3], L"安装");
    if (command == L"settings" && argc == 4) {
      return drive(argv[2], L" --configure", argv[3], L"保存并重启");
    }
  } catch (const std::exception& failure) {
    return fail(failure.what());
  }
  std::cerr << "usage: win32-probe shortcut FILE | install PROGRAM WORKSPACE | settings PROGRAM "
               "WORKSPACE"
            << std::endl;
  return 2;
}
