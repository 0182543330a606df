#pragma once
// The weekly schedule of transfer limits (config key bandwidth_schedule): entries separated by
// ";", each "DAYS HH:MM-HH:MM up=N down=N" with N in KiB/s (0: no limit) and either of up/down
// left out for a direction that keeps its plain limit. DAYS is "daily" or a list of "mon" to
// "sun" and ranges such as "mon-fri" joined by ","; the end may be "24:00"; a range that ends
// before it starts runs past midnight into the next day; the first entry that matches wins.
// Both programs read it: the service to follow it, the settings program to check what IT
// passes. Immutable once parsed; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsly {

// The largest limit in KiB/s a field or an entry may name: its bytes per second still fit in
// 64 signed bits.
inline constexpr std::int64_t MAX_LIMIT_KIB = INT64_MAX / 1024;

class BandwidthSchedule {
 public:
  struct Entry {
    std::string text;            // as written, trimmed, for messages
    std::array<bool, 7> days{};  // by weekday, 0 = Sunday as in std::tm
    int start_minute = 0;        // minutes after midnight, 0 to 1439
    int end_minute = 0;          // 1 to 1440; at or before the start: past midnight
    std::optional<std::int64_t> up_kib;
    std::optional<std::int64_t> down_kib;
  };

  // The empty schedule: no entry, the plain limits always.
  BandwidthSchedule() = default;

  // Reads `text` ("" or only blanks and ";": the empty schedule). Throws InvalidInput with a
  // message that quotes the wrong entry and says what is wrong with it.
  static BandwidthSchedule parse(std::string_view text);

  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // The first entry in force at `minute` (0 to 1439) of the local day `weekday` (0 = Sunday),
  // or nullptr.
  const Entry* entry_at(int weekday, int minute) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace tsly
