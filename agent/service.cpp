#include "agent/service.hpp"

#include "common/files.hpp"

namespace tsly {

namespace fs = std::filesystem;

BridgeService::BridgeService(BridgeConfig config_in, ExportCallback callback_in)
    : config(std::move(config_in)),
      callback(std::move(callback_in)),
      layout_(WorkspaceLayout::from_config(config)) {
  fs::create_directories(layout_.handoffs_dir());
  fs::create_directories(layout_.exports_dir());
  fs::create_directories(layout_.logs_dir());
}

}  // namespace tsly
