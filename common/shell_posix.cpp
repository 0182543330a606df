// The shell seam on Linux and other POSIX desktops: desktop entries for shortcuts, an XDG
// autostart file for the autostart entry, a /proc scan for the stop of running copies,
// xdg-open for the default browser.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "common/shell_text.hpp"

namespace tsly {

namespace fs = std::filesystem;

std::string_view executable_suffix() {
  return "";
}

std::string_view shortcut_suffix() {
  return ".desktop";
}

ScriptLanguage script_language() {
  return ScriptLanguage::PosixShell;
}

fs::path media_root() {
  return home_dir();
}

fs::path desktop_dir() {
  // The same lookup as xdg-user-dir: the first XDG_DESKTOP_DIR line of user-dirs.dirs, whose
  // value is "$HOME/..." or an absolute path; else ~/Desktop.
  std::ifstream dirs(user_config_dir() / "user-dirs.dirs");
  const std::string key = "XDG_DESKTOP_DIR=\"";
  for (std::string line; std::getline(dirs, line);) {
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size(), line.find('"', key.size()) - key.size());
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      fs::path folder = home_dir();
      if (value.size() > 6) folder /= path_from_text(value.substr(6));
      return folder;
    }
    if (!value.empty() && value.front() == '/') return path_from_text(value);
    break;
  }
  return home_dir() / "Desktop";
}

fs::path programs_menu_dir() {
  std::string data = env_or_empty("XDG_DATA_HOME");
  fs::path base =
      !data.empty() && data.front() == '/' ? path_from_text(data) : home_dir() / ".local" / "share";
  return base / "applications";
}

std::string quote_command_argument(const std::string& text) {
  return desktop_exec_quote(text);
}

namespace {

// Desktop entries that start programs must be executable to be trusted by file managers.
void make_launchable(const fs::path& file) {
  std::error_code ignored;
  fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ignored);
}

}  // namespace

void write_shortcut(const Shortcut& shortcut) {
  std::string exec = desktop_exec_quote(path_text(shortcut.target));
  if (!shortcut.arguments.empty()) exec += " " + shortcut.arguments;
  // A desktop entry shows only image files as icons; a program file stands for "its own icon",
  // which programs here do not carry, so the desktop's generic one is shown instead.
  const std::string extension = shortcut.icon.extension().string();
  const bool image =
      extension == ".ico" || extension == ".png" || extension == ".svg" || extension == ".xpm";
  std::string text = desktop_entry_text(path_text(shortcut.file.stem()), exec,
                                        path_text(shortcut.target.parent_path()),
                                        image ? path_text(shortcut.icon) : std::string());
  write_file_atomic(shortcut.file, text);
  make_launchable(shortcut.file);
}

ScriptCommand script_command(const fs::path& script) {
  return {"/bin/sh", desktop_exec_quote(path_text(script))};
}

namespace {

// The image name of a process: the file name of its program, also when that file has been
// replaced or deleted since it started. Empty when it cannot be read.
std::string image_name(const fs::path& proc_dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  if (ec) return {};
  std::string text = exe.string();
  const std::string deleted = " (deleted)";
  if (text.size() > deleted.size() && text.ends_with(deleted)) {
    text.resize(text.size() - deleted.size());
  }
  return text.substr(text.rfind('/') + 1);
}

// The arguments joined by blanks, as a Windows command line would show them. Empty when the
// process cannot be read or has no arguments (kernel threads).
std::string command_line(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Whether the task whose stat file is `stat_path` exists and has not ended (a zombie has).
bool task_running(const fs::path& stat_path) {
  std::ifstream in(stat_path);
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// True while any thread of the process has not yet ended. The main thread of a killed process
// can be a zombie while its other threads still hold the process's files and sockets.
bool still_running(long pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  if (task_running(proc / "stat")) return true;
  std::error_code ec;
  for (fs::directory_iterator task(proc / "task", ec), end; !ec && task != end;
       task.increment(ec)) {
    if (task_running(task->path() / "stat")) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> stop_processes(const std::vector<std::string>& image_names,
                                        const std::string& folder_text) {
  std::error_code ec;
  fs::directory_iterator proc("/proc", ec);
  if (ec) throw system_failure("cannot list running processes", ec);
  const long self = current_process_id();
  std::vector<long> stopped;
  std::vector<std::string> stopped_names;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (; proc != fs::directory_iterator(); proc.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *proc;
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_digit)) continue;
    const long pid = std::stol(name);
    if (pid == self) continue;
    std::string image = image_name(entry.path());
    if (image.empty() ||
        std::find(image_names.begin(), image_names.end(), image) == image_names.end()) {
      continue;
    }
    if (command_line(entry.path()).find(folder_text) == std::string::npos) continue;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
      stopped.push_back(pid);
      if (std::find(stopped_names.begin(), stopped_names.end(), image) == stopped_names.end()) {
        stopped_names.push_back(image);
      }
    }
  }
  // A stopped service must have let go of its port and files before the caller goes on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (long pid : stopped) {
    while (still_running(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return stopped_names;
}

bool process_exists(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool owned_by_current_user(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

namespace {

// The write end of the pipe that carries stop requests out of the signal handler.
int stop_request_fd = -1;

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = ::write(stop_request_fd, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void watch_stop_requests(std::function<void()> on_request) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw system_failure("cannot watch for stop requests", errno);
  // A full pipe drops a request: one unread byte already wakes the watcher.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  stop_request_fd = fds[1];
  std::thread([read_fd = fds[0], on_request = std::move(on_request)] {
    set_current_thread_name("tsly-stop-watch");
    char byte;
    for (;;) {
      ssize_t n = ::read(read_fd, &byte, 1);
      if (n == 1) {
        on_request();
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      throw system_failure("cannot watch for stop requests", errno);
    }
  }
}

namespace {

fs::path autostart_file(const std::string& name) {
  return user_config_dir() / "autostart" / path_from_text(name + ".desktop");
}

}  // namespace

void write_autostart(const std::string& name, const std::string& command_line) {
  fs::path file = autostart_file(name);
  fs::create_directories(file.parent_path());
  write_file_atomic(file, desktop_entry_text(name, command_line, "", "",
                                             {"X-GNOME-Autostart-enabled=true", "Hidden=false"}));
}

void remove_autostart(const std::string& name) {
  fs::path file = autostart_file(name);
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw system_failure("cannot remove " + path_text(file), ec);
  }
}

bool autostart_present(const std::string& name) {
  std::error_code ec;
  return fs::exists(autostart_file(name), ec);
}

void write_uninstall_entry(const UninstallEntry&) {}

void remove_uninstall_entry(const std::string&) {}

void open_in_browser(const std::string& url) {
  if (!is_web_address(url)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not a web address: " + url);
  }
  // The program search of execvp, done here: the start itself takes a full path.
  const std::string path = env_or_empty("PATH");
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(begin, end - begin);
    begin = end + 1;
    if (folder.empty() || folder.front() != '/') continue;  // never the working folder
    const fs::path candidate = path_from_text(folder) / "xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) {
      start_detached(candidate, {url}, {});
      return;
    }
  }
  throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                          "cannot open " + url + ": xdg-open is not on PATH");
}

void start_script_detached(const fs::path& script) {
  start_detached("/bin/sh", {path_text(script)}, {});
}

}  // namespace tsly
