#pragma once
// The programs' log: one line per event, "<local time with its offset> <LEVEL> <event>
// key=value ...", to stderr when the process has one and, once a log file is set, appended to
// that file as well. The file is rotated at a size cap: "<name>" becomes "<name>.1", which
// becomes "<name>.2" and so on, and the oldest beyond the kept number is dropped. Callers pass
// no token, Authorization header, URL query string or body: the log writes what it is given.
// Safe to call from any thread; never throws.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsly {

enum class LogLevel { info, warning, error };

// The fields of one event, in the order they are written.
using LogFields = std::vector<std::pair<std::string, std::string>>;

// From now on lines are also appended to `file` (its folder must exist); when a line would pass
// `max_bytes` the file is rotated, and `kept_files` files at most exist (the current one
// included).
void log_to_file(const std::filesystem::path& file, std::uint64_t max_bytes = 4u << 20,
                 int kept_files = 4);

// Writes one event. A value holding a space, a quote, "=" or a control character is written in
// double quotes with the quote and control characters escaped. A file that cannot be written
// is skipped silently: the log never stops the program.
void log_event(LogLevel level, std::string_view event, const LogFields& fields = {}) noexcept;

// A diagnostic without an event of its own: an "error" event "problem" with the field
// "message".
void log_line(const std::string& message) noexcept;

// One line as log_event writes it, without the time: "<LEVEL> <event> key=value ...".
std::string log_text(LogLevel level, std::string_view event, const LogFields& fields);

// Seconds with at most three decimals and no trailing zeros ("2", "0.25"), for fields.
std::string seconds_text(double seconds);

// MiB per second of `bytes` moved in `seconds`, with two decimals; "0" for no time.
std::string mib_per_second_text(std::uint64_t bytes, double seconds);

}  // namespace tsly
