#pragma once
// BridgeService: the one object of the running service. It composes the parts and owns nothing
// a road could own: the handoff road (HandoffDesk) and the return road (ExportWatcher, then
// ReturnDesk, held back by the ReturnPause), which share the ManifestStore and report to the
// StatusBoard. Constructing one sets the process's transfer limits (TransferLimits) from its
// configuration.

#include "agent/config.hpp"
#include "agent/handoff_desk.hpp"
#include "agent/layout.hpp"
#include "agent/manifest_store.hpp"
#include "agent/matching.hpp"
#include "agent/return_desk.hpp"
#include "agent/return_pause.hpp"
#include "agent/status_board.hpp"
#include "agent/watcher.hpp"

namespace tsly {

// Chooses the return to the platform (RETURN_TO_PLATFORM), never made from {}.
struct ReturnToPlatform {
  explicit constexpr ReturnToPlatform(int) {}
};
inline constexpr ReturnToPlatform RETURN_TO_PLATFORM{0};

class BridgeService {
 public:
  // Resolves the workspace folders and creates handoffs, exports and logs with their parents.
  // Stable exports go to `sender` (none: taken without sending); the watcher reads time from
  // `clock`. Throws std::filesystem::filesystem_error when a folder cannot be created. Starts
  // nothing.
  explicit BridgeService(BridgeConfig config, ExportCallback sender = {},
                         WallClock clock = wall_clock_seconds);
  // The same returning each stable export to the platform, as serve runs it; a pause of returns
  // is kept in `state_dir` (beside config.json) when one is given.
  BridgeService(BridgeConfig config, ReturnToPlatform, WallClock clock = wall_clock_seconds,
                const std::filesystem::path& state_dir = {});

  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  // The parts; any thread may take them, each says which threads may use it.
  const BridgeConfig& config() const { return config_; }
  const WorkspaceLayout& layout() const { return layout_; }
  ManifestStore& manifests() { return manifests_; }
  StatusBoard& status_board() { return status_board_; }
  ExportMatcher& matcher() { return matcher_; }
  HandoffDesk& handoffs() { return handoffs_; }
  ReturnDesk& returns() { return returns_; }
  ReturnPause& pause() { return pause_; }
  ExportWatcher& watcher() { return watcher_; }

 private:
  // Both public constructors' work; `sender` first, so that no call of theirs can choose it.
  BridgeService(std::optional<ExportCallback> sender, BridgeConfig config, WallClock clock,
                const std::filesystem::path& state_dir);

  const BridgeConfig config_;
  const WorkspaceLayout layout_;
  ManifestStore manifests_;
  StatusBoard status_board_;
  ExportMatcher matcher_;
  HandoffDesk handoffs_;
  ReturnDesk returns_;
  ReturnPause pause_;
  // Declared last: destroyed first, its thread stopped before the parts it uses go.
  ExportWatcher watcher_;
};

}  // namespace tsly
