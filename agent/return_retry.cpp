// The retry rules of a failed return.

#include "agent/return_retry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "common/text.hpp"

namespace tsly {

// Status 0, meaning no answer came, and the 5xx codes give false, so those failures keep the
// doubling pause instead of going straight to the cap.
bool refuses_upload(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

std::optional<double> retry_after_seconds(const std::string& value, double wall_now) {
  const std::string text = trim_ascii(value, " \t");
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten digits or more become 1e9 without being converted, so a very long run of digits cannot
    // make stod throw out of range.
    return text.size() > 9 ? 1e9 : std::stod(text);
  }
  // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT",
  // asctime "Sun Nov  6 08:49:37 1994".
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month_name[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // A comma marks the two forms that open with a weekday and a comma; that weekday is skipped
  // unchecked. Without a comma the text is read as asctime.
  const std::size_t comma = text.find(',');
  bool parsed = false;
  if (comma != std::string::npos) {
    const char* rest = text.c_str() + comma + 1;
    parsed = std::sscanf(rest, " %2d %3s %4d %2d:%2d:%2d GMT", &day, month_name, &year, &hour,
                         &minute, &second) == 6 ||
             std::sscanf(rest, " %2d-%3s-%2d %2d:%2d:%2d GMT", &day, month_name, &year, &hour,
                         &minute, &second) == 6;
    // Two-digit years pivot at 70: 94 becomes 1994, 69 becomes 2069.
    if (parsed && year < 100) year += year < 70 ? 2000 : 1900;
  } else {
    char weekday[4] = {};
    parsed = std::sscanf(text.c_str(), "%3s %3s %d %2d:%2d:%2d %4d", weekday, month_name, &day,
                         &hour, &minute, &second, &year) == 7;
  }
  if (!parsed) return std::nullopt;
  const auto month = std::find_if(std::begin(MONTHS), std::end(MONTHS),
                                  [&](const char* m) { return std::string_view(m) == month_name; });
  if (month == std::end(MONTHS)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month - MONTHS + 1)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // A second of 60 passes as a leap second; date.ok() turns down days such as 31 Feb.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // "Sun, 06 Nov 1994 08:49:37 GMT" is day 9075 of the epoch plus 31777 s, so 784111777; with
  // wall_now 784111717 the answer is 60.
  const double at = static_cast<double>(sys_days(date).time_since_epoch().count()) * 86400.0 +
                    hour * 3600.0 + minute * 60.0 + second;
  return std::max(0.0, at - wall_now);
}

void schedule_retry(UploadRetry& retry, const FailedReturn& failure, double now, double first_delay,
                    double max_delay, double jitter, double wall_now) {
  const double first = std::max(1.0, first_delay);
  // A max_delay below the first pause is raised to it, so the cap never undercuts the start.
  const double cap = std::max(first, max_delay);
  ++retry.attempts;
  retry.last_error = failure.error;
  if (failure.refused) {
    retry.delay = cap;
  } else {
    // With first 30 and cap 300 the pauses run 30, 60, 120, 240, 300. After a refusal the delay is
    // already the cap and stays there.
    retry.delay = retry.attempts == 1 ? first : std::min(cap, retry.delay * 2);
  }
  // Jitter shapes this wait but not retry.delay, so the next doubling starts from the plain value:
  // delay 60 with jitter 0.5 waits 45.
  double wait = retry.delay * (0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0));
  if (failure.status == 429 || failure.status == 503) {
    if (std::optional<double> asked = retry_after_seconds(failure.retry_after, wall_now)) {
      // What the header asks is taken without jitter, and 0 makes the next try due at once.
      // retry.delay keeps its doubled value for a later failure without the header.
      wait = std::min(*asked, RETRY_AFTER_MAX_SECONDS);
    }
  }
  retry.next_try = now + wait;
}

}  // namespace tsly
