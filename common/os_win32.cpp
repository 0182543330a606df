// The operating-system seam on Windows. Every text crosses the boundary as UTF-16 through the
// wide APIs (UTF-8 inside the programs); every failure becomes a std::system_error carrying
// GetLastError and naming what failed.

#include "common/win32.hpp"
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/os.hpp"
#include "common/plain_cause.hpp"
#include "common/shell_text.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

using win32::narrow;
using win32::widen;

// The path as handed to a file API: the extended-length form when it is long.
std::wstring long_path(const fs::path& path) {
  if (path.native().size() < winpath::EXTENDED_LENGTH_FROM) return path.native();
  return widen(winpath::extended_length(narrow(path.native())));
}

// A variable's value, or nothing when it is unset. A variable set to the empty text is
// distinguished from an unset one by the error code, as GetEnvironmentVariableW returns 0 for
// both.
std::optional<std::wstring> wide_env(const std::wstring& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // On a buffer too small the result is the size needed including the terminator; the value
    // may change between two calls, hence the loop.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.assign(n, L'\0');
  }
}

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  std::optional<fs::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder)) && folder != nullptr &&
      folder[0] != L'\0') {
    out = fs::path(folder);
  }
  CoTaskMemFree(folder);
  return out;
}

// Closes a kernel handle when it goes out of scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  HANDLE get() const { return handle_; }
  HANDLE* out() {
    reset();
    return &handle_;
  }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// `program` and `args` as one command line that the C runtime's parsing splits back into the
// same arguments. The program name is parsed by other rules (no backslash escapes), so it is
// always quoted; a path cannot hold a double quote.
std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  if (!args.empty()) line += L" " + widen(windows_command_line(args));
  return line;
}

// COM for the calling thread while it lives, as the shell's verb handlers may need it.
class ComScope {
 public:
  ComScope()
      : initialized_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (initialized_) CoUninitialize();
  }

 private:
  bool initialized_;
};

}  // namespace

std::optional<std::string> env_var(const std::string& name) {
  std::optional<std::wstring> value = wide_env(widen(name));
  if (!value) return std::nullopt;
  return narrow(*value);
}

std::string env_or_empty(const std::string& name) {
  return env_var(name).value_or("");
}

fs::path home_dir() {
  std::optional<std::wstring> profile = wide_env(L"USERPROFILE");
  if (profile && !profile->empty()) return fs::path(*profile);
  if (std::optional<fs::path> folder = known_folder(FOLDERID_Profile)) return *folder;
  std::optional<std::wstring> drive = wide_env(L"SystemDrive");
  return fs::path(drive && !drive->empty() ? *drive + L"\\" : L"C:\\");
}

fs::path user_config_dir() {
  if (std::optional<fs::path> folder = known_folder(FOLDERID_RoamingAppData)) return *folder;
  return home_dir() / L"AppData" / L"Roaming";
}

std::string_view line_end() {
  return "\r\n";
}

void release_free_memory() {
  // The process heap gives free pages back on its own; compacting merges what it can.
  HeapCompact(GetProcessHeap(), 0);
}

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up at run time so that the
  // programs still start on older systems.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const SetDescription set_description = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    // Through the generic function pointer type, which the compiler accepts without warning.
    return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
  }();
  if (set_description != nullptr) set_description(GetCurrentThread(), widen(name).c_str());
}

void ignore_broken_pipes() {
  // Writes to a closed socket fail with an error on Windows; there is no signal to ignore.
}

void create_private_file(const fs::path& path, const std::string& bytes) {
  // The default security of a file in the user's profile already keeps it from other users.
  HANDLE file = CreateFileW(long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    throw win32::failure("cannot create " + path_text(path), error);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      DWORD error = GetLastError();
      CloseHandle(file);
      DeleteFileW(path.c_str());
      throw win32::failure("cannot write " + path_text(path), error);
    }
    done += written;
  }
  if (!CloseHandle(file)) {
    DWORD error = GetLastError();
    DeleteFileW(path.c_str());
    throw win32::failure("cannot write " + path_text(path), error);
  }
}

