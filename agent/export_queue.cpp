// ExportQueue: the choice of the exports a scan looks at.
//
// Change hints. Where the system offers them (ChangeHints), the tree is walked only at the first
// scan, after hints were lost, and at a long interval (FULL_WALK_SECONDS, or longer for a tree
// whose walk would otherwise take more than WALK_SHARE of the time); every other scan looks only
// at the export files that can come out differently than at the last one, and so gives what a
// full walk would:
// - an export whose entry a hint named (written, created, renamed, removed);
// - every export file found in a folder that appeared (its entries came before its watch);
// - every known export once anything else below the handoffs folder changed: a manifest written
//   or removed, or a folder, may change which handoff an export matches and what the handoff
//   has returned, and the global search's paths are walked again when needed;
// - every export whose last turn was not quiet: waiting to be stable, handed back, failed, or
//   just recorded (its next turn observes it anew). A quiet turn (no handoff, a link, already
//   returned with this content) gives the same at every scan while nothing changes.
// The watch loop then sleeps until a hint comes, the first waiting export's stability period
// ends (it is tested then, not at the next poll), the next try of an export whose return failed
// comes, the poll pause of another export to look at again has passed, or the next full walk is
// due. Folders the system would not watch (its limit of
// watches) are polled: a change of their stamp counts as a hint for the whole folder.

#include "agent/export_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include "agent/layout.hpp"
#include "agent/settling.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

// How long after the end of an export's stability period the loop scans it.
constexpr double DEADLINE_MARGIN_SECONDS = 0.01;

bool is_real_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// A handoff's "source" folder without folders in it holds only the downloaded source: its
// changes are of no interest, and leaving it unwatched saves one watch for every handoff.
bool is_source_folder(const fs::path& folder) {
  if (folder.filename() != SOURCE_FOLDER) return false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_real_folder(*it)) return false;
  }
  return true;
}

FileStamp stamp_or_none(const fs::path& path) {
  try {
    return file_stamp(path);
  } catch (const std::system_error&) {
    return FileStamp{};
  }
}

}  // namespace

bool is_export_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return false;
  const std::string name = path_text(entry.path().filename());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = ascii_lower(name.substr(dot));
  return std::find(std::begin(VIDEO_EXTENSIONS), std::end(VIDEO_EXTENSIONS), extension) !=
         std::end(VIDEO_EXTENSIONS);
}

ExportQueue::ExportQueue(fs::path handoffs_dir, fs::path exports_dir, double poll_seconds,
                         double stable_seconds)
    : handoffs_dir_(std::move(handoffs_dir)),
      exports_dir_(std::move(exports_dir)),
      poll_seconds_(std::max(MIN_POLL_SECONDS, poll_seconds)),
      stable_seconds_(std::max(0.0, stable_seconds)) {}

void ExportQueue::use_hints(ChangeHints& hints) {
  hints.watch(handoffs_dir_, true, is_source_folder);
  if (exports_dir_ != handoffs_dir_ && !lies_below(handoffs_dir_, exports_dir_)) {
    hints.watch(exports_dir_, false);
  }
  hints_ = &hints;
  poll_unwatched_folders();
  walk_due_ = true;
}

void ExportQueue::take_hints(double seconds) {
  ChangeBatch batch = hints_->wait(seconds);
  if (batch.rescan) {
    walk_due_ = true;
    log_event(LogLevel::warning, "watcher_hints_lost", {{"next", "full walk"}});
  }
  for (fs::path& path : batch.changed) {
    const fs::path folder = path.parent_path();
    const bool below_handoffs = lies_below(handoffs_dir_, path);
    if (folder == exports_dir_ || (below_handoffs && folder.filename() == EXPORTS_FOLDER)) {
      hinted_.insert(path);
      // A folder inside an export folder is no export, but may hold "exports" folders.
      std::error_code ec;
      if (below_handoffs && fs::symlink_status(path, ec).type() == fs::file_type::directory) {
        new_folders_.push_back(path);
      }
    } else if (below_handoffs) {
      // Matching reads ".json" files and folders; a regular file of another name (a source
      // being downloaded) changes nothing a scan sees. What is gone may have been a folder.
      std::error_code ec;
      const fs::file_type type = fs::symlink_status(path, ec).type();
      if (type == fs::file_type::directory) {
        manifests_changed_ = true;
        new_folders_.push_back(std::move(path));
      } else if (type != fs::file_type::regular || path.extension() == ".json") {
        manifests_changed_ = true;
      }
    }
  }
  poll_unwatched_folders();
}

void ExportQueue::poll_unwatched_folders() {
  for (fs::path& folder : hints_->take_unwatched()) {
    log_event(LogLevel::warning, "watcher_folder_polled", {{"folder", path_text(folder)}});
    const FileStamp stamp = stamp_or_none(folder);
    polled_folders_.emplace(std::move(folder), stamp);
  }
}

bool ExportQueue::pending() const {
  return walk_due_ || !hinted_.empty() || !new_folders_.empty() || manifests_changed_;
}

