// ExportWatcher: the scans, their stability test and digests, and the watcher thread.
//
// Digests. The SHA-256 of an export file is kept under its path with the stamp it was computed
// at (file identity, size, modification and change times, see FileStamp), and reused while the
// stamp stays the same, so a returned file that stays in its folder is not read again at every
// scan. As with manifests (matching.cpp), a digest is kept only when the file's last
// modification and change lay at least two seconds before the hashing began and the file did
// not change while it was read; any later change then moves the change time, which no user can
// set back, and an unchanged stamp stands for the bytes that were hashed.
//
// Change hints. Where the system offers them (ChangeHints), the watcher walks the whole tree
// only at its first scan, after hints were lost, and at a long interval (FULL_WALK_SECONDS, or
// longer for a tree whose walk would otherwise take more than WALK_SHARE of the time); every
// other scan looks only at the export files that can come out differently than at the last
// one, and so gives what a full walk would:
// - an export whose entry a hint named (written, created, renamed, removed);
// - every export file found in a folder that appeared (its entries came before its watch);
// - every known export once anything else below the handoffs folder changed: a manifest written
//   or removed, or a folder, may change which handoff an export matches and what the handoff
//   has returned, and the global search's paths are walked again when needed;
// - every export whose last turn was not quiet: waiting to be stable, handed back, failed, or
//   just recorded (its next turn observes it anew). A quiet turn (no handoff, a link, already
//   returned with this content) gives the same at every scan while nothing changes.
// The watch loop then sleeps until a hint comes, the first waiting export's stability period
// ends (it is tested then, not at the next poll), the poll pause of an export to try again has
// passed, or the next full walk is due. Folders the system would not watch (its limit of
// watches) are polled: a change of their stamp counts as a hint for the whole folder.
//
// Links. Exports are regular files reached from the workspace (or the service's export folder)
// through real folders only, and a manifest is written by the watcher only when the folders
// from the workspace down to it are real ones, so neither an upload nor a write ever reaches
// outside through a link.

#include "agent/watcher.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>

#include "agent/layout.hpp"
#include "agent/manifest.hpp"
#include "agent/matching.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr const char* WATCH_THREAD_NAME = "tsly-jianying-watch";
// How long after the end of an export's stability period the loop scans it.
constexpr double DEADLINE_MARGIN_SECONDS = 0.01;
constexpr double STOP_WAIT_SECONDS = 3.0;
constexpr double MIN_POLL_SECONDS = 0.5;
// The coarsest file time stamps met in practice (FAT keeps two seconds).
constexpr double SETTLE_SECONDS = 2.0;
constexpr const char* VIDEO_EXTENSIONS[] = {".mov", ".mxf", ".webm", ".mp4"};
// Distinct failure messages remembered so each is reported once.
constexpr std::size_t MAX_REPORTED_FAILURES = 1000;

// Whether the entry names a video file by its type as listed (the type a listing gives, not
// following a link) and its extension; take_export examines the file itself.
bool is_video_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return false;
  const std::string name = path_text(entry.path().filename());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = ascii_lower(name.substr(dot));
  return std::find(std::begin(VIDEO_EXTENSIONS), std::end(VIDEO_EXTENSIONS), extension) !=
         std::end(VIDEO_EXTENSIONS);
}

// A path as its components, each as lower-case text, for the scan's order: the components
// joined by NUL, which no component holds and which sorts before every other character, so the
// keys sort as the lists of components would.
std::string order_key(const fs::path& path) {
  std::string key;
  bool first = true;
  for (const fs::path& component : path) {
    const std::string text = path_text(component);
    if (!first) key += '\0';
    first = false;
    key += is_ascii(text) ? ascii_lower(text) : fold_case(text);
  }
  return key;
}

