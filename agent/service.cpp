#include "agent/service.hpp"

namespace tsly {

namespace fs = std::filesystem;

BridgeService::BridgeService(BridgeConfig config, ExportCallback sender, WallClock clock)
    : BridgeService(std::optional(std::move(sender)), std::move(config), std::move(clock)) {}

BridgeService::BridgeService(BridgeConfig config, ReturnToPlatform, WallClock clock)
    : BridgeService(std::nullopt, std::move(config), std::move(clock)) {}

BridgeService::BridgeService(std::optional<ExportCallback> sender, BridgeConfig config,
                             WallClock clock)
    : config_(std::move(config)),
      layout_(WorkspaceLayout::from_config(config_)),
      status_board_(clock(), config_.max_upload_bytes),
      matcher_(layout_.handoffs_dir()),
      handoffs_(config_, layout_, manifests_, status_board_),
      returns_(config_, manifests_, status_board_, std::move(sender)),
      watcher_(layout_, matcher_,
               {config_.stable_seconds(), config_.poll_seconds(), config_.retry_max_seconds()},
               returns_, std::move(clock)) {
  fs::create_directories(layout_.handoffs_dir());
  fs::create_directories(layout_.exports_dir());
  fs::create_directories(layout_.logs_dir());
  watcher_.report_to(status_board_);
}

}  // namespace tsly
