#pragma once
// ExportWatcher: the thread that scans the export folders, waits until each export is stable,
// hands it to the return desk and has its return recorded. Started and stopped by serve;
// its scans run on its own thread, or on a test's thread while no watcher runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent/export_queue.hpp"
#include "agent/matching.hpp"
#include "agent/return_desk.hpp"
#include "agent/settling.hpp"
#include "agent/status_board.hpp"
#include "common/change_hints.hpp"
#include "common/json_form.hpp"
#include "common/os.hpp"

namespace tsly {

class WorkspaceLayout;
class ReturnPause;
struct HandoffManifest;

// A failure met while a scan handled one export file.
struct ScanFailure {
  std::filesystem::path path;
  std::exception_ptr failure;
};

// Whether the watch loop drops `failure` without a trace: file-system and other system errors,
// TransferFailure, DecodeFailure and JSON errors. Everything else is reported.
bool is_quiet_scan_failure(const std::exception& failure);

// A flag with a timed wait that ends early once the flag is set. Any thread.
class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set, a nudge comes or `seconds` have passed; returns the flag.
  bool wait(double seconds);
  // Ends the current or next wait early without setting the flag.
  void nudge();
  // Whether a nudge came since the last wait or call; clears it.
  bool take_nudge();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool flag_ = false;
  bool nudged_ = false;
};

class ExportWatcher {
 public:
  // Timing from the configuration: an export is taken once its size and modification time
  // stayed the same for `stable_seconds`; scans come every max(0.5, poll_seconds) seconds; a
  // failed return waits as its UploadRetry says.
  struct Timing {
    double stable_seconds = 2.0;
    double poll_seconds = 2.0;
    // A failed return is tried again after a pause that starts at max(1, stable_seconds) and
    // doubles up to this (see schedule_retry).
    double retry_max_seconds = 300.0;
  };

  // Starts nothing. Stable exports go to `returns`; `layout`, `matcher` and `returns` must
  // outlive the watcher.
  ExportWatcher(const WorkspaceLayout& layout, ExportMatcher& matcher, Timing timing,
                ExportReturns& returns, WallClock clock = wall_clock_seconds);
  // Stops the thread and waits for its scan in progress to end.
  ~ExportWatcher();
  ExportWatcher(const ExportWatcher&) = delete;
  ExportWatcher& operator=(const ExportWatcher&) = delete;

  // One scan of the export folders: stable, new exports are sent through the return desk and
  // recorded in their manifests. Returns the paths recorded in this scan, in order. A failure
  // while handling one file (its manifests, its hash, the upload, the manifest write) is not
  // thrown: it ends that file's turn only, and the scan goes on with the next file. Each such
  // failure is appended to `failures` when given; otherwise it is handled as the watch loop
  // handles failures (file-system, network, decoding and JSON failures dropped, others
  // reported once). An export whose matching met a manifest that cannot be read or does not
  // fit waits for a later scan; it never goes to another handoff instead. Watcher thread, or a
  // test's thread while no watcher runs.
  std::vector<std::filesystem::path> scan_exports(std::vector<ScanFailure>* failures = nullptr);

  // How the watcher learns of changes: "hints" while the system's change hints drive the
  // scans (see export_queue.cpp), "polling" where there are none or polling was chosen. Any
  // thread.
  std::string mode() const { return hints_active_ ? "hints" : "polling"; }
  // Chooses polling even where change hints are available. Before the first scan; for tests
  // and benchmarks (serve reads TSLY_BRIDGE_WATCH=polling).
  void use_polling();
  // Waits until the hints of every change made so far can be taken by the next scan (see
  // ChangeHints::catch_up). Same threads as scan_exports; for tests.
  void catch_up_hints();

  // Starts the watcher thread unless one is alive. Main thread.
  void start();
  // Asks the watcher to end and waits at most 3 seconds. Returns false when it is still inside
  // a scan by then (it then ends on its own after that scan). Main thread.
  bool stop();

