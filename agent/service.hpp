#pragma once
// BridgeService: the one object of the running service. It owns the configuration, the
// workspace folder paths, the handoff lock, the export callback and the watcher. Its operations
// are defined in the files of the concept they belong to (status.cpp, layout.cpp, ...).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "agent/config.hpp"
#include "common/json_form.hpp"

namespace tsly {

struct HandoffManifest;

// Called on the watcher thread with a matched, stable export. Gives back the platform's reply,
// or nothing when the export was not taken (it is then tried again later).
using ExportCallback =
    std::function<std::optional<Json>(const HandoffManifest&, const std::filesystem::path&)>;

class BridgeService {
 public:
  // Resolves the workspace folders and creates handoffs, exports and logs with their parents.
  // Throws std::filesystem::filesystem_error when a folder cannot be created. Starts nothing.
  explicit BridgeService(BridgeConfig config, ExportCallback callback = {});

  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  // Status answers; they read only fixed state and may be called from any thread.
  Json health() const;
  Json public_config() const;

  const BridgeConfig config;
  const ExportCallback callback;
  const std::filesystem::path root;
  const std::filesystem::path handoffs_dir;
  const std::filesystem::path exports_dir;
  const std::filesystem::path logs_dir;

 private:
  std::mutex _handoff_lock;
};

}  // namespace tsly
