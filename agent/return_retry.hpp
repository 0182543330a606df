#pragma once
// The retry rules of a failed return: whether the platform refuses an upload as it is, what a
// Retry-After header asks for, and when an export whose return failed is tried again. Pure
// functions of their arguments; any thread.

#include <optional>
#include <string>

namespace tsly {

// The retry schedule of one export whose return failed. Reset (to its default) when the
// export's content changes, when it is returned, and with every new service.
struct UploadRetry {
  int attempts = 0;         // failed returns since the last reset
  double delay = 0.0;       // the pause before jitter that the last failure chose
  double next_try = 0.0;    // wall-clock seconds (the watcher's clock) of the next try
  std::string last_error;   // a few English words on the last failure
  bool over_limit = false;  // the last failure was the upload limit
};

// How a failed return was answered, as far as the schedule cares.
struct FailedReturn {
  std::string error;        // a few English words for the status answer and the log
  int status = 0;           // the platform's HTTP status; 0 when none came
  std::string retry_after;  // its Retry-After header; empty when absent
  bool refused = false;     // the platform (or the upload limit) refuses this upload as it is
};

// Whether an HTTP status says the platform refuses this upload as it is: a 4xx other than 408
// (time-out) and 429 (too many requests). Such an upload is tried again only at the cap.
bool refuses_upload(int status);

// Seconds from `wall_now` (seconds since the epoch) to the time a Retry-After value names:
// whole seconds or an HTTP date (IMF-fixdate, RFC 850 or asctime form). Nothing when it is
// neither; a time past gives 0.
std::optional<double> retry_after_seconds(const std::string& value, double wall_now);

// The longest pause a Retry-After may ask for.
inline constexpr double RETRY_AFTER_MAX_SECONDS = 3600.0;

// Counts a failed return in `retry` at `now` and sets its next try. The pause starts at
// `first_delay` (at least 1 s) and doubles with each failure up to `max_delay`; a refused upload
// goes to `max_delay` at once. `jitter` (0 to 1) places the pause between half and all of that.
// A 429 or 503 with a Retry-After waits what it asks, up to RETRY_AFTER_MAX_SECONDS, instead;
// `wall_now` is the system's wall clock for a Retry-After date.
void schedule_retry(UploadRetry& retry, const FailedReturn& failure, double now, double first_delay,
                    double max_delay, double jitter, double wall_now);

}  // namespace tsly