void flush_file_to_disk(const fs::path& path) {
  HANDLE file = CreateFileW(long_path(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    throw win32::failure("cannot write " + path_text(path), error);
  }
  BOOL flushed = FlushFileBuffers(file);
  DWORD error = flushed ? 0 : GetLastError();
  CloseHandle(file);
  if (!flushed) throw win32::failure("cannot write " + path_text(path), error);
}

// A folder's entries are recorded by the file system's own journal on Windows.
void flush_folder_to_disk(const fs::path&) {}

std::tm local_time(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

long current_process_id() {
  return static_cast<long>(GetCurrentProcessId());
}

void set_socket_receive_timeout(std::intptr_t socket_handle, int milliseconds) {
  DWORD timeout = static_cast<DWORD>(milliseconds);
  setsockopt(static_cast<SOCKET>(socket_handle), SOL_SOCKET, SO_RCVTIMEO,
             reinterpret_cast<const char*>(&timeout), sizeof timeout);
}

void accept_when_data_arrives(std::intptr_t) {
  // Windows has no such option for an ordinary accept: connections come as they are made.
}

std::size_t receive_arrived(std::intptr_t socket_handle, char* buffer, std::size_t size) {
  // A blocking recv of no more than what is already queued returns at once.
  const auto s = static_cast<SOCKET>(socket_handle);
  u_long queued = 0;
  if (ioctlsocket(s, FIONREAD, &queued) != 0 || queued == 0) return 0;
  int n = recv(s, buffer, static_cast<int>(std::min<std::size_t>(size, queued)), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void start_detached(const fs::path& program, const std::vector<std::string>& args,
                    const fs::path& working_dir) {
  std::wstring line = command_line(program, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handle is inherited; a console program gets a console of its own without a window
  // instead of the caller's streams, and the new process group keeps the caller's Ctrl+C
  // from reaching it.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr,
                      working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &process)) {
    DWORD error = GetLastError();
    throw win32::failure("cannot start " + path_text(program), error);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

bool process_image_running(const std::string& image_name) {
  // The contract is "never throws": an allocation failure counts as a list that could not be
  // read.
  try {
    OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) return false;
    // The project's full Unicode case folding, the one meaning of "letter case ignored".
    const std::string wanted = fold_case(image_name);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (fold_case(narrow(entry.szExeFile)) == wanted) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

void open_folder_in_file_manager(const fs::path& folder) {
  ComScope com;
  SetLastError(ERROR_SUCCESS);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, nullptr, folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    // The result is one of the shell's own codes; the system's code is more precise when set.
    DWORD error = GetLastError();
    if (error == ERROR_SUCCESS) error = static_cast<DWORD>(result);
    throw win32::failure("cannot open the folder " + path_text(folder), error);
  }
}

namespace {

// A stream on an open descriptor; the descriptor is closed when that fails. `failed` is the
// text of the failure ("cannot open PATH").
std::FILE* stream_on(int fd, const char* mode, const std::string& failed) {
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) {
    int error = errno;
    _close(fd);
    throw system_failure(failed, error);
  }
  return file;
}

}  // namespace

std::FILE* create_file_exclusive(const fs::path& path) {
  // _wopen with _O_EXCL rather than _wfopen's "x" mode, which the system msvcrt.dll refuses.
  int fd = _wopen(long_path(path).c_str(),
                  _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    int error = errno;
    if (error == EEXIST) throw AlreadyExists("A file already exists at " + path_text(path));
    throw system_failure("cannot create " + path_text(path), error);
  }
  return stream_on(fd, "wb", "cannot create " + path_text(path));
}

std::FILE* open_file_for_appending(const fs::path& path) {
  int fd = _wopen(long_path(path).c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) throw system_failure("cannot open " + path_text(path), errno);
  return stream_on(fd, "ab", "cannot open " + path_text(path));
}

void move_file_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything is at `to`, and without
  // MOVEFILE_COPY_ALLOWED it never turns into a copy.
  if (MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) return;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    throw AlreadyExists("A file already exists at " + path_text(to));
  }
  throw win32::failure("cannot move " + path_text(from) + " to " + path_text(to), error);
}

void replace_file(const fs::path& from, const fs::path& to) {
  constexpr int ATTEMPTS = 200;  // 10 ms apart
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    const DWORD error = GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                      error == ERROR_LOCK_VIOLATION;
    if (!held || attempt == ATTEMPTS) {
      throw win32::failure("cannot replace " + path_text(to) + " by " + path_text(from), error);
    }
    Sleep(10);
  }
}

namespace {

// A FILETIME-style count of 100 ns ticks since 1601-01-01 as nanoseconds since 1970-01-01.
std::int64_t unix_nanoseconds(const LARGE_INTEGER& ticks) {
  constexpr std::int64_t TICKS_1601_TO_1970 = 116444736000000000;
  return (ticks.QuadPart - TICKS_1601_TO_1970) * 100;
}

}  // namespace

FileStamp file_stamp(const fs::path& path) {
  // Attributes only, shared with every other opener, and the entry itself rather than the target
  // of a link or junction; BACKUP_SEMANTICS lets folders be opened too.
  OwnedHandle file(CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    throw win32::failure("cannot examine " + path_text(path), GetLastError());
  }
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard)) {
    throw win32::failure("cannot examine " + path_text(path), GetLastError());
  }
  FileStamp stamp;
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof id)) {
    stamp.volume = id.VolumeSerialNumber;
    static_assert(sizeof id.FileId.Identifier == 16);
    std::memcpy(&stamp.id, id.FileId.Identifier, 8);
    std::memcpy(&stamp.id_high, id.FileId.Identifier + 8, 8);
  } else {
    // File systems without 128-bit ids (FAT, older network shares) give the 64-bit index.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
      throw win32::failure("cannot examine " + path_text(path), GetLastError());
    }
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  // Symbolic links and junctions lead elsewhere; other reparse points (cloud placeholders,
  // deduplicated files) are the file itself.
  bool link = false;
  if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      throw win32::failure("cannot examine " + path_text(path), GetLastError());
    }
    link = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
  }
  const DWORD attributes = basic.FileAttributes;
  stamp.kind = link                                      ? FileStamp::Kind::link
               : (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileStamp::Kind::directory
               : (attributes & FILE_ATTRIBUTE_DEVICE)    ? FileStamp::Kind::other
                                                         : FileStamp::Kind::regular;
  stamp.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  stamp.mtime_ns = unix_nanoseconds(basic.LastWriteTime);
  stamp.ctime_ns = unix_nanoseconds(basic.ChangeTime);
  return stamp;
}

