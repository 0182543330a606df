// The shell seam on Windows by the system's own interfaces: shell links through IShellLinkW, the
// autostart entry as the per-user Run value, the stop of running copies by a Toolhelp snapshot,
// each process's command line and TerminateProcess, the default browser by ShellExecuteW.
// PowerShell is started only to run a script the install wrote. Every text crosses the boundary as
// UTF-16 through the wide APIs.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "common/shell_text.hpp"
#include "common/text.hpp"
#include "common/win32.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <aclapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <winternl.h>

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
  win32::Handle thread(process.hThread), owned(process.hProcess);
  DWORD status = 0;
  if (wait) {
    WaitForSingleObject(owned.get(), INFINITE);
    if (!GetExitCodeProcess(owned.get(), &status)) status = 1;
  }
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
  // A missing D:, a card reader, a DVD drive or a network share is no place for the workspace.
  if (GetDriveTypeW(L"D:\\") == DRIVE_FIXED) return fs::path(L"D:\\");
  return env_folder_or_home("USERPROFILE");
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
  win32::ComScope com;
  win32::ComPtr<IShellLinkW> link;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    link.out_void());
  if (FAILED(result)) throw win32::com_failure("cannot create a shell link", result);
  const fs::path icon = shortcut.icon.empty() ? shortcut.target : shortcut.icon;
  const fs::path working_dir = shortcut.target.parent_path();
  const std::wstring arguments = widen(shortcut.arguments);
  const std::string context = "cannot write the shortcut " + path_text(shortcut.file);
  if (FAILED(result = link->SetPath(shortcut.target.c_str())) ||
      FAILED(result = link->SetArguments(arguments.c_str())) ||
      FAILED(result = link->SetWorkingDirectory(working_dir.c_str())) ||
      FAILED(result = link->SetIconLocation(icon.c_str(), 0))) {
    throw win32::com_failure(context, result);
  }
  win32::ComPtr<IPersistFile> file;
  if (FAILED(result = link->QueryInterface(IID_IPersistFile, file.out_void())) ||
      FAILED(result = file->Save(shortcut.file.c_str(), TRUE))) {
    throw win32::com_failure(context, result);
  }
}

void open_in_browser(const std::string& url) {
  if (!is_web_address(url)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not a web address: " + url);
  }
  // The shell may hand the address to a browser through COM.
  win32::ComScope com;
  const std::wstring address = widen(url);
  SetLastError(ERROR_SUCCESS);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    // The result is one of the shell's own codes; the system's code is more precise when set.
    DWORD error = GetLastError();
    if (error == ERROR_SUCCESS) error = static_cast<DWORD>(result);
    throw win32::failure("cannot open " + url, error);
  }
}

ScriptCommand script_command(const fs::path& script) {
  std::string windir = env_or_empty("WINDIR");
  fs::path root = windir.empty() ? fs::path(L"C:\\Windows") : path_from_text(windir);
  return {root / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe",
          "-NoProfile -ExecutionPolicy Bypass -File \"" + path_text(script) + "\""};
}

namespace {

// NtQueryInformationProcess from ntdll, looked up once; null when it is missing.
using QueryProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
QueryProcessFn query_process_function() {
  static const QueryProcessFn query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<QueryProcessFn>(reinterpret_cast<void*>(
                                  GetProcAddress(ntdll, "NtQueryInformationProcess")));
  }();
  return query;
}

// The command line of the process open in `process` (PROCESS_QUERY_LIMITED_INFORMATION and
// PROCESS_VM_READ), read from the system's process information (Windows 8.1 and later), else
// from the process parameters in the process's own memory. Empty when neither can be read.
std::wstring command_line_of(HANDLE process) {
  QueryProcessFn query = query_process_function();
  if (query == nullptr) return {};
  constexpr ULONG PROCESS_COMMAND_LINE_INFORMATION = 60;
  ULONG size = 0;
  query(process, PROCESS_COMMAND_LINE_INFORMATION, nullptr, 0, &size);
  if (size >= sizeof(UNICODE_STRING) && size < (1u << 20)) {
    std::vector<unsigned char> buffer(size);
    if (query(process, PROCESS_COMMAND_LINE_INFORMATION, buffer.data(), size, &size) >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      if (text->Buffer != nullptr)
        return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
  }
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return {};
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
    return {};
  }
  std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                                          parameters.CommandLine.Length, nullptr)) {
    return {};
  }
  return text;
}

}  // namespace