// The reason an export waits after its turn ended with `failure` at the step that waits for
// `reason`: an upload refused for its size waits over the limit.
WaitReason waiting_reason(WaitReason reason, const std::exception_ptr& failure) {
  if (reason != WaitReason::upload_failed) return reason;
  try {
    std::rethrow_exception(failure);
  } catch (const UploadLimitExceeded&) {
    return WaitReason::over_limit;
  } catch (...) {
    return reason;
  }
}

bool lies_below(const fs::path& base, const fs::path& path) {
  const fs::path relative = path.lexically_relative(base);
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

bool is_real_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A handoff's "source" folder without folders in it holds only the downloaded source: its
// changes are of no interest, and leaving it unwatched saves one watch for every handoff.
bool is_source_folder(const fs::path& folder) {
  if (folder.filename() != "source") return false;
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

void StopEvent::set() {
  std::lock_guard lock(mutex_);
  flag_ = true;
  changed_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool StopEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool StopEvent::wait(double seconds) {
  // About four months at most, so the deadline cannot overflow the clock.
  const double bounded = seconds > 0 ? std::min(seconds, 1e7) : 0.0;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(bounded), [this] { return flag_; });
  return flag_;
}

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool settled(const FileStamp& stamp, double read_time) {
  const std::int64_t last_change = std::max(stamp.mtime_ns, stamp.ctime_ns);
  return stamp.kind == FileStamp::Kind::regular &&
         static_cast<double>(last_change) <= (read_time - SETTLE_SECONDS) * 1e9;
}

bool is_quiet_scan_failure(const std::exception& failure) {
  return dynamic_cast<const std::system_error*>(&failure) != nullptr ||
         dynamic_cast<const TransferFailure*>(&failure) != nullptr ||
         dynamic_cast<const DecodeFailure*>(&failure) != nullptr ||
         dynamic_cast<const Json::exception*>(&failure) != nullptr;
}

ExportWatcher::ExportWatcher(const WorkspaceLayout& layout, ExportMatcher& matcher, Timing timing,
                             ExportCallback callback, ReturnRecorder record_return, WallClock clock)
    : layout_(layout),
      matcher_(matcher),
      timing_(timing),
      callback_(std::move(callback)),
      record_return_(std::move(record_return)),
      clock_(std::move(clock)),
      hints_(open_change_hints()) {}

ExportWatcher::~ExportWatcher() {
  stop_event_.set();
  if (hints_) hints_->wake();
  if (thread_.joinable()) thread_.join();
}

void ExportWatcher::use_polling() {
  polling_chosen_ = true;
}

void ExportWatcher::catch_up_hints() {
  if (hints_active_) hints_->catch_up();
}

void ExportWatcher::begin_hints() {
  if (hints_begun_) return;
  hints_begun_ = true;
  if (!hints_ || polling_chosen_) return;
  // Watched before the first walk, so whatever changes after it has a hint.
  const fs::path& handoffs = layout_.handoffs_dir();
  const fs::path& exports = layout_.exports_dir();
  hints_->watch(handoffs, true, is_source_folder);
  if (exports != handoffs && !lies_below(handoffs, exports)) hints_->watch(exports, false);
  poll_unwatched_folders();
  hints_active_ = true;
  full_walk_due_ = true;
}

void ExportWatcher::take_hints(double seconds) {
  ChangeBatch batch = hints_->wait(seconds);
  if (batch.rescan) full_walk_due_ = true;
  const fs::path& handoffs = layout_.handoffs_dir();
  const fs::path& exports = layout_.exports_dir();
  for (fs::path& path : batch.changed) {
    const fs::path folder = path.parent_path();
    const bool below_handoffs = lies_below(handoffs, path);
    if (folder == exports || (below_handoffs && folder.filename() == "exports")) {
      hinted_exports_.insert(path);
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

void ExportWatcher::poll_unwatched_folders() {
  for (fs::path& folder : hints_->take_unwatched()) {
    const FileStamp stamp = stamp_or_none(folder);
    polled_folders_.emplace(std::move(folder), stamp);
  }
}

std::vector<fs::directory_entry> ExportWatcher::gather_exports(bool full,
                                                               ManifestPaths& global_paths) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  if (full) {
    waiting_exports_.clear();
    // Every entry of the service's export folder and of each "exports" folder below the
    // handoffs folder; the walk also finds the global search's manifest files.
    for (fs::directory_iterator it(layout_.exports_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      entries.push_back(*it);
    }
    global_paths = std::make_shared<const std::vector<std::string>>(
        walk_handoffs(layout_.handoffs_dir(), &entries));
    if (hints_active_) {
      known_exports_.clear();
      active_exports_.clear();
      hinted_exports_.clear();
      new_folders_.clear();
      manifests_changed_ = false;
      for (const fs::directory_entry& entry : entries) {
        if (is_video_file(entry)) known_exports_.insert(entry.path());
      }
      global_paths_ = global_paths;
      for (auto& [folder, stamp] : polled_folders_) stamp = stamp_or_none(folder);
    }
    return entries;
  }

  // Folders the system does not watch count as changed when their stamp did.
  for (auto& [folder, stamp] : polled_folders_) {
    const FileStamp now = stamp_or_none(folder);
    if (now == stamp) continue;
    stamp = now;
    new_folders_.push_back(folder);
    if (folder != layout_.exports_dir()) manifests_changed_ = true;
  }

  std::set<fs::path> wanted = std::move(hinted_exports_);
  hinted_exports_.clear();
  for (const auto& [path, turn] : active_exports_) wanted.insert(path);
  if (manifests_changed_) {
    wanted.insert(known_exports_.begin(), known_exports_.end());
    global_paths_.reset();
    manifests_changed_ = false;
  }
  // What lay in a new folder before it was watched: the entries of the export folders in it
  // (or of itself), as the walk would find them.
  const fs::path& handoffs = layout_.handoffs_dir();
  std::vector<fs::path> folders = std::move(new_folders_);
  new_folders_.clear();
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    const bool in_tree = lies_below(handoffs, folder);
    const bool polled = polled_folders_.count(folder) != 0;
    const bool lists_exports =
        folder == layout_.exports_dir() || (in_tree && folder.filename() == "exports");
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
    if (ec || !is_video_file(entry)) {
      // Gone, or no export (any more): as if it had never been listed.
      known_exports_.erase(path);
      active_exports_.erase(path);
      waiting_exports_.erase(path);
      ec.clear();
      continue;
    }
    known_exports_.insert(path);
    entries.push_back(std::move(entry));
  }
  global_paths = global_paths_;
  return entries;
}

bool ExportWatcher::hints_pending() const {
  return full_walk_due_ || !hinted_exports_.empty() || !new_folders_.empty() || manifests_changed_;
}

double ExportWatcher::seconds_to_next_scan() const {
  if (hints_pending()) return 0.0;
  const double pause = std::max(MIN_POLL_SECONDS, timing_.poll_seconds);
  double next = std::max(FULL_WALK_SECONDS, full_walk_seconds_ / WALK_SHARE) -
                (steady_seconds() - last_full_walk_);
  if (!polled_folders_.empty()) next = std::min(next, pause);
  const double now = clock_();
  const double stable_seconds = std::max(0.0, timing_.stable_seconds);
  for (const auto& [path, turn] : active_exports_) {
    // An export waiting to be stable is tested as soon as its period ends; one handed back,
    // failed or just recorded is looked at again after the poll pause, as polling would.
    auto seen = observations_.find(path);
    if (turn == Turn::unstable && seen != observations_.end()) {
      const double left = seen->second.first_seen + stable_seconds - now;
      next = std::min(next, std::max(0.0, left) + DEADLINE_MARGIN_SECONDS);
    } else {
      next = std::min(next, pause);
    }
  }
  return std::max(0.0, next);
}

ExportWatcher::ExportInHand ExportWatcher::export_in_hand(const fs::path& path) const {
  if (export_in_hand_ && export_in_hand_->first == path) return export_in_hand_->second;
  return {};
}

std::vector<fs::path> ExportWatcher::scan_exports(std::vector<ScanFailure>* failures) {
  const std::uint64_t scan = ++scan_number_;
  begin_hints();
  const double started = steady_seconds();
  bool full = true;
  if (hints_active_) {
    take_hints(0);
    const double interval = std::max(FULL_WALK_SECONDS, full_walk_seconds_ / WALK_SHARE);
    full = full_walk_due_ || started - last_full_walk_ >= interval;
    full_walk_due_ = false;
  }
  real_folders_.clear();
  ManifestPaths global_paths;
  std::vector<fs::directory_entry> entries = gather_exports(full, global_paths);
  matcher_.begin_scan(std::move(global_paths));
  struct EndOfScan {
    ExportMatcher& matcher;
    bool completed = false;
    ~EndOfScan() { matcher.end_scan(completed); }
  } end_of_scan{matcher_};

  std::vector<std::pair<std::string, fs::directory_entry>> ordered;
  std::set<std::string> taken;
  for (fs::directory_entry& entry : entries) {
    if (!taken.insert(path_text(entry.path())).second) continue;
    ordered.emplace_back(order_key(entry.path()), std::move(entry));
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<fs::path> recorded;
  for (const auto& [key, entry] : ordered) {
    if (!is_video_file(entry)) continue;
    // One file's failure ends its own turn only; the files after it still get theirs.
    waiting_reason_.reset();
    waiting_exports_.erase(entry.path());
    Turn turn = Turn::again;
    try {
      turn = take_export(entry.path(), scan);
      if (turn == Turn::recorded) {
        recorded.push_back(entry.path());
      } else if (waiting_reason_) {
        waiting_exports_.emplace(entry.path(), *waiting_reason_);
      }
    } catch (...) {
      export_in_hand_.reset();
      if (waiting_reason_) {
        waiting_exports_.emplace(entry.path(),
                                 waiting_reason(*waiting_reason_, std::current_exception()));
      }
      if (failures != nullptr) {
        failures->push_back({entry.path(), std::current_exception()});
      } else {
        report_scan_failure(std::current_exception());
      }
    }
    if (hints_active_) {
      if (turn == Turn::quiet) {
        active_exports_.erase(entry.path());
      } else {
        active_exports_[entry.path()] = turn;
      }
    }
  }

  end_of_scan.completed = true;
  if (board_ != nullptr) {
    std::vector<WaitingExport> waiting;
    waiting.reserve(waiting_exports_.size());
    for (const auto& [path, reason] : waiting_exports_)
      waiting.push_back({path_text(path), reason});
    board_->scan_finished(clock_(), mode(), std::move(waiting));
  }
  std::erase_if(digests_,
                [scan](const auto& entry) { return scan - entry.second.scan >= CACHE_KEEP_SCANS; });
  if (full && hints_active_) {
    last_full_walk_ = started;
    full_walk_seconds_ = steady_seconds() - started;
  }
  return recorded;
}

ExportWatcher::Turn ExportWatcher::take_export(const fs::path& path, std::uint64_t scan) {
  // A regular file reached without links: the workspace's own folders from its root, the
  // service's export folder (which may lie elsewhere) from that folder.
  const fs::path& root = layout_.root();
  const fs::path& base = lies_below(root, path) ? root : layout_.exports_dir();
  FileStamp stamp;
  if (!reached_without_links(base, path, FileStamp::Kind::regular, false, &stamp)) {
    return Turn::quiet;
  }

  waiting_reason_ = WaitReason::manifest_unreadable;
  std::optional<HandoffManifest> record = matcher_.manifest_for_export(path);
  waiting_reason_ = WaitReason::no_handoff;
  if (!record) return Turn::quiet;
  if (std::optional<std::string> field = layout_.containment_breach(*record)) {
    // A manifest whose own path would leave the workspace is never rewritten.
    report_once("export " + path_text(path) + " belongs to handoff " + record->handoff_id +
                ", whose manifest path leaves the workspace (" + *field + "); it is not returned");
    return Turn::quiet;
  }
  if (!reached_without_links(root, layout_.manifest_path(*record), FileStamp::Kind::regular,
                             true)) {
    report_once("export " + path_text(path) + " belongs to handoff " + record->handoff_id +
                ", whose manifest is reached through a link; it is not returned");
    return Turn::quiet;
  }

  // Stability: size and modification time must have stayed the same for export_stable_seconds.
  waiting_reason_ = WaitReason::unstable;
  const double stable_seconds = timing_.stable_seconds;
  const double now = clock_();
  std::optional<ExportObservation> before;
  if (auto seen = observations_.find(path); seen != observations_.end()) {
    before = seen->second;
  }
  if (!before || before->size != stamp.size || before->mtime_ns != stamp.mtime_ns) {
    observations_[path] = ExportObservation{stamp.size, stamp.mtime_ns, now};
    if (stable_seconds > 0) return Turn::unstable;
  }
  if (before && now - before->first_seen < std::max(0.0, stable_seconds)) return Turn::unstable;

  bool stamp_settled = false;
  const std::string digest = export_digest(scan, path, stamp, stamp_settled);
  if (record->returned_exports.empty() && !record->returned_file.empty() &&
      !record->returned_sha256.empty()) {
    record->returned_exports[record->returned_file] = record->returned_sha256;
  }
  ReturnedExports& returned = record->returned_exports;
  const std::string name = path_text(path.filename());
  if (auto known = returned.find(name); known != returned.end() && known->second == digest) {
    waiting_reason_.reset();
    return Turn::quiet;
  }

  observations_.erase(path);
  waiting_reason_ = WaitReason::upload_failed;
  if (callback_) {
    export_in_hand_.emplace(
        path, ExportInHand{digest, stamp_settled ? std::optional(stamp) : std::nullopt});
    std::optional<Json> reply = callback_(*record, path);
    export_in_hand_.reset();
    // An upload takes its time: the folders of the exports after it are examined afresh.
    real_folders_.clear();
    if (!reply) return Turn::again;
  }

  waiting_reason_ = WaitReason::manifest_unreadable;
  record_return_(*record, name, digest);
  waiting_reason_.reset();
  if (board_ != nullptr)
    board_->export_returned(record->handoff_id, path_text(path), digest, clock_());
  // What this scan learned of the manifests may be out of date now.
  matcher_.forget_scan_findings();
  return Turn::recorded;
}

bool ExportWatcher::reached_without_links(const fs::path& base, const fs::path& path,
                                          FileStamp::Kind kind, bool missing_ok,
                                          FileStamp* stamp_out) {
  // The stamp of `at`, or nothing for a missing entry when that counts as no link.
  auto stamp_of = [missing_ok](const fs::path& at) -> std::optional<FileStamp> {
    try {
      return file_stamp(at);
    } catch (const std::system_error&) {
      std::error_code ec;
      if (missing_ok && fs::symlink_status(at, ec).type() == fs::file_type::not_found) {
        return std::nullopt;
      }
      throw;
    }
  };
  // Below a folder found real in this scan, only the entry itself is left to examine.
  fs::path at = path.parent_path();
  fs::path rest;
  if (real_folders_.count(at.native()) != 0) {
    rest = path.filename();
  } else {
    rest = path.lexically_relative(base);
    if (rest.empty() || *rest.begin() == "..") return false;
    at = base;
  }
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    at /= *it;
    const bool last = std::next(it) == rest.end();
    if (!last && real_folders_.count(at.native()) != 0) continue;
    const std::optional<FileStamp> stamp = stamp_of(at);
    if (!stamp) return true;
    if (stamp->kind != (last ? kind : FileStamp::Kind::directory)) return false;
    if (!last) {
      real_folders_.insert(at.native());
    } else if (stamp_out != nullptr) {
      *stamp_out = *stamp;
    }
  }
  return true;
}

std::string ExportWatcher::export_digest(std::uint64_t scan, const fs::path& path,
                                         const FileStamp& stamp, bool& stamp_settled) {
  const std::string key = path_text(path);
  auto hit = digests_.find(key);
  if (hit != digests_.end() && hit->second.stamp == stamp) {
    hit->second.scan = scan;
    stamp_settled = true;  // only settled stamps are kept
    return hit->second.sha256;
  }
  const double read_time = wall_clock_seconds();
  std::string digest = sha256_file(path);
  stamp_settled = settled(stamp, read_time) && file_stamp(path) == stamp;
  if (stamp_settled) {
    digests_[key] = StoredDigest{stamp, digest, scan};
  } else if (hit != digests_.end()) {
    digests_.erase(hit);
  }
  return digest;
}

void ExportWatcher::report_to(StatusBoard& board) {
  board_ = &board;
}

void ExportWatcher::start() {
  {
    std::lock_guard lock(running_mutex_);
    if (running_) return;
    running_ = true;
  }
  if (thread_.joinable()) thread_.join();  // a watcher that has ended
  stop_event_.clear();
  thread_ = std::thread([this] {
    struct Ended {
      ExportWatcher& watcher;
      ~Ended() {
        std::lock_guard lock(watcher.running_mutex_);
        watcher.running_ = false;
        watcher.ended_.notify_all();
      }
    } ended{*this};
    watch_loop();
  });
}

bool ExportWatcher::stop() {
  stop_event_.set();
  if (hints_) hints_->wake();
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(running_mutex_);
    const auto limit = std::chrono::duration<double>(STOP_WAIT_SECONDS);
    if (!ended_.wait_for(lock, limit, [this] { return !running_; })) return false;
  }
  thread_.join();
  return true;
}

void ExportWatcher::watch_loop() {
  set_current_thread_name(WATCH_THREAD_NAME);
  const double pause = std::max(MIN_POLL_SECONDS, timing_.poll_seconds);
  while (!stop_event_.is_set()) {
    scan_quietly();
    if (!hints_active_) {
      stop_event_.wait(pause);
      continue;
    }
    // Asleep until a hint, a stability deadline, a retry or the next full walk.
    const double until = steady_seconds() + seconds_to_next_scan();
    for (double left = until - steady_seconds(); left > 0 && !stop_event_.is_set();
         left = until - steady_seconds()) {
      // The hints gather a burst (an export being written) into one batch themselves.
      take_hints(left);
      if (hints_pending()) break;
    }
  }
}

void ExportWatcher::scan_quietly() {
  // File-system, network, decoding and JSON failures are met again at the next scan; any other
  // failure is reported once and the loop goes on all the same.
  try {
    scan_exports();
  } catch (const std::exception& failure) {
    if (!is_quiet_scan_failure(failure)) report_once(failure.what());
  } catch (...) {
    report_once("a scan ended with a failure that is not a standard exception");
  }
}

void ExportWatcher::report_once(const std::string& message) {
  if (!reported_failures_.insert(message).second) return;
  reported_order_.push_back(message);
  if (reported_order_.size() > MAX_REPORTED_FAILURES) {
    reported_failures_.erase(reported_order_.front());
    reported_order_.pop_front();
  }
  log_line("export watcher: " + message);
}

void ExportWatcher::report_scan_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (!is_quiet_scan_failure(e)) report_once(e.what());
  } catch (...) {
    report_once("an export failed with a failure that is not a standard exception");
  }
}

}  // namespace tsly