bool held_open_for_writing(const fs::path& path) {
  // Refusing shared writers fails while any handle with write access is open (and while one that
  // shares no reading is); deleting stays shared, so a rename or removal is never held up.
  HANDLE file = CreateFileW(long_path(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return false;
}

std::FILE* open_file_for_reading(const fs::path& path) {
  return _wfopen(long_path(path).c_str(), L"rb");
}

void* open_shared_library(const std::string& name) {
  HMODULE library = LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (library == nullptr) throw win32::failure("cannot load " + name, GetLastError());
  return reinterpret_cast<void*>(library);
}

void* shared_library_symbol(void* library, const std::string& name) {
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(library), name.c_str());
  if (symbol == nullptr) throw win32::failure("missing symbol " + name, GetLastError());
  return reinterpret_cast<void*>(symbol);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void attach_parent_console() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) return;  // a file or pipe of the starter
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::freopen("CONOUT$", "w", stderr);
  std::freopen("CONOUT$", "w", stdout);
}

std::optional<PlainCause> system_plain_cause(const std::error_code& code) {
  if (code.category() != std::system_category()) return std::nullopt;
  switch (code.value()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return PlainCause::access_denied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return PlainCause::disk_full;
    case ERROR_FILENAME_EXCED_RANGE:
      return PlainCause::path_too_long;
    case ERROR_DIRECTORY:
      return PlainCause::file_in_the_way;
    // A port held with exclusive use, as a listening server holds it, refuses the bind with
    // "access denied".
    case WSAEADDRINUSE:
    case WSAEACCES:
      return PlainCause::port_taken;
    default:
      return std::nullopt;
  }
}

}  // namespace tsly
