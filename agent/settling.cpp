#include "agent/settling.hpp"

#include <algorithm>
#include <chrono>

namespace tsly {

namespace {

// The coarsest file time stamps met in practice (FAT keeps two seconds).
constexpr double SETTLE_SECONDS = 2.0;

}  // namespace

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool settled(const FileStamp& stamp, double read_time) {
  const std::int64_t last_change = std::max(stamp.mtime_ns, stamp.ctime_ns);
  return stamp.kind == FileStamp::Kind::regular &&
         static_cast<double>(last_change) <= (read_time - SETTLE_SECONDS) * 1e9;
}

}  // namespace tsly
