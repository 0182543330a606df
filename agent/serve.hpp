#pragma once
// Start and end of the service program.

#include <filesystem>

#include "agent/config.hpp"

namespace tsly {

// Builds the service, opens the HTTP server on listen_host:listen_port and serves until
// SIGINT or SIGTERM. Throws when the workspace folders cannot be created or the socket cannot
// be opened.
void serve(const BridgeConfig& config);

// Loads the configuration at `config_path`, writes it straight back in normal form and serves.
// Returns the exit status: 0 after an interrupt, 1 when the start fails (reported on stderr).
int run_bridge(const std::filesystem::path& config_path);

}  // namespace tsly
