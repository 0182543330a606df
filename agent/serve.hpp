#pragma once
// Start and end of the service program.

#include <filesystem>

#include "agent/config.hpp"

namespace tsly {

// Builds the service with the return upload as its export callback, starts the export watcher,
// opens the HTTP server on listen_host:listen_port and serves until SIGINT or SIGTERM. On the
// way out the server is shut down first, its request threads waited for at most 1.5 seconds (the
// process ends at once, status 0, when one is still inside a request), then the watcher, waited for
// at most 3 seconds; when it is still inside a scan by then the process ends at once (status 0
// after an interrupt, 1 after a failure, reported on stderr). Throws when the workspace folders
// cannot be created, the socket cannot be opened, or serving fails.
// `config_path` names the file the configuration came from and `config_changed` tells whether
// writing it back in normal form at start changed it; both only go to the log.
void serve(const BridgeConfig& config, const std::filesystem::path& config_path = {},
           bool config_changed = false);

// Loads the configuration at `config_path`, writes it straight back in normal form and serves.
// Returns the exit status: 0 after an interrupt, 1 when the start fails (reported on stderr).
int run_bridge(const std::filesystem::path& config_path);

}  // namespace tsly
