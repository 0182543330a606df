#pragma once
// The export watcher: what it remembers of each export file, its stop signal, the digests it
// keeps between scans, and the failure kinds of a scan. Its operations (scan_exports,
// start_watching, stop_watching, _watch_loop) are members of BridgeService (service.hpp),
// defined in watcher.cpp.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/os.hpp"

namespace tsly {

// What the watcher last saw of one export file. Size and modification time are its signature.
struct ExportObservation {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch
  double first_seen = 0.0;    // wall-clock seconds when a scan first saw this signature
};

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

// Seconds since the epoch by the system's wall clock, with their fraction.
double wall_clock_seconds();
using WallClock = std::function<double()>;

// Whether what was read from a file with this stamp, starting at `read_time` (wall-clock
// seconds), may be kept for later scans: the file is a regular one (not a link, whose stamp says
// nothing of its target) and its last modification and change lie far enough in the past that
// any later change of the file is sure to give it another stamp.
bool settled(const FileStamp& stamp, double read_time);

// The SHA-256 of one export file at one stamp. Kept between scans so a returned file that
// stays unchanged in its folder is not read again at every scan (watcher thread only).
struct StoredDigest {
  FileStamp stamp;
  std::string sha256;
  std::uint64_t scan = 0;  // the last scan that looked it up
};
using DigestCache = std::unordered_map<std::string, StoredDigest>;

// A failure met while a scan handled one export file.
struct ScanFailure {
  std::filesystem::path path;
  std::exception_ptr failure;
};

// Whether the watch loop drops `failure` without a trace: file-system and other system errors,
// TransferFailure, DecodeFailure and JSON errors. Everything else is reported.
bool is_quiet_scan_failure(const std::exception& failure);

}  // namespace tsly
