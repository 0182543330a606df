#include "agent/service.hpp"

#include "common/files.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

fs::path resolved_exports_dir(const BridgeConfig& config, const fs::path& root) {
  if (config.jianying_export_dir.empty()) return root / "exports";
  return resolve_user_path(config.jianying_export_dir);
}

}  // namespace

BridgeService::BridgeService(BridgeConfig config_in, ExportCallback callback_in)
    : config(std::move(config_in)),
      callback(std::move(callback_in)),
      root(resolve_user_path(config.workspace_dir)),
      handoffs_dir(root / "handoffs"),
      exports_dir(resolved_exports_dir(config, root)),
      logs_dir(root / "logs") {
  fs::create_directories(handoffs_dir);
  fs::create_directories(exports_dir);
  fs::create_directories(logs_dir);
}

}  // namespace tsly
