/*
 * Limits the bytes per second of uploads and downloads and pauses uploads on demand. configure
 * works out the rates for the current wall time and puts them in two token buckets; with a
 * schedule, a thread waits for the next turnover and works them out again. Transfers call
 * take_upload before sending and count_download for bytes already received, and sleep until their
 * bucket lets them go on. One mutex guards the buckets, rates, hold and schedule, and one
 * condition variable wakes transfers and the thread alike, so waits check their condition again
 * after waking.
 */
#include "agent/transfer_limits.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/os.hpp"

namespace tsly {

namespace {

constexpr double MIN_BURST_BYTES = 64 * 1024;
// A wait for bytes looks again after this at the latest: a rate or hold that changed meanwhile
// is seen within it even when nothing woke the wait.
constexpr auto LONGEST_WAIT = std::chrono::milliseconds(250);
// The schedule's thread looks at the clock at least this often (seconds), so a clock set
// forward or back is followed.
constexpr double SCHEDULE_LOOK_SECONDS = 30.0;

// Rounded up, so that waiting it always gathers what was missing.
TokenBucket::Clock::duration seconds_of(double seconds) {
  return std::max(TokenBucket::Clock::duration(1), std::chrono::ceil<TokenBucket::Clock::duration>(
                                                       std::chrono::duration<double>(seconds)));
}

std::uint64_t bytes_of(std::int64_t kib) {
  return static_cast<std::uint64_t>(kib) * 1024;
}

// `minute` (after midnight) of the local day `days` after the local day of `when`, in seconds
// since the epoch; the clock's own time on days the clocks change.
double local_minute(double when, int days, int minute) {
  std::tm day = local_time(static_cast<std::time_t>(std::floor(when)));
  day.tm_mday += days;
  day.tm_hour = minute / 60;
  day.tm_min = minute % 60;
  day.tm_sec = 0;
  // -1 has mktime find out whether summer time applies on that day; the flag copied from `when`
  // could put the result an hour off after a change.
  day.tm_isdst = -1;
  return static_cast<double>(std::mktime(&day));
}

LimitsInForce rates_at(double when, std::int64_t upload_kib, std::int64_t download_kib,
                       const BandwidthSchedule& schedule) {
  LimitsInForce limits;
  limits.upload_bytes_per_second = bytes_of(upload_kib);
  limits.download_bytes_per_second = bytes_of(download_kib);
  if (schedule.empty()) return limits;
  const std::tm local = local_time(static_cast<std::time_t>(std::floor(when)));
  const BandwidthSchedule::Entry* entry =
      schedule.entry_at(local.tm_wday, local.tm_hour * 60 + local.tm_min);
  if (entry == nullptr) return limits;
  limits.from_schedule = true;
  // An entry may set one direction only; the other keeps its plain limit. A value of 0 counts as
  // set and lifts the limit for those hours.
  if (entry->up_kib) limits.upload_bytes_per_second = bytes_of(*entry->up_kib);
  if (entry->down_kib) limits.download_bytes_per_second = bytes_of(*entry->down_kib);
  return limits;
}

std::string kib_text(std::uint64_t bytes_per_second) {
  return std::to_string(bytes_per_second / 1024);
}

void log_limits(const LimitsInForce& limits) {
  log_event(LogLevel::info, "limits_changed",
            {{"upload_kib", kib_text(limits.upload_bytes_per_second)},
             {"download_kib", kib_text(limits.download_bytes_per_second)},
             {"source", limits.from_schedule ? "schedule" : "setting"}});
}

}  // namespace

void TokenBucket::set_rate(std::uint64_t bytes_per_second, Clock::time_point now) {
  if (bytes_per_second == rate_) return;
  if (rate_ != 0 && now > filled_) {
    // What gathered since the last fill is counted at the old rate, before the new one takes over.
    tokens_ += std::chrono::duration<double>(now - filled_).count() * static_cast<double>(rate_);
  }
  if (rate_ == 0 || bytes_per_second == 0) tokens_ = 0;  // a new limit starts empty
  rate_ = bytes_per_second;
  filled_ = now;
  tokens_ = std::min(tokens_, burst());
}

double TokenBucket::burst() const {
  return std::max(MIN_BURST_BYTES, static_cast<double>(rate_) / 10);
}

std::size_t TokenBucket::take(std::size_t wanted, bool owed, Clock::time_point now,
                              Clock::duration& wait) {
  if (rate_ == 0) return wanted;
  const double rate = static_cast<double>(rate_);
  if (now > filled_) {
    tokens_ =
        std::min(burst(), tokens_ + std::chrono::duration<double>(now - filled_).count() * rate);
    filled_ = now;
  }
  if (owed) {
    // Received bytes can't be refused, so they may push the bucket below zero. At 102400 bytes a
    // second, taking 262144 from an empty bucket leaves a debt of 262144, and a next take that
    // comes at once is told to wait 2.56 seconds.
    if (tokens_ >= 0) {
      tokens_ -= static_cast<double>(wanted);
      return wanted;
    }
    wait = seconds_of(-tokens_ / rate);
    return 0;
  }
  // A whole burst (100 ms of the rate, at least 64 KiB) when that much is wanted: about ten
  // waits a second, each costing a wake-up and a send.
  const double useful = std::min(static_cast<double>(wanted), burst());
  // At 1 MiB a second the burst is 104857.6 bytes, so an empty bucket asked for 1 MiB waits about
  // 100 ms. A request for 10 bytes needs just those 10.
  if (tokens_ >= useful) {
    const auto granted = static_cast<std::size_t>(std::min(static_cast<double>(wanted), tokens_));
    tokens_ -= static_cast<double>(granted);
    return granted;
  }
  wait = seconds_of((useful - tokens_) / rate);
  return 0;
}

LimitsInForce limits_at(double when, std::int64_t upload_kib, std::int64_t download_kib,
                        const BandwidthSchedule& schedule) {
  LimitsInForce limits = rates_at(when, upload_kib, download_kib, schedule);
  if (schedule.empty()) return limits;
  // The limits can change only where an entry begins or ends: those moments of the coming week
  // (and a day more, for a range past midnight), in order.
  std::vector<double> moments;
  for (int days = 0; days <= 8; ++days) {
    for (const BandwidthSchedule::Entry& entry : schedule.entries()) {
      // An end minute of 1440 becomes 0, and the pass for the following day turns it into the
      // right midnight.
      for (int minute : {entry.start_minute, entry.end_minute % 1440}) {
        const double moment = local_minute(when, days, minute);
        if (moment > when) moments.push_back(moment);
      }
    }
  }
  std::sort(moments.begin(), moments.end());
  for (double moment : moments) {
    // Moments where another entry takes over with equal rates and the same source are passed over,
    // so next_change names a real change; it stays empty when none is found.
    if (!rates_at(moment, upload_kib, download_kib, schedule).same_rates(limits)) {
      limits.next_change = moment;
      break;
    }
  }
  return limits;
}

TransferLimits::TransferLimits(WallClock clock) : clock_(std::move(clock)) {}

TransferLimits::~TransferLimits() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  stop_following(lock);
}

