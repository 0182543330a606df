#include "agent/service.hpp"

#include "common/files.hpp"

namespace tsly {

namespace fs = std::filesystem;

BridgeService::BridgeService(BridgeConfig config, ExportCallback callback, WallClock clock)
    : config_(std::move(config)),
      layout_(WorkspaceLayout::from_config(config_)),
      matcher_(layout_.handoffs_dir()),
      status_board_(clock(), config_.max_upload_bytes),
      watcher_(
          layout_, matcher_,
          {config_.stable_seconds(), config_.poll_seconds(), config_.retry_max_seconds()},
          std::move(callback),
          [this](const HandoffManifest& record, const std::string& file_name,
                 const std::string& digest) { record_return(record, file_name, digest); },
          std::move(clock)) {
  fs::create_directories(layout_.handoffs_dir());
  fs::create_directories(layout_.exports_dir());
  fs::create_directories(layout_.logs_dir());
  watcher_.report_to(status_board_);
}

BridgeService::BridgeService(BridgeConfig config, ReturnToPlatform, WallClock clock)
    : BridgeService(
          std::move(config),
          [this](const HandoffManifest& record, const fs::path& path, const std::string& sha256,
                 const std::optional<FileStamp>& settled_stamp) {
            return upload_returned_file(record, path, sha256, settled_stamp);
          },
          std::move(clock)) {}

}  // namespace tsly
