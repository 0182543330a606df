#pragma once
// TransferLimits: how fast the service's transfers may go. One token bucket per direction for
// the whole process; both HTTP back ends take the bytes of every upload and download from it as
// they write or read them. The limits in force come from the plain settings (upload_limit_kib,
// download_limit_kib) or, in its hours, the weekly schedule, which a thread of its own follows.
// It also holds uploads back while returns are paused. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agent/settling.hpp"
#include "common/bandwidth_schedule.hpp"

namespace tsly {

// An upload stopped because returns were paused: the export is sent whole after the pause, and
// the stop counts as no failed attempt.
struct ReturnsPaused : std::runtime_error {
  ReturnsPaused() : std::runtime_error("returns are paused") {}
};

// A rate of bytes per second, taken in grants. It starts empty; at most max(64 KiB, 100 ms of
// the rate) gathers while nothing is taken. Not thread-safe: TransferLimits guards it.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // 0: no limit. A change keeps what was gathered up to the new burst; a bucket that had no
  // limit starts empty.
  void set_rate(std::uint64_t bytes_per_second, Clock::time_point now);
  std::uint64_t rate() const { return rate_; }

  // Takes up to `wanted` bytes at `now` and gives how many, or 0 with `wait` set to how long
  // until some may go. Without `owed` it gives what has gathered once a whole burst (or all
  // `wanted`) has; with `owed`, for bytes already received, it takes all `wanted` once the
  // bucket is out of debt, and later takes wait until the debt is paid. All `wanted` at once
  // without a limit.
  std::size_t take(std::size_t wanted, bool owed, Clock::time_point now, Clock::duration& wait);

 private:
  double burst() const;

  std::uint64_t rate_ = 0;
  double tokens_ = 0;  // may be negative: the debt of bytes received beyond the rate
  Clock::time_point filled_{};
};

// The limits in force: bytes per second per direction (0: none), whether they come from the
// schedule, and when they change next (seconds since the epoch), if ever.
struct LimitsInForce {
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  bool from_schedule = false;
  std::optional<double> next_change;

  bool same_rates(const LimitsInForce& other) const {
    return upload_bytes_per_second == other.upload_bytes_per_second &&
           download_bytes_per_second == other.download_bytes_per_second &&
           from_schedule == other.from_schedule;
  }
};

// What the limits are at `when` (seconds since the epoch, read in local time) under the plain
// limits and `schedule`, next_change included.
LimitsInForce limits_at(double when, std::int64_t upload_kib, std::int64_t download_kib,
                        const BandwidthSchedule& schedule);

class TransferLimits {
 public:
  // No limits, no schedule. `clock` gives the wall time the schedule is read at.
  explicit TransferLimits(WallClock clock = wall_clock_seconds);
  // Stops the schedule's thread.
  ~TransferLimits();
  TransferLimits(const TransferLimits&) = delete;
  TransferLimits& operator=(const TransferLimits&) = delete;

  // The one both HTTP back ends take from.
  static TransferLimits& process();

  // Sets the plain limits (KiB/s, 0: none) and the schedule and applies what is in force now.
  // With a schedule, a thread follows it from now on: each turnover changes the rates at once,
  // running transfers included, and is logged (limits_changed).
  void configure(std::int64_t upload_kib, std::int64_t download_kib, BandwidthSchedule schedule);
  LimitsInForce in_force() const;
  // Logs the limits in force (limits_changed), as at the service's start.
  void log_in_force() const;
  // Whether a download limit is set or scheduled at any time.
  bool downloads_may_be_limited() const;

  // Blocks until some of `wanted` upload bytes may go out and gives how many (at least 1).
  // Throws ReturnsPaused while uploads are held, also when the hold begins during the wait.
  std::size_t take_upload(std::size_t wanted);
  // Blocks until `received` download bytes fit the download limit (they are counted at once;
  // the next call waits while the bucket is in debt).
  void count_download(std::size_t received);

  // Holds uploads back until the wall time `until` (no end: until released). Wakes waiting
  // uploads, which then throw ReturnsPaused.
  void hold_uploads(std::optional<double> until);
  void release_uploads();
  bool uploads_held() const;

 private:
  // Applies the limits in force at the clock's time; wakes waiting transfers when they changed
  // and then, with `log_change`, logs them. Caller holds mutex_.
  void apply_now(std::unique_lock<std::mutex>& lock, bool log_change);
  bool held_locked() const;
  void follow_schedule();
  void stop_following(std::unique_lock<std::mutex>& lock);

  const WallClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t upload_kib_ = 0;
  std::int64_t download_kib_ = 0;
  BandwidthSchedule schedule_;
  LimitsInForce in_force_;
  TokenBucket upload_;
  TokenBucket download_;
  bool held_ = false;
  std::optional<double> held_until_;
  std::thread schedule_thread_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;  // counts configure calls, so an old thread ends
};

}  // namespace tsly