TransferLimits& TransferLimits::process() {
  static TransferLimits limits;
  return limits;
}

void TransferLimits::stop_following(std::unique_lock<std::mutex>& lock) {
  ++generation_;
  changed_.notify_all();
  std::thread old = std::move(schedule_thread_);
  if (!old.joinable()) return;
  // The thread needs mutex_ to see the new generation and end, so joining it with the lock held
  // would deadlock.
  lock.unlock();
  old.join();
  lock.lock();
}

void TransferLimits::configure(std::int64_t upload_kib, std::int64_t download_kib,
                               BandwidthSchedule schedule) {
  std::unique_lock lock(mutex_);
  stop_following(lock);
  upload_kib_ = upload_kib;
  download_kib_ = download_kib;
  schedule_ = std::move(schedule);
  apply_now(lock, false);
  if (!schedule_.empty() && !stopping_) {
    // The new thread blocks on mutex_ until configure lets go of it, and its captured generation
    // goes stale at the next stop_following.
    schedule_thread_ = std::thread([this, generation = generation_] {
      set_current_thread_name("tsly-schedule");
      std::unique_lock lock(mutex_);
      while (generation == generation_) {
        const double now = clock_();
        const double wait = in_force_.next_change ? std::clamp(*in_force_.next_change - now, 0.0,
                                                               SCHEDULE_LOOK_SECONDS)
                                                  : SCHEDULE_LOOK_SECONDS;
        // The extra 10 ms aims the wake-up just past the turnover, not just before it. Other
        // notifications on changed_ may end the wait early; that only causes one more look at the
        // clock.
        changed_.wait_for(lock, std::chrono::duration<double>(wait + 0.01));
        if (generation != generation_) break;
        apply_now(lock, true);
      }
    });
  }
}

