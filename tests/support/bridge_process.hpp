#pragma once
// Runs a real program for an end-to-end test: its own environment, stdout and stderr captured
// to files, stopped and reaped when the test ends.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsly::test {

class ChildProcess {
 public:
  // Starts `program` with `args`. `env` replaces the named variables (an empty optional unsets
  // one); everything else is inherited. Output goes to `out_dir`/<name>.out and .err.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env,
               const std::filesystem::path& out_dir, const std::string& name = "child",
               const std::filesystem::path& cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `seconds` for the process to end; its exit status, or nothing on time-out.
  std::optional<int> wait(double seconds = 20.0);
  // Sends `signal` and waits for the exit status.
  std::optional<int> stop(int signal = 2, double seconds = 20.0);
  bool running();
  int pid() const { return pid_; }

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace tsly::test

#include <cstdint>
#include <memory>

#include "common/json_form.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {

// The environment of a service under test: HOME inside the sandbox, no Windows folders, so
// nothing of the developer's own machine is read or written.
std::map<std::string, std::optional<std::string>> sandbox_env(const Sandbox& sandbox);

// The service program the end-to-end tests start: by default this build's own; with
// BRIDGE_UNDER_TEST set, that program (the Windows build's .exe) started through the program
// named by BRIDGE_LAUNCHER (tools/wine-run).
struct BridgeCommand {
  std::filesystem::path program;
  std::vector<std::string> leading_args;
};
BridgeCommand bridge_command();
// Whether the service under test is the Windows program under Wine.
bool bridge_under_wine();
// A path of this machine as the service under test writes it: unchanged here, under Wine the
// same place on Wine's drive for the root folder ("Z:\tmp\x" for "/tmp/x").
std::string bridge_path_text(const std::filesystem::path& path);

struct RunningBridge {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t port = 0;
  std::filesystem::path config_path;
};

// Writes config.json (a free port and a sandbox workspace, then `fields` over them), starts the
// real service on it and waits until it answers. Fails the test when it does not come up.
RunningBridge start_bridge(const Sandbox& sandbox, const Json& fields = Json::object(),
                           std::map<std::string, std::optional<std::string>> extra_env = {});

}  // namespace tsly::test
