/*
 * Builds a throwaway user profile inside a `Sandbox` and points this process's own environment at
 * it, so installer code called by a test finds sandbox folders. The constructor saves the
 * variables, replaces them, fills the payload and writes a config with a free port; the destructor
 * stops the service and puts the variables back. The query methods read what the started programs
 * leave behind: files, or the service's /health answer. The environment is shared by the whole
 * process, so fixtures that overlap must end in reverse order.
 */
#include "tests/support/installer_sandbox.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/files.hpp"
#include "common/shell_text.hpp"
#include "installer/constants.hpp"
#include "tests/support/http_client.hpp"

namespace tsly::test {

namespace fs = std::filesystem;

namespace {

const char* const PROFILE_VARS[] = {
    "HOME", "LOCALAPPDATA", "USERPROFILE", "APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "PATH"};

}  // namespace

// As a subreaper this process becomes the parent of descendants whose own parent has ended.
// Without that, waitpid could not collect a detached service.
void adopt_orphans() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void reap_ended_children() {
  // WNOHANG gives 0 while the remaining children still run and -1 when there are none, so this
  // does not block. It takes any ended child, and a later waitpid for that child finds no status.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::vector<long> processes_running(const fs::path& program) {
  std::vector<long> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    // The link cannot be read when the process has just ended or belongs to another user; such
    // entries are skipped.
    if (ec || exe != program) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may hold ')' itself, so the last one is sought.
    // In "412 (a) b) Z 1" the state letter is two characters after it.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    pids.push_back(std::stol(name));
  }
  return pids;
}

InstallerSandbox::InstallerSandbox(Service service) {
  adopt_orphans();
  home = box / "home";
  local = box / "local";
  root = local / "TSLY" / "JianyingBridge";
  payload = box / "payload";
  own_program = box / "installer" / "TSLY-Jianying-Bridge-Settings";
  desktop = home / "Desktop";
  menu = home / ".local" / "share" / "applications" / "TSLY Jianying Bridge";
  autostart = home / ".config" / "autostart" / "TSLY Jianying Bridge.desktop";
  fs::create_directories(home);
  fs::create_directories(payload);

  for (const char* name : PROFILE_VARS) {
    const char* value = std::getenv(name);
    // An unset variable is kept as nullopt, apart from an empty one, so the destructor can unset
    // it again.
    saved_env_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  // Must be set before the `env()` call below, which builds PATH from it.
  original_path_ = saved_env_["PATH"].value_or("/usr/bin:/bin");
  // Written aside and renamed, as the stub service below.
  const std::string args = posix_shell_quote((box / "browser-args.txt").string());
  write_text(box / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + ".part\nmv " +
                                           args + ".part " + args + "\n");
  fs::permissions(box / "bin" / "xdg-open", fs::perms::owner_all);
  // From here on this process sees the sandbox profile, so the old values must already be in
  // `saved_env_`.
  for (const auto& [name, value] : env()) setenv(name.c_str(), value->c_str(), 1);

  if (service == Service::Real) {
    fs::copy_file(BRIDGE_BINARY, payload / "tsly-jianying-bridge");
  } else {
    // Written aside and renamed, so a test never sees the file half written.
    write_text(payload / "tsly-jianying-bridge",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/service-args.part\"\n"
               "mv \"${0%/*}/service-args.part\" \"${0%/*}/service-args.txt\"\n");
    fs::permissions(payload / "tsly-jianying-bridge", fs::perms::owner_all);
  }
  fs::copy_file(fs::path(SOURCE_DIR) / "assets" / "JIANYING_BRIDGE_INSTALL.pdf",
                payload / "JIANYING_BRIDGE_INSTALL.pdf");
  fs::copy_file(fs::path(SOURCE_DIR) / "assets" / "tessaly-mark.ico", payload / "tessaly-mark.ico");
  write_text(own_program, "#!/bin/sh\necho settings tool\n");
  fs::permissions(own_program, fs::perms::owner_all);

  port = free_port();
  // The port goes into the config before any service starts, so service and test agree on it
  // without asking each other.
  write_config({{"listen_port", port}});
}

InstallerSandbox::~InstallerSandbox() {
  // The service is stopped while the variables still name the sandbox profile. `box` is a member,
  // so its folder is removed after this body, when the service has been told to stop.
  installer::stop_existing_bridge();
  reap_ended_children();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

installer::InstallSources InstallerSandbox::sources() const {
  return {installer::Payload{payload}, own_program};
}

void InstallerSandbox::write_config(const Json& config) const {
  write_text(root / "config.json", json_file_text(config));
}

Json InstallerSandbox::read_config() const {
  return Json::parse(read_text(root / "config.json"));
}

bool InstallerSandbox::service_answers() const {
  // An open port comes first because a connect to a service still starting would make `request`
  // throw. The wait is up to 10 s, then a single GET decides.
  if (!wait_until([&] { return port_open(port); }, 10)) return false;
  return request(port, "GET", "/health").status == 200;
}

std::string InstallerSandbox::served_workspace() const {
  if (!service_answers()) return {};
  return Json::parse(request(port, "GET", "/health").body).value("workspaceDir", "");
}

std::string InstallerSandbox::browser_args() const {
  std::error_code ec;
  return fs::exists(box / "browser-args.txt", ec) ? read_text(box / "browser-args.txt") : "";
}

std::string InstallerSandbox::opened_page_url() const {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::error_code ec;
  if (!fs::exists(root / "control-token", ec)) return url;
  std::string token = read_text(root / "control-token");
  // Keeps the first line of the token file; with no line break find_first_of gives npos and the
  // whole text stays.
  token = token.substr(0, token.find_first_of("\r\n"));
  return url + "#control=" + token;
}

std::map<std::string, std::optional<std::string>> InstallerSandbox::env() const {
  return {{"HOME", home.string()},
          {"PATH", (box / "bin").string() + ":" + original_path_},
          {"LOCALAPPDATA", local.string()},
          {"USERPROFILE", home.string()},
          {"APPDATA", (home / "AppData" / "Roaming").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()}};
}

}  // namespace tsly::test