double ExportQueue::seconds_to_next_scan(const ExportTable& exports, double now) const {
  if (pending()) return 0.0;
  double next =
      std::max(FULL_WALK_SECONDS, walk_seconds_ / WALK_SHARE) - (steady_seconds() - last_walk_);
  if (!polled_folders_.empty()) next = std::min(next, poll_seconds_);
  for (const auto& [path, watched] : exports) {
    // An export waiting to be stable is tested as soon as its period ends, one whose return
    // failed at its next try; one handed back or just recorded is looked at again after the
    // poll pause, as polling would.
    if (watched.turn == ExportTurn::quiet) continue;
    if (watched.turn == ExportTurn::unstable && watched.observed) {
      const double left = watched.first_seen + stable_seconds_ - now;
      next = std::min(next, std::max(0.0, left) + DEADLINE_MARGIN_SECONDS);
    } else if (watched.turn == ExportTurn::again && watched.retry.attempts > 0) {
      next = std::min(next, std::max(0.0, watched.retry.next_try - now) + DEADLINE_MARGIN_SECONDS);
    } else {
      next = std::min(next, poll_seconds_);
    }
  }
  return std::max(0.0, next);
}

ExportQueue::Scan ExportQueue::begin_scan(ExportTable& exports) {
  if (!hints_) return walk(exports);
  take_hints(0);
  const double interval = std::max(FULL_WALK_SECONDS, walk_seconds_ / WALK_SHARE);
  const bool full = walk_due_ || steady_seconds() - last_walk_ >= interval;
  walk_due_ = false;
  return full ? walk(exports) : gather(exports);
}

void ExportQueue::end_scan(const Scan& scan, double seconds) {
  if (!scan.full || !hints_) return;
  last_walk_ = steady_seconds() - seconds;
  walk_seconds_ = seconds;
}

ExportQueue::Scan ExportQueue::walk(ExportTable& exports) {
  Scan scan;
  scan.full = true;
  // Every entry of the service's export folder and of each "exports" folder below the handoffs
  // folder; the walk also finds the global search's manifest files.
  std::error_code ec;
  for (fs::directory_iterator it(exports_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    scan.entries.push_back(*it);
  }
  // A manifest's temporary file that no write uses any more: one from before this service
  // started, or one untouched for a minute (a write takes far less).
  const auto stale =
      std::max(started_, fs::file_time_type::clock::now() - std::chrono::seconds(60));
  scan.global_paths =
      std::make_shared<const PathList>(walk_handoffs(handoffs_dir_, &scan.entries, stale));

  // The table keeps exactly the export files found, each with what it knew of it.
  std::unordered_set<std::string> found;
  found.reserve(exports.size());
  for (const fs::directory_entry& entry : scan.entries) {
    if (!is_export_file(entry)) continue;
    std::string key = path_text(entry.path());
    exports.try_emplace(key);
    found.insert(std::move(key));
  }
  std::erase_if(exports, [&found](const auto& entry) { return found.count(entry.first) == 0; });

  if (hints_) {
    hinted_.clear();
    new_folders_.clear();
    manifests_changed_ = false;
    global_paths_ = scan.global_paths;
    for (auto& [folder, stamp] : polled_folders_) stamp = stamp_or_none(folder);
  }
  return scan;
}

ExportQueue::Scan ExportQueue::gather(ExportTable& exports) {
  Scan scan;
  std::error_code ec;
  // Folders the system does not watch count as changed when their stamp did.
  for (auto& [folder, stamp] : polled_folders_) {
    const FileStamp now = stamp_or_none(folder);
    if (now == stamp) continue;
    stamp = now;
    new_folders_.push_back(folder);
    if (folder != exports_dir_) manifests_changed_ = true;
  }

  std::set<fs::path> wanted = std::move(hinted_);
  hinted_.clear();
  for (const auto& [key, watched] : exports) {
    if (manifests_changed_ || watched.turn != ExportTurn::quiet) wanted.insert(path_from_text(key));
  }
  if (manifests_changed_) {
    global_paths_.reset();
    manifests_changed_ = false;
  }
  // What lay in a new folder before it was watched: the entries of the export folders in it
  // (or of itself), as the walk would find them.
  std::vector<fs::path> folders = std::move(new_folders_);
  new_folders_.clear();
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    const bool in_tree = lies_below(handoffs_dir_, folder);
    const bool polled = polled_folders_.count(folder) != 0;
    const bool lists_exports =
        folder == exports_dir_ || (in_tree && folder.filename() == EXPORTS_FOLDER);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (lists_exports) wanted.insert(it->path());
      if (!in_tree || !is_real_folder(*it)) continue;
      folders.push_back(it->path());
      // Below a folder the system does not watch, none is watched.
      if (polled) polled_folders_.emplace(it->path(), stamp_or_none(it->path()));
    }
    ec.clear();
  }

  for (const fs::path& path : wanted) {
    fs::directory_entry entry(path, ec);
    if (ec || !is_export_file(entry)) {
      // Gone, or no export (any more): as if it had never been listed.
      exports.erase(path_text(path));
      ec.clear();
      continue;
    }
    exports.try_emplace(path_text(path));
    scan.entries.push_back(std::move(entry));
  }
  scan.global_paths = global_paths_;
  return scan;
}

}  // namespace tsly
