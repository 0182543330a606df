#pragma once
// ExportQueue: which export files the watcher's next scan looks at, and when that scan is due.
// Without change hints every scan walks the whole tree. With them (see the file head of
// export_queue.cpp) a scan looks only at the exports whose turn can come out differently than at
// the last one, and the whole tree is walked at the first scan, after hints were lost and at a
// long interval. Also the per-export record the watcher keeps, which the queue reads to know the
// exports and their last turns. Watcher thread, or a test's thread while no watcher runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/matching.hpp"
#include "agent/return_retry.hpp"
#include "agent/status_board.hpp"
#include "common/change_hints.hpp"
#include "common/os.hpp"

namespace tsly {

// With change hints, the whole tree is still walked at least this often, to catch what hints
// miss (network shares, a file changed without a hint), and never more often than makes the
// walks take WALK_SHARE of the time.
inline constexpr double FULL_WALK_SECONDS = 60.0;
inline constexpr double WALK_SHARE = 0.0025;
// The shortest pause between scans and before an export is tried again, whatever
// export_poll_seconds says.
inline constexpr double MIN_POLL_SECONDS = 0.5;

// How one export file's turn in a scan ended. A quiet file gives the same outcome at every later
// scan until it or a manifest changes; the others are looked at again: an unstable one when its
// stability period ends, one whose return failed at its next try (see schedule_retry), the
// others after the poll pause.
enum class ExportTurn { quiet, unstable, again, recorded };

// What the watcher knows of one export file, kept from scan to scan while a walk finds the file.
struct WatchedExport {
  // The stability test: the size and modification time a scan saw, and since when (wall-clock
  // seconds). Not `observed`: nothing seen since the file appeared or was handed over.
  bool observed = false;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  double first_seen = 0.0;
  // The SHA-256 of the file while it keeps `digest_stamp`, a stamp it had settled at (see
  // settled()); empty when none is kept.
  std::string sha256;
  FileStamp digest_stamp;
  // Why the export waits, as its last turn ended; nothing when it does not wait. Set by the
  // watcher's turn alone (ExportWatcher::take_export), which the status answer shows as it is.
  std::optional<WaitReason> waiting;
  // Why this content of the file was not returned when it was last handed over: the failure
  // it still waits on while it is observed again. Cleared with new content and by a return.
  std::optional<WaitReason> failed;
  // The one log line of an export whose handoff has no token was written.
  bool told_no_token = false;
  ExportTurn turn = ExportTurn::quiet;
  // When a failed return is tried again.
  UploadRetry retry;
};

// The export files the watcher knows, by path as UTF-8 text.
using ExportTable = std::unordered_map<std::string, WatchedExport>;

// Whether the entry names a video file by its type as listed (the type a listing gives, not
// following a link) and its extension; the watcher examines the file itself.
bool is_export_file(const std::filesystem::directory_entry& entry);

class ExportQueue {
 public:
  // `handoffs_dir` holds the handoffs (and their "exports" folders), `exports_dir` is the
  // service's export folder, which may lie inside or elsewhere. `poll_seconds` is the pause
  // before an export handed back or failed is looked at again, `stable_seconds` how long an
  // export must stay unchanged.
  ExportQueue(std::filesystem::path handoffs_dir, std::filesystem::path exports_dir,
              double poll_seconds, double stable_seconds);

  // Starts the change hints on `hints` (kept, and must outlive the queue): both trees are
  // watched before the first walk, so whatever changes after it has a hint. A handoff's source
  // folder holds only its download and is left unwatched. The first scan after it walks.
  void use_hints(ChangeHints& hints);
  bool hints_active() const { return hints_ != nullptr; }

  // Takes the hints that came since the last call, waiting at most `seconds` for the first.
  // Only with hints.
  void take_hints(double seconds);
  // Whether hints taken (or a walk due) call for a scan now.
  bool pending() const;
  // Seconds until the next scan is due without a hint: the first stability deadline among
  // `exports` (their first-seen times against `now`, wall-clock seconds), the next try of an
  // export whose return failed, the poll pause of another export to look at again or of folders
  // polled by their stamps, or the next full walk.
  double seconds_to_next_scan(const ExportTable& exports, double now) const;

  // What one scan looks at.
  struct Scan {
    bool full = false;  // the whole tree walked
    // The entries to look at (not all of them export files), in no particular order.
    std::vector<std::filesystem::directory_entry> entries;
    // The global search's manifest files when the walk found them; null otherwise.
    ManifestPaths global_paths;
  };
  // Begins a scan: takes the hints, walks the tree when due (always without hints) or gathers
  // the exports that hints, waiting exports and changed manifests name. `exports` follows: a
  // walk leaves in it exactly the export files it found, a gathering adds those it found and
  // drops those that are gone. Entries keep their state.
  Scan begin_scan(ExportTable& exports);
  // The scan begun last has ended; `seconds` is how long it took.
  void end_scan(const Scan& scan, double seconds);

 private:
  // Folders the system refused to watch, to be polled by their stamps from now on.
  void poll_unwatched_folders();
  Scan walk(ExportTable& exports);
  Scan gather(ExportTable& exports);

  const std::filesystem::path handoffs_dir_;
  const std::filesystem::path exports_dir_;
  const double poll_seconds_;
  const double stable_seconds_;

  ChangeHints* hints_ = nullptr;
  bool walk_due_ = true;
  double last_walk_ = 0.0;     // steady-clock seconds at the start of the last full walk
  double walk_seconds_ = 0.0;  // how long it took
  // Shortly before the queue was made: manifest temporary files older than this are no write's
  // of ours. The margin covers file times, which the system takes from a coarser clock.
  const std::filesystem::file_time_type started_ =
      std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
  std::set<std::filesystem::path> hinted_;          // named by hints since the last scan
  std::vector<std::filesystem::path> new_folders_;  // appeared since the last scan
  bool manifests_changed_ = false;                  // something outside the export folders changed
  ManifestPaths global_paths_;                      // from the last walk, while still valid
  std::map<std::filesystem::path, FileStamp> polled_folders_;  // the system would not watch
};

}  // namespace tsly
