// The export scanner and watcher of BridgeService.
//
// Digests. The SHA-256 of an export file is kept under its path with the size and modification
// time it was computed at, and reused while both stay the same, so a returned file that stays
// in its folder is not read again at every scan. As with manifests (matching.cpp), a digest is
// kept only when the file's modification time lay at least two seconds before the hashing began
// and the file did not change while it was read; any later change then moves the time, and an
// unchanged signature stands for the bytes that were hashed.

#include "agent/watcher.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "agent/layout.hpp"
#include "agent/manifest.hpp"
#include "agent/service.hpp"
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
// Cache entries of files that no completed scan has met for this many scans are dropped.
constexpr std::uint64_t CACHE_KEEP_SCANS = 30;
constexpr const char* VIDEO_EXTENSIONS[] = {".mov", ".mxf", ".webm", ".mp4"};

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_video_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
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

// The digest of the export, from the cache while its signature is the one it was hashed at.
std::string export_digest(DigestCache& cache, std::uint64_t scan, const fs::path& path,
                          const FileSignature& signature) {
  const std::string key = path_text(path);
  auto hit = cache.find(key);
  if (hit != cache.end() && hit->second.size == signature.size &&
      hit->second.mtime_ns == signature.mtime_ns) {
    hit->second.scan = scan;
    return hit->second.sha256;
  }
  const double read_time = wall_clock_seconds();
  std::string digest = sha256_file(path);
  if (settled(signature.mtime_ns, read_time) && file_signature(path) == signature) {
    cache[key] = StoredDigest{signature.size, signature.mtime_ns, digest, scan};
  } else if (hit != cache.end()) {
    cache.erase(hit);
  }
  return digest;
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

FileSignature file_signature(const fs::path& path) {
  using namespace std::chrono;
  FileSignature signature;
  signature.size = fs::file_size(path);
  const auto written = file_clock::to_sys(fs::last_write_time(path));
  signature.mtime_ns = duration_cast<nanoseconds>(written.time_since_epoch()).count();
  return signature;
}

bool settled(std::int64_t mtime_ns, double read_time) {
  return static_cast<double>(mtime_ns) <= (read_time - SETTLE_SECONDS) * 1e9;
}

bool is_quiet_scan_failure(const std::exception& failure) {
  return dynamic_cast<const std::system_error*>(&failure) != nullptr ||
         dynamic_cast<const TransferFailure*>(&failure) != nullptr ||
         dynamic_cast<const DecodeFailure*>(&failure) != nullptr ||
         dynamic_cast<const Json::exception*>(&failure) != nullptr;
}

BridgeService::~BridgeService() {
  _stop_event.set();
  if (_watch_thread.joinable()) _watch_thread.join();
}

std::vector<fs::path> BridgeService::scan_exports() {
  const std::uint64_t scan = ++_manifest_cache.scan_number;
  _manifest_cache.scan.emplace();
  struct EndOfScan {
    ManifestCache& cache;
    ~EndOfScan() { cache.scan.reset(); }
  } end_of_scan{_manifest_cache};

  // Every entry of the service's export folder and of each "exports" folder below the handoffs
  // folder; the walk also finds the global search's manifest files.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(exports_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  _manifest_cache.scan->global_paths = walk_handoffs(handoffs_dir, &entries);

  std::vector<std::pair<std::vector<std::string>, fs::directory_entry>> ordered;
  std::set<std::string> taken;
  for (fs::directory_entry& entry : entries) {
    if (!taken.insert(path_text(entry.path())).second) continue;
    ordered.emplace_back(order_key(entry.path()), std::move(entry));
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  const double stable_seconds = config.stable_seconds();
  std::vector<fs::path> recorded;
  for (const auto& [key, entry] : ordered) {
    if (!is_video_file(entry)) continue;
    const fs::path& path = entry.path();
    std::optional<HandoffManifest> record = _manifest_for_export(path);
    if (!record) continue;
    if (std::optional<std::string> field = containment_breach(*this, *record)) {
      // A manifest whose own path would leave the workspace is never rewritten.
      _report_once("export " + path_text(path) + " belongs to handoff " + record->handoff_id +
                   ", whose manifest path leaves the workspace (" + *field +
                   "); it is not returned");
      continue;
    }

    // Stability: the signature must have stayed the same for export_stable_seconds.
    const FileSignature signature = file_signature(path);
    const double now = _clock();
    std::optional<ExportObservation> before;
    if (auto seen = _export_observations.find(path); seen != _export_observations.end()) {
      before = seen->second;
    }
    if (!before || before->size != signature.size || before->mtime_ns != signature.mtime_ns) {
      _export_observations[path] = ExportObservation{signature.size, signature.mtime_ns, now};
      if (stable_seconds > 0) continue;
    }
    if (before && now - before->first_seen < std::max(0.0, stable_seconds)) continue;

    const std::string digest = export_digest(_digest_cache, scan, path, signature);
    if (record->returned_exports.empty() && !record->returned_file.empty() &&
        !record->returned_sha256.empty()) {
      record->returned_exports[record->returned_file] = record->returned_sha256;
    }
    ReturnedExports& returned = record->returned_exports;
    const std::string name = path_text(path.filename());
    if (auto known = returned.find(name); known != returned.end() && known->second == digest) {
      continue;
    }

    _export_observations.erase(path);
    if (callback && !callback(*record, path)) continue;

    returned[name] = digest;
    record->returned_file = name;
    record->returned_sha256 = digest;
    record->status = "returned";
    {
      std::lock_guard lock(_handoff_lock);
      record->write_file(_manifest_path(*record));
    }
    // What this scan learned of the manifests may be out of date now.
    _manifest_cache.scan.emplace();
    recorded.push_back(path);
  }

  std::erase_if(_manifest_cache.files, [scan](const auto& entry) {
    return scan - entry.second->scan >= CACHE_KEEP_SCANS;
  });
  std::erase_if(_digest_cache,
                [scan](const auto& entry) { return scan - entry.second.scan >= CACHE_KEEP_SCANS; });
  return recorded;
}

void BridgeService::start_watching() {
  {
    std::lock_guard lock(_watch_mutex);
    if (_watch_running) return;
    _watch_running = true;
  }
  if (_watch_thread.joinable()) _watch_thread.join();  // a watcher that has ended
  _stop_event.clear();
  _watch_thread = std::thread([this] {
    struct Ended {
      BridgeService& service;
      ~Ended() {
        std::lock_guard lock(service._watch_mutex);
        service._watch_running = false;
        service._watch_ended.notify_all();
      }
    } ended{*this};
    _watch_loop();
  });
}

bool BridgeService::stop_watching() {
  _stop_event.set();
  if (!_watch_thread.joinable()) return true;
  {
    std::unique_lock lock(_watch_mutex);
    const auto limit = std::chrono::duration<double>(STOP_WAIT_SECONDS);
    if (!_watch_ended.wait_for(lock, limit, [this] { return !_watch_running; })) return false;
  }
  _watch_thread.join();
  return true;
}

void BridgeService::_watch_loop() {
  set_current_thread_name(WATCH_THREAD_NAME);
  const double pause = std::max(MIN_POLL_SECONDS, config.poll_seconds());
  while (!_stop_event.is_set()) {
    // File-system, network, decoding and JSON failures are met again at the next scan; any
    // other failure is reported once and the loop goes on all the same.
    try {
      scan_exports();
    } catch (const std::exception& failure) {
      if (!is_quiet_scan_failure(failure)) _report_once(failure.what());
    } catch (...) {
      _report_once("a scan ended with a failure that is not a standard exception");
    }
    _stop_event.wait(pause);
  }
}

void BridgeService::_report_once(const std::string& message) {
  if (!_reported_failures.insert(message).second) return;
  log_line("export watcher: " + message);
}

}  // namespace tsly
