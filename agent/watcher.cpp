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
// Links. Exports are regular files reached from the workspace (or the service's export folder)
// through real folders only, and a manifest is written by the watcher only when the folders
// from the workspace down to it are real ones, so neither an upload nor a write ever reaches
// outside through a link.

#include "agent/watcher.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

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
constexpr double STOP_WAIT_SECONDS = 3.0;
constexpr double MIN_POLL_SECONDS = 0.5;
// The coarsest file time stamps met in practice (FAT keeps two seconds).
constexpr double SETTLE_SECONDS = 2.0;
constexpr const char* VIDEO_EXTENSIONS[] = {".mov", ".mxf", ".webm", ".mp4"};
// Distinct failure messages remembered so each is reported once.
constexpr std::size_t MAX_REPORTED_FAILURES = 1000;

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_video_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.symlink_status(ec).type() != fs::file_type::regular) return false;
  const std::string name = path_text(entry.path().filename());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = lower_ascii(name.substr(dot));
  return std::find(std::begin(VIDEO_EXTENSIONS), std::end(VIDEO_EXTENSIONS), extension) !=
         std::end(VIDEO_EXTENSIONS);
}

// A path as its components, each as lower-case text, for the scan's order.
std::vector<std::string> order_key(const fs::path& path) {
  std::vector<std::string> key;
  for (const fs::path& component : path) {
    const std::string text = path_text(component);
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    key.push_back(ascii ? lower_ascii(text) : fold_case(text));
  }
  return key;
}

// Whether `path`, below `base`, is reached from there through real folders only and is itself
// of `kind`; `base` itself is not examined. A missing entry on the way counts as no link when
// `missing_ok` (what is not there cannot lead elsewhere), and fails as a system error otherwise.
bool reached_without_links(const fs::path& base, const fs::path& path, FileStamp::Kind kind,
                           bool missing_ok) {
  const fs::path relative = path.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return false;
  fs::path at = base;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    at /= *it;
    const bool last = std::next(it) == relative.end();
    if (missing_ok) {
      std::error_code ec;
      if (fs::symlink_status(at, ec).type() == fs::file_type::not_found) return true;
    }
    if (file_stamp(at).kind != (last ? kind : FileStamp::Kind::directory)) return false;
  }
  return true;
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
  return !relative.empty() && *relative.begin() != "..";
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
      clock_(std::move(clock)) {}

ExportWatcher::~ExportWatcher() {
  stop_event_.set();
  if (thread_.joinable()) thread_.join();
}

std::string ExportWatcher::digest_in_hand(const fs::path& path) const {
  if (export_in_hand_ && export_in_hand_->first == path) return export_in_hand_->second;
  return {};
}

