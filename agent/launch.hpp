#pragma once
// Bringing the work to the editor: start Jianying when it is not running and open the folder of
// the handoff's source. Request threads; takes no lock.

#include <filesystem>
#include <optional>
#include <string>

namespace tsly {

struct BridgeConfig;

// Whether the editor's process runs; always false on systems other than Windows.
bool is_jianying_running();

// Starts the configured editor unless it runs and opens the folder of `source_path` (on
// Windows). Gives "not_configured", "already_running", "launched" or "launch_failed"; never
// throws for operating-system failures.
std::string launch_jianying(const BridgeConfig& config,
                            const std::optional<std::filesystem::path>& source_path);

}  // namespace tsly
