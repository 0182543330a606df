#pragma once
// The desktop shell as the installer meets it: shortcuts, the per-user autostart entry, the
// stop of running copies, the script host, the default browser, and the process checks and
// stop requests that let the installer clean up after itself. Implemented in shell_win32.cpp
// (shell links through IShellLinkW, the registry's Run key, a Toolhelp process scan, console
// control events, ShellExecuteW) and in shell_posix.cpp (desktop entries, an XDG autostart
// file, a /proc scan, /bin/sh, signals, xdg-open). All
// calls block the calling thread until done and, but for the stop-request watch, keep no state
// between calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsly {

// ".exe" on Windows, nothing elsewhere: the file-name suffix of programs.
std::string_view executable_suffix();

// ".lnk" on Windows, ".desktop" elsewhere: the file-name suffix of shortcuts.
std::string_view shortcut_suffix();

// The language of the scripts written beside an installed program.
enum class ScriptLanguage { PowerShell, PosixShell };
ScriptLanguage script_language();

// Where editors keep large media by default: on Windows drive D: when it is a local fixed
// drive, else the user's profile folder (USERPROFILE, the home folder when unset); the home
// folder elsewhere.
std::filesystem::path media_root();

// The user's desktop folder: USERPROFILE\Desktop on Windows (the home folder when USERPROFILE
// is unset); the XDG desktop folder elsewhere (user-dirs.dirs, else ~/Desktop).
std::filesystem::path desktop_dir();

// The folder of per-user program-menu entries: APPDATA\Microsoft\Windows\Start Menu\Programs
// on Windows; $XDG_DATA_HOME/applications (else ~/.local/share/applications) elsewhere.
std::filesystem::path programs_menu_dir();

// `text` as one argument of a command line stored in a shortcut or the autostart entry: between
// double quotes on Windows, quoted for a desktop entry's Exec line elsewhere.
std::string quote_command_argument(const std::string& text);

// A shortcut to write: `file` (with its shortcut suffix) starts `target` with `arguments` (a
// command-line text, arguments quoted with quote_command_argument where needed) in the target's
// folder, showing `icon` (the target's own icon when empty; outside Windows only an image file
// is shown, anything else gives the desktop's generic icon).
struct Shortcut {
  std::filesystem::path target;
  std::filesystem::path file;
  std::string arguments;
  std::filesystem::path icon;
};

// Creates or overwrites the shortcut; creates no folders. Throws std::system_error when it was
// not written.
void write_shortcut(const Shortcut& shortcut);

// The command a shortcut uses to run `script` in the platform's script host: powershell.exe
// under WINDIR with "-NoProfile -ExecutionPolicy Bypass -File" on Windows, /bin/sh elsewhere.
struct ScriptCommand {
  std::filesystem::path program;
  std::string arguments;
};
ScriptCommand script_command(const std::filesystem::path& script);

// Stops forcibly every process whose image name is one of `image_names` and whose command line
// contains `folder_text`, never the calling process. Processes that cannot be stopped or read
// are passed over. Returns the image names of the processes stopped, once each, as given in
// `image_names`. Throws std::system_error only when the running processes cannot be listed.
// Names and command lines compare as the file system does: letter case counts on Linux, not on
// Windows. Returns once the stopped processes have ended (at most ~5 s).
std::vector<std::string> stop_processes(const std::vector<std::string>& image_names,
                                        const std::string& folder_text);

// Whether a process with this id exists (one that has ended but is not yet reaped counts on
// POSIX). Never throws.
bool process_exists(long pid);

// Whether `path` itself (not a link's target) belongs to the user running this process. False
// when it cannot be read. Never throws.
bool owned_by_current_user(const std::filesystem::path& path);

// Calls `on_request` on a thread of its own each time the process is asked to end: SIGTERM or
// SIGINT on POSIX, Ctrl+C, Ctrl+Break or the console's closing on Windows. Nothing else runs
// inside the signal handler. Call once, from the main thread; the watch lasts as long as the
// process. Throws std::system_error when it cannot be set up.
void watch_stop_requests(std::function<void()> on_request);

// Writes the per-user autostart entry `name` that runs `command_line` at logon (the Run value
// on Windows, an XDG autostart file "<name>.desktop" elsewhere), replacing an earlier one.
// Throws std::system_error when it cannot be written.
void write_autostart(const std::string& name, const std::string& command_line);

// Removes the autostart entry `name`. A missing entry is no failure; any other failure throws
// std::system_error.
void remove_autostart(const std::string& name);

// Whether the autostart entry `name` is there. False when it cannot be read. Never throws.
bool autostart_present(const std::string& name);

// The per-user entry that lists an installed program among the system's installed programs
// (Apps & features on Windows: the key `key` under the current user's
// Software\Microsoft\Windows\CurrentVersion\Uninstall), with text values (REG_SZ) and
// number values (REG_DWORD). Elsewhere there is no such list: writing and removing do nothing.
struct UninstallEntry {
  std::string key;
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, std::uint32_t>> numbers;
};

// Writes the entry, replacing its values. Throws std::system_error when it cannot be written.
void write_uninstall_entry(const UninstallEntry& entry);

// Removes the entry `key` with its values. A missing entry is no failure; any other failure
// throws std::system_error.
void remove_uninstall_entry(const std::string& key);

// Opens the web address `url` in the user's default browser and returns without waiting for
// it: the shell's "open" verb on Windows, xdg-open (found on PATH, started without a shell, in
// a session of its own) elsewhere. Only "http://" and "https://" addresses are opened: anything
// else, which the shell might take for a program or a file to run, throws std::system_error
// (invalid_argument) without starting anything. Throws std::system_error when the browser
// cannot be asked.
void open_in_browser(const std::string& url);

// Starts `script` in the platform's script host without a window and without waiting
// (PowerShell with "-WindowStyle Hidden -ExecutionPolicy Bypass -File" and CREATE_NO_WINDOW on
// Windows, /bin/sh in a session of its own elsewhere). Throws std::system_error when the host
// cannot be started.
void start_script_detached(const std::filesystem::path& script);

}  // namespace tsly