std::vector<fs::path> ExportWatcher::scan_exports(std::vector<ScanFailure>* failures) {
  const std::uint64_t scan = ++scan_number_;

  // Every entry of the service's export folder and of each "exports" folder below the handoffs
  // folder; the walk also finds the global search's manifest files.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(layout_.exports_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  std::vector<std::string> global_paths = walk_handoffs(layout_.handoffs_dir(), &entries);
  matcher_.begin_scan(std::move(global_paths));
  struct EndOfScan {
    ExportMatcher& matcher;
    bool completed = false;
    ~EndOfScan() { matcher.end_scan(completed); }
  } end_of_scan{matcher_};

  std::vector<std::pair<std::vector<std::string>, fs::directory_entry>> ordered;
  std::set<std::string> taken;
  for (fs::directory_entry& entry : entries) {
    if (!taken.insert(path_text(entry.path())).second) continue;
    ordered.emplace_back(order_key(entry.path()), std::move(entry));
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<fs::path> recorded;
  std::vector<WaitingExport> waiting;
  for (const auto& [key, entry] : ordered) {
    if (!is_video_file(entry)) continue;
    // One file's failure ends its own turn only; the files after it still get theirs.
    waiting_reason_.reset();
    try {
      if (take_export(entry.path(), scan)) {
        recorded.push_back(entry.path());
      } else if (waiting_reason_) {
        waiting.push_back({path_text(entry.path()), *waiting_reason_});
      }
    } catch (...) {
      export_in_hand_.reset();
      if (waiting_reason_) {
        waiting.push_back(
            {path_text(entry.path()), waiting_reason(*waiting_reason_, std::current_exception())});
      }
      if (failures != nullptr) {
        failures->push_back({entry.path(), std::current_exception()});
      } else {
        report_scan_failure(std::current_exception());
      }
    }
  }

  end_of_scan.completed = true;
  if (board_ != nullptr) board_->scan_finished(clock_(), mode(), std::move(waiting));
  std::erase_if(digests_,
                [scan](const auto& entry) { return scan - entry.second.scan >= CACHE_KEEP_SCANS; });
  return recorded;
}

bool ExportWatcher::take_export(const fs::path& path, std::uint64_t scan) {
  // A regular file reached without links: the workspace's own folders from its root, the
  // service's export folder (which may lie elsewhere) from that folder.
  const fs::path& root = layout_.root();
  const fs::path& base = lies_below(root, path) ? root : layout_.exports_dir();
  if (!reached_without_links(base, path, FileStamp::Kind::regular, false)) return false;

  waiting_reason_ = WaitReason::manifest_unreadable;
  std::optional<HandoffManifest> record = matcher_.manifest_for_export(path);
  waiting_reason_ = WaitReason::no_handoff;
  if (!record) return false;
  if (std::optional<std::string> field = layout_.containment_breach(*record)) {
    // A manifest whose own path would leave the workspace is never rewritten.
    report_once("export " + path_text(path) + " belongs to handoff " + record->handoff_id +
                ", whose manifest path leaves the workspace (" + *field + "); it is not returned");
    return false;
  }
  if (!reached_without_links(root, layout_.manifest_path(*record), FileStamp::Kind::regular,
                             true)) {
    report_once("export " + path_text(path) + " belongs to handoff " + record->handoff_id +
                ", whose manifest is reached through a link; it is not returned");
    return false;
  }

  // Stability: size and modification time must have stayed the same for export_stable_seconds.
  waiting_reason_ = WaitReason::unstable;
  const FileStamp stamp = file_stamp(path);
  const double stable_seconds = timing_.stable_seconds;
  const double now = clock_();
  std::optional<ExportObservation> before;
  if (auto seen = observations_.find(path); seen != observations_.end()) {
    before = seen->second;
  }
  if (!before || before->size != stamp.size || before->mtime_ns != stamp.mtime_ns) {
    observations_[path] = ExportObservation{stamp.size, stamp.mtime_ns, now};
    if (stable_seconds > 0) return false;
  }
  if (before && now - before->first_seen < std::max(0.0, stable_seconds)) return false;

  const std::string digest = export_digest(scan, path, stamp);
  if (record->returned_exports.empty() && !record->returned_file.empty() &&
      !record->returned_sha256.empty()) {
    record->returned_exports[record->returned_file] = record->returned_sha256;
  }
  ReturnedExports& returned = record->returned_exports;
  const std::string name = path_text(path.filename());
  if (auto known = returned.find(name); known != returned.end() && known->second == digest) {
    waiting_reason_.reset();
    return false;
  }

  observations_.erase(path);
  waiting_reason_ = WaitReason::upload_failed;
  if (callback_) {
    export_in_hand_.emplace(path, digest);
    std::optional<Json> reply = callback_(*record, path);
    export_in_hand_.reset();
    if (!reply) return false;
  }

  waiting_reason_ = WaitReason::manifest_unreadable;
  record_return_(*record, name, digest);
  waiting_reason_.reset();
  if (board_ != nullptr)
    board_->export_returned(record->handoff_id, path_text(path), digest, clock_());
  // What this scan learned of the manifests may be out of date now.
  matcher_.forget_scan_findings();
  return true;
}

std::string ExportWatcher::export_digest(std::uint64_t scan, const fs::path& path,
                                         const FileStamp& stamp) {
  const std::string key = path_text(path);
  auto hit = digests_.find(key);
  if (hit != digests_.end() && hit->second.stamp == stamp) {
    hit->second.scan = scan;
    return hit->second.sha256;
  }
  const double read_time = wall_clock_seconds();
  std::string digest = sha256_file(path);
  if (settled(stamp, read_time) && file_stamp(path) == stamp) {
    digests_[key] = StoredDigest{stamp, digest, scan};
  } else if (hit != digests_.end()) {
    digests_.erase(hit);
  }
  return digest;
}

void ExportWatcher::report_to(StatusBoard& board) {
  board_ = &board;
}

const char* ExportWatcher::mode() const {
  return "polling";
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
    // File-system, network, decoding and JSON failures are met again at the next scan; any
    // other failure is reported once and the loop goes on all the same.
    try {
      scan_exports();
    } catch (const std::exception& failure) {
      if (!is_quiet_scan_failure(failure)) report_once(failure.what());
    } catch (...) {
      report_once("a scan ended with a failure that is not a standard exception");
    }
    stop_event_.wait(pause);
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
