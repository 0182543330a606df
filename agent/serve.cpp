#include "agent/serve.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "agent/handler.hpp"
#include "agent/http_server.hpp"
#include "agent/service.hpp"
#include "agent/transfer_limits.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/version.hpp"

namespace tsly {

namespace {

void report_start_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_line(e.what());
  }
}

// How long the way out waits for requests still being served before the process ends under
// them.
constexpr auto CONNECTION_STOP_WAIT = std::chrono::milliseconds(1500);

// Ends the process without running exit-time destructors, which would tear down libraries
// under a watcher thread that is still inside a scan.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void serve(const BridgeConfig& config, const std::filesystem::path& config_path,
           bool config_changed) {
  // The pause of returns and the control token live beside config.json.
  const std::filesystem::path state_dir =
      config_path.empty() ? std::filesystem::path() : config_path.parent_path();
  auto service =
      std::make_unique<BridgeService>(config, RETURN_TO_PLATFORM, wall_clock_seconds, state_dir);
  log_to_file(service->layout().logs_dir() / "tsly-jianying-bridge.log");
  log_event(LogLevel::info, "config_written",
            {{"path", path_text(config_path)}, {"changed", config_changed ? "yes" : "no"}});
  if (config.upload_limit_kib != 0 || config.download_limit_kib != 0 ||
      !config.bandwidth_schedule.empty()) {
    TransferLimits::process().log_in_force();
  }
  // A new control token at each start: a token read before is worth nothing now.
  ControlAccess control{new_control_token(), 0};
  if (!state_dir.empty()) write_control_token(state_dir / CONTROL_TOKEN_FILE, control.token);
  // Polling instead of the system's change hints, for comparing the two.
  if (env_or_empty("TSLY_BRIDGE_WATCH") == "polling") service->watcher().use_polling();
  service->watcher().start();

  std::exception_ptr failure;
  try {
    std::optional<BridgeHandler> handler;
    HttpServer server(
        config.listen_host, config.listen_port,
        [&handler](HttpRequest& request) { return handler->handle(request); },
        REQUEST_READ_DEADLINE, &BridgeHandler::answers_at_once);
    // The Host rule names the port actually bound; no request is taken before serving starts.
    control.port = server.port();
    handler.emplace(*service, HostRule(config.listen_host, server.port()), control);
    log_event(LogLevel::info, "service_started",
              {{"version", build_version()},
               {"config", path_text(config_path)},
               {"listen", config.listen_host + ":" + std::to_string(server.port())},
               {"workspace", path_text(service->layout().root())},
               {"watcher", env_or_empty("TSLY_BRIDGE_WATCH") == "polling" ? "polling" : "auto"},
               {"pid", std::to_string(current_process_id())}});
    std::exception_ptr serving_failure;
    try {
      server.serve_until_interrupted();
    } catch (const std::exception&) {
      serving_failure = std::current_exception();
    }
    log_event(serving_failure ? LogLevel::error : LogLevel::info, "service_stopping",
              {{"pid", std::to_string(current_process_id())}});
    // Request threads use the handler and the service: both stay until the last thread has
    // ended, or the process ends with those threads still inside a request (a download may
    // run for minutes).
    if (!server.wait_for_connections(CONNECTION_STOP_WAIT)) {
      if (serving_failure) report_start_failure(serving_failure);
      end_process(serving_failure ? 1 : 0);
    }
    if (serving_failure) std::rethrow_exception(serving_failure);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // The server is shut down by now; then the watcher, which is waited for at most 3 seconds.
  if (!service->watcher().stop()) {
    // Still inside a scan (an upload may wait up to 600 s): it ends with the process.
    if (failure) report_start_failure(failure);
    end_process(failure ? 1 : 0);
  }
  if (failure) std::rethrow_exception(failure);
}

int run_bridge(const std::filesystem::path& config_path) {
  ignore_broken_pipes();
  try {
    BridgeConfig config = BridgeConfig::load(config_path);
    std::error_code ec;
    const bool existed = std::filesystem::exists(config_path, ec);
    const std::string before = existed ? read_file(config_path) : std::string();
    config.save(config_path);
    const bool changed = !existed || read_file(config_path) != before;
    serve(config, config_path, changed);
  } catch (const std::exception&) {
    report_start_failure(std::current_exception());
    return 1;
  }
  return 0;
}

}  // namespace tsly
