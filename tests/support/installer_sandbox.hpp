#pragma once
// A user profile for installer tests: HOME, LOCALAPPDATA, USERPROFILE, APPDATA and the XDG
// folders inside a sandbox, a payload folder, the installer's "own program" file, a free port
// pre-set in config.json, and a stand-in for the browser opener first on PATH, so no test opens
// a real browser. Whatever runs from the sandbox's install folder is stopped and
// reaped when the fixture ends, so no test leaves a service behind.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/json_form.hpp"
#include "installer/install.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {

class InstallerSandbox {
 public:
  // The payload's service program: the real one, or a stand-in script that writes its
  // arguments to "service-args.txt" beside itself and ends.
  enum class Service { Real, Stub };

  explicit InstallerSandbox(Service service = Service::Real);
  ~InstallerSandbox();
  InstallerSandbox(const InstallerSandbox&) = delete;
  InstallerSandbox& operator=(const InstallerSandbox&) = delete;

  // The install's sources: the payload folder and the installer's own file.
  installer::InstallSources sources() const;
  // Writes config.json in the install folder.
  void write_config(const Json& config) const;
  // config.json of the install folder, parsed.
  Json read_config() const;
  // Whether the service answers GET /health on the pre-set port.
  bool service_answers() const;
  // The /health answer's "workspaceDir", once the service answers (empty when it never does).
  std::string served_workspace() const;
  // The arguments the stand-in browser opener (an "xdg-open" first on PATH) was last started
  // with, one a line; empty while it was never started.
  std::string browser_args() const;
  // The status page's address as the settings program opens it now: "http://127.0.0.1:<port>/"
  // with "#control=" and the token after it while the install folder holds a control-token file
  // (the running service keeps one there).
  std::string opened_page_url() const;
  // The environment of child processes: the sandbox's profile and PATH.
  std::map<std::string, std::optional<std::string>> env() const;

  Sandbox box;
  std::filesystem::path home, local, root, payload, own_program, desktop, menu, autostart;
  std::uint16_t port = 0;

 private:
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::string original_path_;
};

// Makes this process the reaper of orphans started under it (the detached service), and reaps
// those that have ended.
void adopt_orphans();
void reap_ended_children();

// The ids of running processes whose program file is `program` (zombies left out).
std::vector<long> processes_running(const std::filesystem::path& program);

}  // namespace tsly::test
