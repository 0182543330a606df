/*
 * Holds back uploads for a set time or until resumed, and keeps that pause in three places: in
 * state_ under mutex_, in an optional state file that outlives the process, and as a hold on
 * TransferLimits. No timer runs here: a pause that has run out is noticed when the constructor or
 * current() looks at the clock, and seconds_left and to_json go through current(). The methods
 * ending in _locked expect the caller to hold mutex_.
 */
#include "agent/return_pause.hpp"

#include <cmath>
#include <ctime>
#include <string>
#include <system_error>

#include "agent/transfer_limits.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

std::string whole_seconds_text(double seconds) {
  return std::to_string(static_cast<long long>(std::floor(seconds)));
}

}  // namespace

double tomorrow_at_eight(double now) {
  std::tm day = local_time(static_cast<std::time_t>(std::floor(now)));
  // mktime carries an overflowing day over: 31 January becomes day 32 and then 1 February. The -1
  // below lets it work out summer time for that day, so the result is eight by the local clock
  // even when the clocks change overnight.
  day.tm_mday += 1;
  day.tm_hour = 8;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  return static_cast<double>(std::mktime(&day));
}

ReturnPause::ReturnPause(fs::path state_file, TransferLimits& limits, WallClock clock)
    : state_file_(std::move(state_file)), limits_(limits), clock_(std::move(clock)) {
  if (!state_file_.empty() && exists_at(state_file_)) {
    try {
      const Json stored = parse_json_text(read_file(state_file_), "pause file");
      // Filled apart from state_, so a file that fails halfway leaves no half-read pause.
      State state;
      state.since = stored.at("since").get<double>();
      if (!stored.at("until").is_null()) state.until = stored.at("until").get<double>();
      state_ = state;
    } catch (const std::exception& e) {
      // A damaged file is no pause: returns go on, as they would without the file.
      log_event(LogLevel::warning, "pause_unreadable",
                {{"path", path_text(state_file_)}, {"error", e.what()}});
    }
  }
  std::lock_guard lock(mutex_);
  // Comes before the hold, so a pause that ran out while the process was down is dropped with its
  // file.
  expire_locked(clock_());
  if (state_) {
    limits_.hold_uploads(state_->until);
  } else {
    limits_.release_uploads();
  }
}

bool ReturnPause::expire_locked(double now) {
  // A pause without an end never expires here; one until 1000 is over at exactly 1000. A failed
  // removal is ignored, since the next start would find the same past end and drop it again.
  if (!state_ || !state_->until || now < *state_->until) return false;
  state_.reset();
  limits_.release_uploads();
  std::error_code ec;
  if (!state_file_.empty()) fs::remove(state_file_, ec);
  log_event(LogLevel::info, "returns_resumed", {{"by", "expiry"}});
  return true;
}

std::optional<ReturnPause::State> ReturnPause::current() {
  bool ended = false;
  std::optional<State> state;
  {
    std::lock_guard lock(mutex_);
    ended = expire_locked(clock_());
    state = state_;
  }
  // Called after the lock is released, so a listener can call back into this object.
  if (ended && listener_) listener_();
  return state;
}

void ReturnPause::write_locked() const {
  if (state_file_.empty()) return;
  Json stored = Json::object();
  stored["since"] = state_->since;
  stored["until"] = state_->until ? Json(*state_->until) : Json(nullptr);
  fs::create_directories(state_file_.parent_path());
  write_json_file(state_file_, stored);
}

void ReturnPause::pause(std::optional<double> until) {
  std::lock_guard lock(mutex_);
  const std::optional<State> before = state_;
  // Set first because write_locked reads state_. If the write fails, the earlier pause, if there
  // was one, is put back and its hold was never touched.
  state_ = State{std::floor(clock_()), until};
  try {
    write_locked();
  } catch (...) {
    state_ = before;
    throw;
  }
  limits_.hold_uploads(until);
  log_event(LogLevel::info, "returns_paused",
            {{"until", until ? whole_seconds_text(*until) : std::string("resumed")}});
}

void ReturnPause::resume() {
  {
    std::lock_guard lock(mutex_);
    if (!state_) return;
    if (!state_file_.empty()) {
      std::error_code ec;
      // The file goes first: if it cannot be removed the pause stands, since a restart would
      // otherwise bring it back. A file already gone is no error.
      fs::remove(state_file_, ec);
      if (ec) throw system_failure("cannot remove " + path_text(state_file_), ec);
    }
    state_.reset();
    limits_.release_uploads();
    log_event(LogLevel::info, "returns_resumed", {{"by", "request"}});
  }
  if (listener_) listener_();
}

std::optional<double> ReturnPause::seconds_left() {
  const std::optional<State> state = current();
  if (!state || !state->until) return std::nullopt;
  // The clock is read again after current(), so the end may just have passed: until 1000 at 1000.2
  // gives 0, not -0.2.
  return std::max(0.0, *state->until - clock_());
}

Json ReturnPause::to_json() {
  const std::optional<State> state = current();
  if (!state) return nullptr;
  Json paused = Json::object();
  paused["since"] = state->since;
  paused["until"] = state->until ? Json(*state->until) : Json(nullptr);
  return paused;
}

}  // namespace tsly
