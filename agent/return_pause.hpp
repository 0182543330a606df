#pragma once
// ReturnPause: returns held back for a while (an hour, until 08:00 tomorrow) or until resumed.
// While it lasts no upload starts and one under way stops (TransferLimits holds uploads); the
// export is sent whole afterwards. The pause is kept in a small file, so it survives a restart
// of the service; a pause that has run out is over. Source downloads are not paused. Any
// thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "agent/settling.hpp"
#include "common/json_form.hpp"

namespace tsly {

class TransferLimits;

class ReturnPause {
 public:
  struct State {
    double since = 0;             // seconds since the epoch
    std::optional<double> until;  // nothing: until resumed
  };

  // Reads the pause kept in `state_file` (none kept when empty; a missing or unreadable file is
  // no pause) and holds uploads on `limits` while it lasts.
  ReturnPause(std::filesystem::path state_file, TransferLimits& limits,
              WallClock clock = wall_clock_seconds);

  // The pause now, or nothing. A pause whose end has passed is over: the first call that sees
  // it so logs returns_resumed (by=expiry), forgets it and tells the resume listener.
  std::optional<State> current();
  // Pauses from now until `until` (nothing: until resumed), replacing a pause in force; logs
  // returns_paused. Throws std::system_error when the state file cannot be written (nothing
  // changes then).
  void pause(std::optional<double> until);
  // Ends a pause (nothing to do without one); logs returns_resumed (by=request) and tells the
  // resume listener. Throws std::system_error when the state file cannot be removed.
  void resume();
  // Seconds until the pause in force ends by itself; nothing when there is none or it lasts
  // until resumed.
  std::optional<double> seconds_left();

  // Called, outside the pause's lock, whenever a pause ends. Before the first pause or resume.
  void on_resume(std::function<void()> listener) { listener_ = std::move(listener); }

  // {"since": t, "until": t or null}, or null when not paused: the status answer's "paused".
  Json to_json();
  // The time by the pause's clock, seconds since the epoch.
  double now() const { return clock_(); }

 private:
  // Forgets a pause that has run out; true when it did. Caller holds mutex_.
  bool expire_locked(double now);
  void write_locked() const;

  const std::filesystem::path state_file_;
  TransferLimits& limits_;
  const WallClock clock_;
  std::mutex mutex_;
  std::optional<State> state_;
  std::function<void()> listener_;
};

// 08:00 of the local day after the one of `now` (seconds since the epoch).
double tomorrow_at_eight(double now);

}  // namespace tsly
