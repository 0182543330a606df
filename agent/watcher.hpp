#pragma once
// ExportWatcher: the thread that scans the export folders, waits until each export is stable,
// hands it to the export callback and has its return recorded. Started and stopped by serve;
// its scans run on its own thread, or on a test's thread while no watcher runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/matching.hpp"
#include "agent/status_board.hpp"
#include "common/change_hints.hpp"
#include "common/json_form.hpp"
#include "common/os.hpp"

namespace tsly {

class WorkspaceLayout;
struct HandoffManifest;

// Called on the watcher thread with a matched, stable export. Gives back the platform's reply,
// or nothing when the export was not taken (it is then tried again later).
using ExportCallback =
    std::function<std::optional<Json>(const HandoffManifest&, const std::filesystem::path&)>;

// Records that the platform took the export `file_name` with `digest` (BridgeService::
// record_return). Watcher thread.
using ReturnRecorder = std::function<void(const HandoffManifest&, const std::string& file_name,
                                          const std::string& digest)>;

// Seconds since the epoch by the system's wall clock, with their fraction.
double wall_clock_seconds();
using WallClock = std::function<double()>;

// Whether what was read from a file with this stamp, starting at `read_time` (wall-clock
// seconds), may be kept for later scans: the file is a regular one (not a link, whose stamp says
// nothing of its target) and its last modification and change lie far enough in the past that
// any later change of the file is sure to give it another stamp.
bool settled(const FileStamp& stamp, double read_time);

// Cache entries of files that no completed scan has met for this many scans are dropped.
inline constexpr std::uint64_t CACHE_KEEP_SCANS = 30;

// With change hints, the whole tree is still walked at least this often, to catch what hints
// miss (network shares, a file changed without a hint), and never more often than makes the
// walks take WALK_SHARE of the time.
inline constexpr double FULL_WALK_SECONDS = 60.0;
inline constexpr double WALK_SHARE = 0.0025;

// What the watcher last saw of one export file. Size and modification time are its signature.
struct ExportObservation {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch
  double first_seen = 0.0;    // wall-clock seconds when a scan first saw this signature
};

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
  // Waits until the flag is set or `seconds` have passed; returns the flag.
  bool wait(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool flag_ = false;
};

class ExportWatcher {
 public:
  // Timing from the configuration: an export is taken once its size and modification time
  // stayed the same for `stable_seconds`; scans come every max(0.5, poll_seconds) seconds.
  struct Timing {
    double stable_seconds = 2.0;
    double poll_seconds = 2.0;
  };

  // Starts nothing. `layout` and `matcher` must outlive the watcher.
  ExportWatcher(const WorkspaceLayout& layout, ExportMatcher& matcher, Timing timing,
                ExportCallback callback, ReturnRecorder record_return,
                WallClock clock = wall_clock_seconds);
  // Stops the thread and waits for its scan in progress to end.
  ~ExportWatcher();
  ExportWatcher(const ExportWatcher&) = delete;
  ExportWatcher& operator=(const ExportWatcher&) = delete;

  // One scan of the export folders: stable, new exports are handed to the callback and
  // recorded in their manifests. Returns the paths recorded in this scan, in order. A failure
  // while handling one file (its manifests, its hash, the callback, the manifest write) is not
  // thrown: it ends that file's turn only, and the scan goes on with the next file. Each such
  // failure is appended to `failures` when given; otherwise it is handled as the watch loop
  // handles failures (file-system, network, decoding and JSON failures dropped, others
  // reported once). An export whose matching met a manifest that cannot be read or does not
  // fit waits for a later scan; it never goes to another handoff instead. Watcher thread, or a
  // test's thread while no watcher runs.
  std::vector<std::filesystem::path> scan_exports(std::vector<ScanFailure>* failures = nullptr);

  // How the watcher learns of changes: "hints" while the system's change hints drive the
  // scans (see the file head of watcher.cpp), "polling" where there are none or polling was
  // chosen. Any thread.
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

  // What the watcher last saw of each export file. Same threads as scan_exports.
  const std::map<std::filesystem::path, ExportObservation>& observations() const {
    return observations_;
  }
  // Has each scan report what waits and what was returned to `board`, which must outlive the
  // watcher. Before start.
  void report_to(StatusBoard& board);

  // What the stability check learned of the export with the callback: the digest it computed
  // and, when the file had settled by then, the stamp it had (any change of the file since gives
  // it another stamp). Called by the callback, on the watcher thread.
  struct ExportInHand {
    std::string sha256;  // empty: `path` is not the export in hand
    std::optional<FileStamp> settled_stamp;
  };
  ExportInHand export_in_hand(const std::filesystem::path& path) const;

 private:
  // The SHA-256 of one export file at one stamp, kept between scans.
  struct StoredDigest {
    FileStamp stamp;
    std::string sha256;
    std::uint64_t scan = 0;  // the last scan that looked it up
  };

