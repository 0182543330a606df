// ExportWatcher: the scans, their stability test and digests, and the watcher thread.
//
// Digests. The SHA-256 of an export file is kept in its record with the stamp it was computed
// at (file identity, size, modification and change times, see FileStamp), and reused while the
// stamp stays the same, so a returned file that stays in its folder is not read again at every
// scan. As with manifests (matching.cpp), a digest is kept only when the file's last
// modification and change lay at least two seconds before the hashing began and the file did
// not change while it was read; any later change then moves the change time, which no user can
// set back, and an unchanged stamp stands for the bytes that were hashed.
//
// Which exports a scan looks at, and when the loop scans, is the queue's (export_queue.cpp).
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
#include "agent/return_pause.hpp"
#include "agent/transfer_limits.hpp"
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
constexpr double STOP_WAIT_SECONDS = 3.0;
// A wait at least this long counts as idle: freed memory is handed back before it.
constexpr double IDLE_SECONDS = 1.0;
// Distinct failure messages remembered so each is reported once.
constexpr std::size_t MAX_REPORTED_FAILURES = 1000;
// A wait that ends with a pause ends this long after it, so the scan finds it over.
constexpr double PAUSE_END_MARGIN_SECONDS = 0.05;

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
  changed_.wait_for(lock, std::chrono::duration<double>(bounded),
                    [this] { return flag_ || nudged_; });
  nudged_ = false;
  return flag_;
}

void StopEvent::nudge() {
  std::lock_guard lock(mutex_);
  nudged_ = true;
  changed_.notify_all();
}

bool StopEvent::take_nudge() {
  std::lock_guard lock(mutex_);
  return std::exchange(nudged_, false);
}

bool is_quiet_scan_failure(const std::exception& failure) {
  return dynamic_cast<const std::system_error*>(&failure) != nullptr ||
         dynamic_cast<const TransferFailure*>(&failure) != nullptr ||
         dynamic_cast<const DecodeFailure*>(&failure) != nullptr ||
         dynamic_cast<const Json::exception*>(&failure) != nullptr;
}

ExportWatcher::ExportWatcher(const WorkspaceLayout& layout, ExportMatcher& matcher, Timing timing,
                             ExportReturns& returns, WallClock clock)
    : layout_(layout),
      matcher_(matcher),
      timing_(timing),
      returns_(returns),
      clock_(std::move(clock)),
      queue_(layout.handoffs_dir(), layout.exports_dir(), timing.poll_seconds,
             timing.stable_seconds),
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
  if (!hints_ || polling_chosen_) {
    log_event(LogLevel::info, "watcher_mode", {{"mode", "polling"}});
    return;
  }
  queue_.use_hints(*hints_);
  hints_active_ = true;
  log_event(LogLevel::info, "watcher_mode", {{"mode", "hints"}});
}

std::vector<fs::path> ExportWatcher::scan_exports(std::vector<ScanFailure>* failures) {
  begin_hints();
  const double started = steady_seconds();
  real_folders_.clear();
  ExportQueue::Scan scan = queue_.begin_scan(exports_);
  matcher_.begin_scan(scan.global_paths);
  struct EndOfScan {
    ExportMatcher& matcher;
    bool completed = false;
    ~EndOfScan() { matcher.end_scan(completed); }
  } end_of_scan{matcher_};

  // In path order, each file once (the service's export folder may lie in the handoffs tree).
  struct Listed {
    std::string order;
    std::string key;
    fs::path path;
  };
  std::vector<Listed> ordered;
  ordered.reserve(scan.entries.size());
  for (const fs::directory_entry& entry : scan.entries) {
    if (!is_export_file(entry)) continue;
    ordered.push_back({order_key(entry.path()), path_text(entry.path()), entry.path()});
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Listed& a, const Listed& b) { return a.order < b.order; });

  std::vector<fs::path> recorded;
  std::unordered_set<std::string> taken;
  for (const Listed& listed : ordered) {
    if (!taken.insert(listed.key).second) continue;
    auto found = exports_.find(listed.key);
    if (found == exports_.end()) continue;  // the queue keeps every export file it lists
    WatchedExport& watched = found->second;
    // One file's failure ends its own turn only; the files after it still get theirs.
    watched.waiting.reset();
    try {
      watched.turn = take_export(listed.path, watched);
      if (watched.turn == ExportTurn::recorded) recorded.push_back(listed.path);
    } catch (...) {
      watched.turn = ExportTurn::again;
      if (failures != nullptr) {
        failures->push_back({listed.path, std::current_exception()});
      } else {
        report_scan_failure(std::current_exception());
      }
    }
  }

  end_of_scan.completed = true;
  if (board_ != nullptr) {
    std::vector<WaitingExport> waiting;
    for (const auto& [key, watched] : exports_) {
      if (!watched.waiting) continue;
      std::optional<FailedReturns> failures;
      const bool upload_failed = *watched.waiting == WaitReason::upload_failed ||
                                 *watched.waiting == WaitReason::over_limit;
      if (upload_failed && watched.retry.attempts > 0) {
        failures =
            FailedReturns{watched.retry.attempts, watched.retry.last_error, watched.retry.next_try};
      }
      waiting.push_back({key, *watched.waiting, std::move(failures)});
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const WaitingExport& a, const WaitingExport& b) { return a.file < b.file; });
    board_->scan_finished(clock_(), mode(), std::move(waiting));
  }
  queue_.end_scan(scan, steady_seconds() - started);
  if (scan.full || !ordered.empty()) memory_to_release_ = true;
  return recorded;
}

