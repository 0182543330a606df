#include "common/log.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

namespace tsly {

namespace fs = std::filesystem;

namespace {

struct LogState {
  std::mutex mutex;
  std::string program = "tsly-jianying-bridge";
  fs::path file;
  std::uint64_t max_bytes = 0;
};

LogState& state() {
  static LogState s;
  return s;
}

std::string utc_now() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

// Moves the file to "<name>.1" when `extra` more bytes would pass the cap.
void rotate_if_full(const LogState& s, std::uint64_t extra) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(s.file, ec);
  if (ec || size + extra <= s.max_bytes) return;
  fs::path old = s.file;
  old += ".1";
  fs::rename(s.file, old, ec);
  if (ec) fs::remove(s.file, ec);
}

}  // namespace

void log_to_file(const fs::path& file, std::uint64_t max_bytes) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.file = file;
  s.max_bytes = max_bytes;
}

void set_log_program_name(const std::string& name) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.program = name;
}

void log_line(const std::string& message) noexcept {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  try {
    // A windowed program on Windows has no stderr unless its starter gave it one; the failed
    // write only sets the stream's error state.
    std::cerr << s.program << ": " << message << std::endl;
    std::cerr.clear();
    if (s.file.empty()) return;
    const std::string line = utc_now() + " " + message + "\n";
    rotate_if_full(s, line.size());
    std::ofstream out(s.file, std::ios::binary | std::ios::app);
    out << line;
  } catch (const std::exception&) {
    // Out of memory: the line is lost, the program goes on.
  }
}

}  // namespace tsly
