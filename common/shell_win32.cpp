// The shell seam on Windows: shell links and the stop of running copies through a one-line
// PowerShell command, the autostart entry as the per-user Run value. Every text crosses the
// boundary as UTF-16 through the wide APIs.

#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "common/shell_text.hpp"
#include "common/win32.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <aclapi.h>

namespace tsly {

namespace fs = std::filesystem;

namespace {

using win32::widen;

const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// PowerShell from the system folder, so that a "powershell.exe" lying in the working folder or
// early on PATH is never started in its place; the usual program search only when the system
// copy is missing.
std::wstring powershell_program() {
  wchar_t system_dir[MAX_PATH];
  UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    fs::path candidate = fs::path(system_dir) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.wstring();
  }
  return L"powershell.exe";
}

// Starts PowerShell with `args` under CREATE_NO_WINDOW, so that no console window opens. When
// `wait`, blocks until it ends and returns its exit status; otherwise returns 0 at once.
DWORD run_powershell(const std::vector<std::string>& args, bool wait) {
  std::wstring program = powershell_program();
  std::vector<std::string> all{"powershell.exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring line = widen(windows_command_line(all));
  const bool search = program == L"powershell.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(search ? nullptr : program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    throw win32::failure("cannot start powershell.exe", GetLastError());
  }
  CloseHandle(process.hThread);
  DWORD status = 0;
  if (wait) {
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, &status)) status = 1;
  }
  CloseHandle(process.hProcess);
  return status;
}

fs::path env_folder_or_home(const char* name) {
  std::string value = env_or_empty(name);
  return value.empty() ? home_dir() : path_from_text(value);
}

}  // namespace

std::string_view executable_suffix() {
  return ".exe";
}

std::string_view shortcut_suffix() {
  return ".lnk";
}

ScriptLanguage script_language() {
  return ScriptLanguage::PowerShell;
}

fs::path media_root() {
  return fs::path(L"D:\\");
}

fs::path desktop_dir() {
  return env_folder_or_home("USERPROFILE") / L"Desktop";
}

fs::path programs_menu_dir() {
  return env_folder_or_home("APPDATA") / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs";
}

std::string quote_command_argument(const std::string& text) {
  return "\"" + text + "\"";
}

void write_shortcut(const Shortcut& shortcut) {
  std::string command =
      shortcut_command(path_text(shortcut.file), path_text(shortcut.target), shortcut.arguments,
                       path_text(shortcut.target.parent_path()),
                       shortcut.icon.empty() ? std::string() : path_text(shortcut.icon));
  DWORD status = run_powershell(
      {"-NoProfile", "-NonInteractive", "-EncodedCommand", encoded_command(command)}, true);
  if (status != 0) {
    throw std::runtime_error("powershell.exe did not write the shortcut " +
                             path_text(shortcut.file) + " (exit status " + std::to_string(status) +
                             ")");
  }
}

ScriptCommand script_command(const fs::path& script) {
  std::string windir = env_or_empty("WINDIR");
  fs::path root = windir.empty() ? fs::path(L"C:\\Windows") : path_from_text(windir);
  return {root / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe",
          "-NoProfile -ExecutionPolicy Bypass -File \"" + path_text(script) + "\""};
}

std::vector<std::string> stop_processes(const std::vector<std::string>& image_names,
                                        const std::string& folder_text) {
  // Whatever goes wrong inside PowerShell is passed over; only a failed start is raised. The
  // query does not tell what it stopped, so every name counts as stopped.
  run_powershell({"-NoProfile", "-NonInteractive", "-Command",
                  stop_command(folder_text, image_names, current_process_id())},
                 true);
  return image_names;
}

bool process_exists(long pid) {
  if (pid <= 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool owned_by_current_user(const fs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::unique_ptr<void, decltype(&LocalFree)> owned_descriptor(descriptor, LocalFree);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  std::unique_ptr<void, decltype(&CloseHandle)> owned_token(token, CloseHandle);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return false;
  return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != FALSE;
}

namespace {

std::function<void()>* stop_request_callback = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  // Windows runs this handler on a thread of its own.
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    if (stop_request_callback != nullptr) (*stop_request_callback)();
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void watch_stop_requests(std::function<void()> on_request) {
  stop_request_callback = new std::function<void()>(std::move(on_request));
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    throw win32::failure("cannot watch for stop requests", GetLastError());
  }
}

void write_autostart(const std::string& name, const std::string& command_line) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &key, nullptr);
  if (result != ERROR_SUCCESS) {
    throw win32::failure("cannot open the autostart key", static_cast<DWORD>(result));
  }
  std::wstring data = widen(command_line);
  result = RegSetValueExW(key, widen(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    throw win32::failure("cannot write the autostart value " + name, static_cast<DWORD>(result));
  }
}

void remove_autostart(const std::string& name) {
  HKEY key = nullptr;
  LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
  if (result == ERROR_FILE_NOT_FOUND) return;
  if (result != ERROR_SUCCESS) {
    throw win32::failure("cannot open the autostart key", static_cast<DWORD>(result));
  }
  result = RegDeleteValueW(key, widen(name).c_str());
  RegCloseKey(key);
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
    throw win32::failure("cannot remove the autostart value " + name, static_cast<DWORD>(result));
  }
}

void start_script_detached(const fs::path& script) {
  run_powershell({"-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-File",
                  path_text(script)},
                 false);
}

}  // namespace tsly