ExportTurn ExportWatcher::take_export(const fs::path& path, WatchedExport& watched) {
  // A regular file reached without links: the workspace's own folders from its root, the
  // service's export folder (which may lie elsewhere) from that folder.
  const fs::path& root = layout_.root();
  const fs::path& base = lies_below(root, path) ? root : layout_.exports_dir();
  FileStamp stamp;
  if (!reached_without_links(base, path, FileStamp::Kind::regular, false, &stamp)) {
    return ExportTurn::quiet;
  }

  watched.waiting = WaitReason::manifest_unreadable;
  std::optional<HandoffManifest> record = matcher_.manifest_for_export(path);
  watched.waiting = WaitReason::no_handoff;
  if (!record) return ExportTurn::quiet;
  const RecordPlaces places = layout_.places(*record);
  if (std::optional<std::string> field = layout_.containment_breach(*record, places)) {
    // A manifest whose own path would leave the workspace is never rewritten.
    report_once("export " + path_text(path) + " belongs to handoff " + record->handoff_id +
                ", whose manifest path leaves the workspace (" + *field + "); it is not returned");
    return ExportTurn::quiet;
  }
  if (!reached_without_links(root, places.manifest, FileStamp::Kind::regular, true)) {
    report_once("export " + path_text(path) + " belongs to handoff " + record->handoff_id +
                ", whose manifest is reached through a link; it is not returned");
    return ExportTurn::quiet;
  }

  // Stability: size and modification time must have stayed the same for export_stable_seconds.
  // New content is what it is, unstable, with a new retry schedule; the same content observed
  // again after a failure still waits on that failure.
  const double stable_seconds = timing_.stable_seconds;
  const double now = clock_();
  const bool seen_before = watched.observed;
  const double first_seen = watched.first_seen;
  const bool new_content = watched.size != stamp.size || watched.mtime_ns != stamp.mtime_ns;
  if (new_content) watched.failed.reset();
  watched.waiting = watched.failed.value_or(WaitReason::unstable);
  if (!seen_before || new_content) {
    watched.observed = true;
    watched.size = stamp.size;
    watched.mtime_ns = stamp.mtime_ns;
    watched.first_seen = now;
    watched.retry = UploadRetry{};  // new content starts a new schedule
    if (stable_seconds > 0) return ExportTurn::unstable;
  }
  if (seen_before && now - first_seen < std::max(0.0, stable_seconds)) return ExportTurn::unstable;
  // A render may pause its writes for longer than the period: while a writer holds the file, the
  // period starts again.
  if (held_open_for_writing(path)) {
    watched.first_seen = now;
    return ExportTurn::unstable;
  }
  if (watched.retry.attempts > 0 && now < watched.retry.next_try) {
    watched.waiting = watched.retry.over_limit ? WaitReason::over_limit : WaitReason::upload_failed;
    return ExportTurn::again;
  }

  bool stamp_settled = false;
  const std::string digest = export_digest(path, stamp, watched, stamp_settled);
  const std::string name = path_text(path.filename());
  const ReturnedExports returned = record->all_returned();
  if (auto known = returned.find(name); known != returned.end() && known->second == digest) {
    watched.waiting.reset();
    watched.failed.reset();
    return ExportTurn::quiet;
  }

  if (pause_ != nullptr && pause_->current()) {
    watched.waiting = WaitReason::paused;
    return ExportTurn::again;
  }

  // A failed return keeps the observation, so the export goes again at its next try while its
  // content stays the same; any other outcome observes it anew.
  watched.waiting = WaitReason::upload_failed;
  const double upload_started = steady_seconds();
  std::optional<Json> reply;
  try {
    reply = returns_.send_export(*record, path, digest,
                                 stamp_settled ? std::optional(stamp) : std::nullopt);
  } catch (const NoHandoffToken&) {
    // Nothing will ever be sent for it: it waits quietly until its manifest changes.
    watched.waiting = WaitReason::no_handoff_token;
    if (!watched.told_no_token) {
      watched.told_no_token = true;
      log_event(LogLevel::warning, "export_not_returnable",
                {{"handoff", record->handoff_id}, {"file", name}, {"reason", "no_handoff_token"}});
    }
    return ExportTurn::quiet;
  } catch (const ReturnsPaused&) {
    // Stopped by a pause: no failed attempt; it goes whole at the first scan after the pause.
    real_folders_.clear();
    watched.waiting = WaitReason::paused;
    return ExportTurn::again;
  } catch (const std::exception& failure) {
    real_folders_.clear();
    note_failed_return(record->handoff_id, path, watched, failure);
    throw;
  }
  // An upload takes its time: the folders of the exports after it are examined afresh.
  real_folders_.clear();
  watched.observed = false;
  if (!reply) return ExportTurn::again;
  watched.retry = UploadRetry{};

  try {
    returns_.record_return(*record, places.manifest, name, digest);
  } catch (...) {
    watched.waiting = watched.failed = WaitReason::manifest_unreadable;
    throw;
  }
  watched.waiting.reset();
  watched.failed.reset();
  const double seconds = steady_seconds() - upload_started;
  log_event(LogLevel::info, "export_returned",
            {{"handoff", record->handoff_id},
             {"file", name},
             {"bytes", std::to_string(stamp.size)},
             {"seconds", seconds_text(seconds)},
             {"mib_per_s", mib_per_second_text(stamp.size, seconds)},
             {"sha256", digest}});
  if (board_ != nullptr)
    board_->export_returned(record->handoff_id, path_text(path), digest, stamp.size, clock_());
  // What this scan learned of the manifests may be out of date now.
  matcher_.forget_scan_findings();
  return ExportTurn::recorded;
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

std::string ExportWatcher::export_digest(const fs::path& path, const FileStamp& stamp,
                                         WatchedExport& watched, bool& stamp_settled) {
  if (!watched.sha256.empty() && watched.digest_stamp == stamp) {
    stamp_settled = true;  // only settled stamps are kept
    return watched.sha256;
  }
  const double read_time = wall_clock_seconds();
  std::string digest = sha256_file(path);
  stamp_settled = settled(stamp, read_time) && file_stamp(path) == stamp;
  watched.sha256 = stamp_settled ? digest : std::string();
  watched.digest_stamp = stamp;
  return digest;
}

void ExportWatcher::note_failed_return(const std::string& handoff_id, const fs::path& path,
                                       WatchedExport& watched, const std::exception& failure) {
  FailedReturn failed;
  failed.error = failure.what();
  if (const auto* transfer = dynamic_cast<const TransferFailure*>(&failure)) {
    if (!transfer->brief.empty()) failed.error = transfer->brief;
    failed.status = transfer->status;
    failed.retry_after = transfer->retry_after;
    failed.refused = refuses_upload(transfer->status);
  }
  if (dynamic_cast<const DecodeFailure*>(&failure) != nullptr) {
    failed.error = "the platform's reply is not JSON";
  }
  const bool over_limit = dynamic_cast<const UploadLimitExceeded*>(&failure) != nullptr;
  failed.refused = failed.refused || over_limit;
  const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(jitter_);
  const double now = clock_();
  schedule_retry(watched.retry, failed, now, timing_.stable_seconds, timing_.retry_max_seconds,
                 jitter, wall_clock_seconds());
  watched.retry.over_limit = over_limit;
  watched.waiting = watched.failed =
      over_limit ? WaitReason::over_limit : WaitReason::upload_failed;
  log_event(LogLevel::warning, "upload_failed",
            {{"handoff", handoff_id},
             {"file", path_text(path.filename())},
             {"attempt", std::to_string(watched.retry.attempts)},
             {"error", watched.retry.last_error},
             {"next_try_in", seconds_text(watched.retry.next_try - now)}});
}

void ExportWatcher::report_to(StatusBoard& board) {
  board_ = &board;
}

void ExportWatcher::follow_pause(ReturnPause& pause) {
  pause_ = &pause;
  pause.on_resume([this] { wake(); });
}

void ExportWatcher::wake() {
  stop_event_.nudge();
  if (hints_) hints_->wake();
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
    // A pause that ends by itself ends the wait too.
    const double pause_left = pause_ != nullptr ? pause_->seconds_left().value_or(1e9) : 1e9;
    if (!hints_active_) {
      release_memory_if_due();
      stop_event_.wait(std::min(pause, pause_left + PAUSE_END_MARGIN_SECONDS));
      continue;
    }
    // Asleep until a hint, a stability deadline, a retry, the next full walk or a wake.
    const double wait = std::min(queue_.seconds_to_next_scan(exports_, clock_()),
                                 pause_left + PAUSE_END_MARGIN_SECONDS);
    if (wait >= IDLE_SECONDS) release_memory_if_due();
    const double until = steady_seconds() + wait;
    for (double left = until - steady_seconds(); left > 0 && !stop_event_.is_set();
         left = until - steady_seconds()) {
      // The hints gather a burst (an export being written) into one batch themselves.
      queue_.take_hints(left);
      if (queue_.pending() || stop_event_.take_nudge()) break;
    }
  }
}

void ExportWatcher::release_memory_if_due() {
  // A walk of a large tree, or a global search, makes and drops much (listings, candidates);
  // the allocator keeps what was freed unless asked to give it back.
  if (!memory_to_release_) return;
  memory_to_release_ = false;
  release_free_memory();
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
