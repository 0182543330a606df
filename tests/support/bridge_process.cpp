/*
 * Runs a program as a child process with its output in files, and builds on that to start the
 * service under test. start_bridge writes the configuration, merges the environments, takes the
 * program from bridge_command and polls until the port opens or the child ends. The exit status is
 * collected in one place, running(), which stores it in status_; wait, stop and the destructor all
 * go through it.
 */
#include "tests/support/bridge_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/sandbox.hpp"

extern char** environ;

namespace tsly::test {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::filesystem::path& out_dir, const std::string& name,
                           const std::filesystem::path& cwd)
    : out_(out_dir / (name + ".out")), err_(out_dir / (name + ".err")) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    // Inherited entries that `env` names are left out here and added below only if they have a
    // value. No name therefore appears twice, and an empty optional ends up unset.
    if (env.count(key) == 0) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : env) {
    if (value) env_strings.push_back(key + "=" + *value);
  }
  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    std::vector<char*> argv, envp;
    // The arrays point into the strings built before the fork, which must stay unchanged until
    // execve.
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Opened before chdir, so a relative output folder is still resolved from the parent's working
    // directory.
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // The child leads a process group of its own, which lets the destructor kill its descendants
    // in that group too.
    setpgid(0, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and the flushing of stdio
    // buffers copied from the parent, which would otherwise run twice.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    // The negative id addresses the whole group; the second kill reaches the child even if it has
    // not yet made its group.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    wait(10);
  }
}

bool ChildProcess::running() {
  // A child can be reaped only once, so later calls must answer from the stored status instead of
  // asking waitpid again.
  if (status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Death by a signal is reported as a shell does it: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

std::optional<int> ChildProcess::wait(double seconds) {
  // The result of the polling is not needed: on time-out status_ is still empty, and that is the
  // answer.
  wait_until([this] { return !running(); }, seconds);
  return status_;
}

std::optional<int> ChildProcess::stop(int signal, double seconds) {
  // Asking first avoids signalling an id that was already reaped and may belong to another
  // process. The signal goes to the child alone, not its group.
  if (running()) kill(pid_, signal);
  return wait(seconds);
}

std::string ChildProcess::stdout_text() const {
  return read_text(out_);
}
std::string ChildProcess::stderr_text() const {
  return read_text(err_);
}

}  // namespace tsly::test

#include <gtest/gtest.h>

#include "common/json_form.hpp"
#include "tests/support/http_client.hpp"

namespace tsly::test {

std::map<std::string, std::optional<std::string>> sandbox_env(const Sandbox& sandbox) {
  std::filesystem::create_directories(sandbox / "home");
  return {{"HOME", (sandbox / "home").string()},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"LOCALAPPDATA", std::nullopt},
          {"PROGRAMFILES", std::nullopt},
          {"PROGRAMFILES(X86)", std::nullopt},
          {"USERPROFILE", std::nullopt},
          {"APPDATA", std::nullopt}};
}

BridgeCommand bridge_command() {
  const char* under_test = std::getenv("BRIDGE_UNDER_TEST");
  // A variable set to nothing counts as not set, here and for the launcher.
  if (under_test == nullptr || *under_test == '\0') return {BRIDGE_BINARY, {}};
  const char* launcher = std::getenv("BRIDGE_LAUNCHER");
  if (launcher == nullptr || *launcher == '\0') return {under_test, {}};
  return {launcher, {under_test}};
}

bool bridge_under_wine() {
  const char* under_test = std::getenv("BRIDGE_UNDER_TEST");
  return under_test != nullptr && std::string_view(under_test).ends_with(".exe");
}

std::string bridge_path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!bridge_under_wine()) return text;
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return "Z:" + text;
}

RunningBridge start_bridge(const Sandbox& sandbox, const Json& fields,
                           std::map<std::string, std::optional<std::string>> extra_env) {
  RunningBridge run;
  run.port = free_port();
  run.config_path = sandbox / "config.json";
  Json config = {{"workspace_dir", (sandbox / "workspace").string()}, {"listen_port", run.port}};
  for (const auto& [key, value] : fields.items()) config[key] = value;
  // Keeps run.port in step with a port chosen by the test, since the polling below uses it. A
  // value that is not an integer still goes into the file, and run.port stays the free port.
  if (config["listen_port"].is_number_integer()) {
    run.port = static_cast<std::uint16_t>(config["listen_port"].get<int>());
  }
  write_text(run.config_path, json_file_text(config));
  auto env = sandbox_env(sandbox);
  for (auto& [key, value] : extra_env) env[key] = value;
  BridgeCommand command = bridge_command();
  // Placed after the leading arguments, so a launcher receives the program first and then the
  // program's own options.
  command.leading_args.insert(command.leading_args.end(), {"--config", run.config_path.string()});
  run.process = std::make_unique<ChildProcess>(command.program, command.leading_args, env,
                                               sandbox.path(), "bridge");
  // Also ends when the process does, so a failed start is reported without waiting for the
  // time-out; hence running() is asked again below.
  bool up = wait_until([&] { return port_open(run.port) || !run.process->running(); });
  EXPECT_TRUE(up && run.process->running())
      << "service did not start: " << run.process->stderr_text();
  return run;
}

}  // namespace tsly::test
