/*
 * Puts the parts of the service together in an order that their dependencies allow. Both public
 * constructors hand over to the private one, which applies the transfer limits, builds the parts
 * on the shared configuration, layout, manifests and board, creates the workspace folders and last
 * ties the watcher to the board and the pause. The watcher is started separately, by the caller.
 */
#include "agent/service.hpp"

#include "agent/transfer_limits.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr const char* PAUSE_FILE = "pause.json";

// The process's transfer limits set from `config`, which load() checked; gives `config` back.
BridgeConfig limited_by(BridgeConfig config) {
  // Runs while config_, the first member, is initialised, so the limits are set before pause_ is
  // given the same TransferLimits.
  TransferLimits::process().configure(config.upload_limit_kib, config.download_limit_kib,
                                      BandwidthSchedule::parse(config.bandwidth_schedule));
  return config;
}

}  // namespace

// An empty callback still fills the optional, which keeps "take without sending" apart from the
// nullopt that chooses the platform.
BridgeService::BridgeService(BridgeConfig config, ExportCallback sender, WallClock clock)
    : BridgeService(std::optional(std::move(sender)), std::move(config), std::move(clock), {}) {}

BridgeService::BridgeService(BridgeConfig config, ReturnToPlatform, WallClock clock,
                             const fs::path& state_dir)
    : BridgeService(std::nullopt, std::move(config), std::move(clock), state_dir) {}

// Members are built in the header's order, not this list's, so keep the two alike; clock is moved
// from only in the last entry because earlier ones still use it.
BridgeService::BridgeService(std::optional<ExportCallback> sender, BridgeConfig config,
                             WallClock clock, const fs::path& state_dir)
    : config_(limited_by(std::move(config))),
      layout_(WorkspaceLayout::from_config(config_)),
      status_board_(clock(), config_.max_upload_bytes),
      matcher_(layout_.handoffs_dir()),
      handoffs_(config_, layout_, manifests_, status_board_),
      returns_(config_, manifests_, status_board_, std::move(sender)),
      pause_(state_dir.empty() ? fs::path() : state_dir / PAUSE_FILE, TransferLimits::process(),
             clock),
      watcher_(layout_, matcher_,
               {config_.stable_seconds(), config_.poll_seconds(), config_.retry_max_seconds()},
               returns_, std::move(clock)) {
  fs::create_directories(layout_.handoffs_dir());
  fs::create_directories(layout_.exports_dir());
  fs::create_directories(layout_.logs_dir());
  watcher_.report_to(status_board_);
  watcher_.follow_pause(pause_);
}

}  // namespace tsly