  // The export files the watcher knows and what it knows of each. Same threads as
  // scan_exports.
  const ExportTable& exports() const { return exports_; }
  // Has each scan report what waits and what was returned to `board`, which must outlive the
  // watcher. Before start.
  void report_to(StatusBoard& board);
  // Holds returns back while `pause` lasts: an export that would be sent waits as "paused",
  // and one whose upload the pause stopped is sent whole at the first scan after it, which
  // comes at once when the pause ends. `pause` must outlive the watcher. Before start.
  void follow_pause(ReturnPause& pause);
  // Has the watcher scan now instead of at its next due time. Any thread.
  void wake();

 private:
  // The thread's body: a scan at once, then one every pause until stopped, or with change
  // hints one whenever hints, a stability deadline or the next full walk are due. Failures of
  // a scan never end it.
  void watch_loop();
  // One scan of the watch loop, its failures dropped or reported as the loop does.
  void scan_quietly();
  // Hands freed memory back to the system when a scan since the last time walked or looked at
  // exports.
  void release_memory_if_due();
  // Starts the change hints at the first scan unless polling was chosen or none exist.
  void begin_hints();
  // Handles one export file of a scan, whose record is `watched`. Throws what handling it met;
  // the reason it then waits for is in watched.waiting.
  ExportTurn take_export(const std::filesystem::path& path, WatchedExport& watched);
  // Whether `path`, below `base`, is reached from there through real folders only and is itself
  // of `kind` (its stamp then in `stamp_out`, when given); `base` itself is not examined. A
  // missing entry on the way counts as no link when `missing_ok` (what is not there cannot lead
  // elsewhere), and fails as a system error otherwise. The folders found real are taken as
  // such for the rest of the scan.
  bool reached_without_links(const std::filesystem::path& base, const std::filesystem::path& path,
                             FileStamp::Kind kind, bool missing_ok, FileStamp* stamp_out = nullptr);
  // The digest of the export, from `watched` while the file keeps the stamp it was hashed at.
  // `stamp_settled` tells whether the stamp had settled when the digest was read.
  std::string export_digest(const std::filesystem::path& path, const FileStamp& stamp,
                            WatchedExport& watched, bool& stamp_settled);
  // Counts the failed return of `path` (handoff `handoff_id`) in `watched` and logs it.
  void note_failed_return(const std::string& handoff_id, const std::filesystem::path& path,
                          WatchedExport& watched, const std::exception& failure);
  // Reports a failure in the log, once for each distinct message among the last
  // MAX_REPORTED_FAILURES remembered.
  void report_once(const std::string& message);
  // A failure met while handling one export: reported unless of a kind the watcher drops.
  void report_scan_failure(const std::exception_ptr& failure);

  const WorkspaceLayout& layout_;
  ExportMatcher& matcher_;
  const Timing timing_;
  ExportReturns& returns_;
  const WallClock clock_;

  // Scan state, kept between scans; watcher thread only.
  ExportTable exports_;
  ExportQueue queue_;
  // Folders of this scan found to be reached through real folders only.
  std::unordered_set<std::filesystem::path::string_type> real_folders_;
  StatusBoard* board_ = nullptr;
  ReturnPause* pause_ = nullptr;
  bool memory_to_release_ = false;
  std::minstd_rand jitter_{std::random_device{}()};  // spreads the retries
  std::set<std::string> reported_failures_;
  std::deque<std::string> reported_order_;  // the same messages, oldest first

  // Change hints (nullptr: none on this system); the object itself is made with the watcher so
  // stop() may wake its wait.
  const std::unique_ptr<ChangeHints> hints_;
  std::atomic<bool> hints_active_{false};
  bool hints_begun_ = false;
  bool polling_chosen_ = false;

  // The thread and its end.
  StopEvent stop_event_;
  std::thread thread_;
  std::mutex running_mutex_;
  std::condition_variable ended_;
  bool running_ = false;  // guarded by running_mutex_
};

}  // namespace tsly