std::vector<std::string> stop_processes(const std::vector<std::string>& image_names,
                                        const std::string& folder_text) {
  win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    throw win32::failure("cannot list running processes", GetLastError());
  }
  // Image names and command lines compare without regard to letter case, as the file system
  // does, by the project's one case folding.
  std::vector<std::string> wanted;
  for (const std::string& name : image_names) wanted.push_back(fold_case(name));
  const std::string folder = fold_case(folder_text);
  const DWORD self = GetCurrentProcessId();
  std::vector<win32::Handle> stopped;
  std::vector<std::string> stopped_names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    const std::string image = win32::narrow(entry.szExeFile);
    auto match = std::find(wanted.begin(), wanted.end(), fold_case(image));
    if (match == wanted.end()) continue;
    win32::Handle process(OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE,
        FALSE, entry.th32ProcessID));
    if (!process) continue;
    if (fold_case(win32::narrow(command_line_of(process.get()))).find(folder) ==
        std::string::npos) {
      continue;
    }
    if (!TerminateProcess(process.get(), 1)) continue;
    const std::string& name = image_names[static_cast<size_t>(match - wanted.begin())];
    if (std::find(stopped_names.begin(), stopped_names.end(), name) == stopped_names.end()) {
      stopped_names.push_back(name);
    }
    stopped.push_back(std::move(process));
  }
  // A stopped service must have let go of its port and files before the caller goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const win32::Handle& process : stopped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(0, left.count())));
  }
  return stopped_names;
}

bool process_exists(long pid) {
  if (pid <= 0) return false;
  win32::Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool owned_by_current_user(const fs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::unique_ptr<void, decltype(&LocalFree)> owned_descriptor(descriptor, LocalFree);
  win32::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
    return false;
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
  win32::Key key;
  LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                key.out(), nullptr);
  if (result != ERROR_SUCCESS) {
    throw win32::failure("cannot open the autostart key", static_cast<DWORD>(result));
  }
  std::wstring data = widen(command_line);
  result = RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (result != ERROR_SUCCESS) {
    throw win32::failure("cannot write the autostart value " + name, static_cast<DWORD>(result));
  }
}

void remove_autostart(const std::string& name) {
  win32::Key key;
  LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, key.out());
  if (result == ERROR_FILE_NOT_FOUND) return;
  if (result != ERROR_SUCCESS) {
    throw win32::failure("cannot open the autostart key", static_cast<DWORD>(result));
  }
  result = RegDeleteValueW(key.get(), widen(name).c_str());
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
    throw win32::failure("cannot remove the autostart value " + name, static_cast<DWORD>(result));
  }
}

bool autostart_present(const std::string& name) {
  return RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, widen(name).c_str(), RRF_RT_REG_SZ, nullptr,
                      nullptr, nullptr) == ERROR_SUCCESS;
}

namespace {

std::wstring uninstall_key(const std::string& key) {
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + widen(key);
}

}  // namespace

void write_uninstall_entry(const UninstallEntry& entry) {
  win32::Key key;
  LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, uninstall_key(entry.key).c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (result != ERROR_SUCCESS) {
    throw win32::failure("cannot open the uninstall entry " + entry.key,
                         static_cast<DWORD>(result));
  }
  for (const auto& [name, text] : entry.texts) {
    std::wstring data = widen(text);
    result = RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (result != ERROR_SUCCESS) {
      throw win32::failure("cannot write " + name + " of the uninstall entry",
                           static_cast<DWORD>(result));
    }
  }
  for (const auto& [name, number] : entry.numbers) {
    DWORD data = number;
    result = RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&data), sizeof data);
    if (result != ERROR_SUCCESS) {
      throw win32::failure("cannot write " + name + " of the uninstall entry",
                           static_cast<DWORD>(result));
    }
  }
}

void remove_uninstall_entry(const std::string& key) {
  LONG result = RegDeleteTreeW(HKEY_CURRENT_USER, uninstall_key(key).c_str());
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
    throw win32::failure("cannot remove the uninstall entry " + key, static_cast<DWORD>(result));
  }
}

void start_script_detached(const fs::path& script) {
  run_powershell({"-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-File",
                  path_text(script)},
                 false);
}

}  // namespace tsly