  // How one export file's turn ended. A quiet file gives the same outcome at every later scan
  // until it or a manifest changes; the others are looked at again at every scan.
  // An unstable one is looked at again when its stability period ends, the others after the
  // poll pause.
  enum class Turn { quiet, unstable, again, recorded };

  // The thread's body: a scan at once, then one every pause until stopped, or with change
  // hints one whenever hints, a stability deadline or the next full walk are due. Failures of
  // a scan never end it.
  void watch_loop();
  // One scan of the watch loop, its failures dropped or reported as the loop does.
  void scan_quietly();
  // Starts the change hints at the first scan unless polling was chosen or none exist.
  void begin_hints();
  // Takes the hints that came since the last scan (waiting at most `seconds` for the first).
  void take_hints(double seconds);
  // Folders the system refused to watch, to be polled by their stamps from now on.
  void poll_unwatched_folders();
  // The export entries this scan looks at, and the global search's paths when known: all of
  // them after a full walk, else those hints, waiting exports and changed manifests name.
  std::vector<std::filesystem::directory_entry> gather_exports(bool full,
                                                               ManifestPaths& global_paths);
  // Seconds until the watcher with change hints has to scan again without a hint.
  double seconds_to_next_scan() const;
  // Whether hints taken call for a scan.
  bool hints_pending() const;
  // Handles one export file of a scan. Throws what handling it met.
  Turn take_export(const std::filesystem::path& path, std::uint64_t scan);
  // The digest of the export, from the cache while its stamp is the one it was hashed at.
  // Whether `path`, below `base`, is reached from there through real folders only and is itself
  // of `kind` (its stamp then in `stamp_out`, when given); `base` itself is not examined. A
  // missing entry on the way counts as no link when `missing_ok` (what is not there cannot lead
  // elsewhere), and fails as a system error otherwise. The folders found real are taken as
  // such for the rest of the scan.
  bool reached_without_links(const std::filesystem::path& base, const std::filesystem::path& path,
                             FileStamp::Kind kind, bool missing_ok, FileStamp* stamp_out = nullptr);
  // `settled` tells whether the stamp had settled when the digest was read (see settled()).
  std::string export_digest(std::uint64_t scan, const std::filesystem::path& path,
                            const FileStamp& stamp, bool& stamp_settled);
  // Reports a failure on stderr, once for each distinct message among the last
  // MAX_REPORTED_FAILURES remembered.
  void report_once(const std::string& message);
  // A failure met while handling one export: reported unless of a kind the watcher drops.
  void report_scan_failure(const std::exception_ptr& failure);

  const WorkspaceLayout& layout_;
  ExportMatcher& matcher_;
  const Timing timing_;
  const ExportCallback callback_;
  const ReturnRecorder record_return_;
  const WallClock clock_;

  // Scan state, kept between scans; watcher thread only.
  std::uint64_t scan_number_ = 0;
  std::map<std::filesystem::path, ExportObservation> observations_;
  std::unordered_map<std::string, StoredDigest> digests_;
  std::optional<std::pair<std::filesystem::path, ExportInHand>> export_in_hand_;
  // Why the export in hand waits, should its turn end without a return.
  std::optional<WaitReason> waiting_reason_;
  // Folders of this scan found to be reached through real folders only.
  std::unordered_set<std::filesystem::path::string_type> real_folders_;
  // The exports that wait and why, as their last turns ended; a scan that walks everything
  // starts it afresh, one told by hints changes the exports it looked at or found gone.
  std::map<std::filesystem::path, WaitReason> waiting_exports_;
  StatusBoard* board_ = nullptr;
  std::set<std::string> reported_failures_;
  std::deque<std::string> reported_order_;  // the same messages, oldest first

  // Change hints (nullptr: none on this system); the object itself is made with the watcher so
  // stop() may wake its wait. The rest is the watcher thread's (or a test's thread's).
  const std::unique_ptr<ChangeHints> hints_;
  std::atomic<bool> hints_active_{false};
  bool hints_begun_ = false;
  bool polling_chosen_ = false;
  bool full_walk_due_ = true;
  double last_full_walk_ = 0.0;                           // steady-clock seconds at its start
  double full_walk_seconds_ = 0.0;                        // how long the last one took
  std::set<std::filesystem::path> known_exports_;         // video files of the export folders
  std::map<std::filesystem::path, Turn> active_exports_;  // whose last turn was not quiet
  std::set<std::filesystem::path> hinted_exports_;        // named by hints since the last scan
  std::vector<std::filesystem::path> new_folders_;        // appeared since the last scan
  bool manifests_changed_ = false;  // something outside the export folders changed
  ManifestPaths global_paths_;      // from the last walk, while valid
  std::map<std::filesystem::path, FileStamp> polled_folders_;  // the system would not watch

  // The thread and its end.
  StopEvent stop_event_;
  std::thread thread_;
  std::mutex running_mutex_;
  std::condition_variable ended_;
  bool running_ = false;  // guarded by running_mutex_
};

}  // namespace tsly