void TransferLimits::apply_now(std::unique_lock<std::mutex>&, bool log_change) {
  const LimitsInForce now = limits_at(clock_(), upload_kib_, download_kib_, schedule_);
  const bool changed = !now.same_rates(in_force_);
  // Stored even when the rates are equal, because next_change may have moved on.
  in_force_ = now;
  if (!changed) return;
  const auto steady = TokenBucket::Clock::now();
  upload_.set_rate(now.upload_bytes_per_second, steady);
  download_.set_rate(now.download_bytes_per_second, steady);
  changed_.notify_all();
  if (log_change) log_limits(now);
}

void TransferLimits::log_in_force() const {
  log_limits(in_force());
}

LimitsInForce TransferLimits::in_force() const {
  std::lock_guard lock(mutex_);
  return in_force_;
}

bool TransferLimits::downloads_may_be_limited() const {
  std::lock_guard lock(mutex_);
  if (download_kib_ > 0) return true;
  for (const BandwidthSchedule::Entry& entry : schedule_.entries()) {
    if (entry.down_kib.value_or(0) > 0) return true;
  }
  return false;
}

// A hold with an end lapses by itself once the wall clock reaches it, though held_ stays true.
// Caller holds mutex_.
bool TransferLimits::held_locked() const {
  return held_ && (!held_until_ || clock_() < *held_until_);
}

std::size_t TransferLimits::take_upload(std::size_t wanted) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked on each round and before the bucket, so a hold stops an upload even when no rate is
    // set.
    if (held_locked()) throw ReturnsPaused();
    TokenBucket::Clock::duration wait{};
    if (const std::size_t granted = upload_.take(wanted, false, TokenBucket::Clock::now(), wait)) {
      return granted;
    }
    changed_.wait_for(lock, std::min<TokenBucket::Clock::duration>(wait, LONGEST_WAIT));
  }
}

void TransferLimits::count_download(std::size_t received) {
  std::unique_lock lock(mutex_);
  for (;;) {
    TokenBucket::Clock::duration wait{};
    // take returns 0 both for a wait and for zero bytes granted, so a zero-byte call is let out
    // here and not left looping.
    if (download_.take(received, true, TokenBucket::Clock::now(), wait) > 0 || received == 0) {
      return;
    }
    changed_.wait_for(lock, std::min<TokenBucket::Clock::duration>(wait, LONGEST_WAIT));
  }
}

void TransferLimits::hold_uploads(std::optional<double> until) {
  std::lock_guard lock(mutex_);
  held_ = true;
  held_until_ = until;
  changed_.notify_all();
}

void TransferLimits::release_uploads() {
  std::lock_guard lock(mutex_);
  held_ = false;
  held_until_.reset();
  changed_.notify_all();
}

bool TransferLimits::uploads_held() const {
  std::lock_guard lock(mutex_);
  return held_locked();
}

}  // namespace tsly
