#include "common/log.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

namespace tsly {

namespace fs = std::filesystem;

namespace {

struct LogState {
  std::mutex mutex;
  fs::path file;
  std::uint64_t max_bytes = 0;
  int kept_files = 1;
};

LogState& state() {
  static LogState s;
  return s;
}

// Days since 1970-01-01 of a calendar date held in a std::tm.
long long days_of(const std::tm& t) {
  using namespace std::chrono;
  const year_month_day date{year(t.tm_year + 1900), month(static_cast<unsigned>(t.tm_mon + 1)),
                            day(static_cast<unsigned>(t.tm_mday))};
  return sys_days(date).time_since_epoch().count();
}

// "2026-12-17T23:14:38.123+01:00". Called under the log's mutex, which also keeps the C
// library's shared std::tm of localtime and gmtime to one thread.
std::string local_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{}, utc{};
  if (const std::tm* l = std::localtime(&seconds)) local = *l;
  if (const std::tm* u = std::gmtime(&seconds)) utc = *u;
  const long long offset = (days_of(local) - days_of(utc)) * 86400 +
                           (local.tm_hour - utc.tm_hour) * 3600LL +
                           (local.tm_min - utc.tm_min) * 60LL;
  const long long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02lld:%02lld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis < 0 ? 0 : millis), offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

const char* level_word(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO";
}

void append_value(std::string& out, std::string_view value) {
  bool quote = value.empty();
  for (unsigned char c : value) {
    if (c <= 0x20 || c == '"' || c == '=' || c == 0x7F) quote = true;
  }
  if (!quote) {
    out += value;
    return;
  }
  out += '"';
  for (unsigned char c : value) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Shifts "<name>" to "<name>.1" and each older one up, when `extra` more bytes would pass the
// cap; the one beyond the kept number goes.
void rotate_if_full(const LogState& s, std::uint64_t extra) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(s.file, ec);
  if (ec || size + extra <= s.max_bytes) return;
  auto numbered = [&s](int n) {
    fs::path p = s.file;
    p += "." + std::to_string(n);
    return p;
  };
  const int oldest = s.kept_files - 1;
  if (oldest < 1) {
    fs::remove(s.file, ec);
    return;
  }
  fs::remove(numbered(oldest), ec);
  for (int n = oldest - 1; n >= 1; --n) fs::rename(numbered(n), numbered(n + 1), ec);
  fs::rename(s.file, numbered(1), ec);
  if (ec) fs::remove(s.file, ec);
}

}  // namespace

void log_to_file(const fs::path& file, std::uint64_t max_bytes, int kept_files) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.file = file;
  s.max_bytes = max_bytes;
  s.kept_files = kept_files;
}

std::string log_text(LogLevel level, std::string_view event, const LogFields& fields) {
  std::string line = level_word(level);
  line += ' ';
  line += event;
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    append_value(line, value);
  }
  return line;
}

void log_event(LogLevel level, std::string_view event, const LogFields& fields) noexcept {
  LogState& s = state();
  try {
    const std::string text = log_text(level, event, fields);
    std::lock_guard lock(s.mutex);
    const std::string line = local_now() + " " + text + "\n";
    // A windowed program on Windows has no stderr unless its starter gave it one; the failed
    // write only sets the stream's error state.
    std::cerr << line << std::flush;
    std::cerr.clear();
    if (s.file.empty()) return;
    rotate_if_full(s, line.size());
    std::ofstream out(s.file, std::ios::binary | std::ios::app);
    out << line;
  } catch (const std::exception&) {
    // Out of memory: the line is lost, the program goes on.
  }
}

void log_line(const std::string& message) noexcept {
  try {
    log_event(LogLevel::error, "problem", {{"message", message}});
  } catch (const std::exception&) {
    // Out of memory: the line is lost, the program goes on.
  }
}

std::string seconds_text(double seconds) {
  if (!std::isfinite(seconds)) return "0";
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  std::string out = text;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out == "-0" ? "0" : out;
}

std::string mib_per_second_text(std::uint64_t bytes, double seconds) {
  if (!(seconds > 0)) return "0";
  char text[40];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1048576.0 / seconds);
  return text;
}

}  // namespace tsly
