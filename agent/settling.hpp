#pragma once
// When what was read from a file may be kept for later scans, and the wall clock that judges it.
// Shared by the manifest cache (matching.cpp) and the watcher's digests (watcher.cpp).

#include <cstdint>
#include <functional>

#include "common/os.hpp"

namespace tsly {

// Seconds since the epoch by the system's wall clock, with their fraction. Any thread.
double wall_clock_seconds();
using WallClock = std::function<double()>;

// Seconds of the steady clock, for intervals only. Any thread.
double steady_seconds();

// Whether what was read from a file with this stamp, starting at `read_time` (wall-clock
// seconds), may be kept for later scans: the file is a regular one (not a link, whose stamp says
// nothing of its target) and its last modification and change lie far enough in the past that
// any later change of the file is sure to give it another stamp.
bool settled(const FileStamp& stamp, double read_time);

// Cache entries of files that no completed scan has met for this many scans are dropped.
inline constexpr std::uint64_t CACHE_KEEP_SCANS = 30;

}  // namespace tsly
