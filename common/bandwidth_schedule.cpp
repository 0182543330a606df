/*
 * Turns the schedule text into entries and finds the one in force at a given weekday and minute.
 * parse cuts the text at ";" and gives each piece that is not blank to entry_of, which splits it
 * into words and has days_of, minute_of and limit_of read them. Those helpers throw WrongEntry
 * with the bare reason; parse catches it and throws InvalidInput with the entry quoted around it.
 * One wrong entry thus fails the whole parse, and no partial schedule is returned. entry_at tries
 * the entries in the order they were written.
 */
#include "common/bandwidth_schedule.hpp"

#include <charconv>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace tsly {

namespace {

// The position is the weekday number that indexes Entry::days, so Sunday has to stay first.
constexpr std::string_view DAY_NAMES[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The words of `text` split at runs of blanks.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

struct WrongEntry {
  std::string why;
};

int weekday_of(std::string_view name) {
  for (int day = 0; day < 7; ++day) {
    if (DAY_NAMES[day] == name) return day;
  }
  // An empty name matches no day either, so "mon," and "mon-" are refused here.
  throw WrongEntry{"\"" + std::string(name) +
                   "\" is not a day (mon, tue, wed, thu, fri, sat, sun)"};
}

std::array<bool, 7> days_of(std::string_view text) {
  std::array<bool, 7> days{};
  // This string must outlive the loop below: rest and item are views into it.
  const std::string lower = ascii_lower(text);
  if (lower == "daily") {
    days.fill(true);
    return days;
  }
  std::string_view rest = lower;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      days[weekday_of(item)] = true;
    } else {
      // A range may wrap past Sunday ("fri-mon").
      const int first = weekday_of(item.substr(0, dash));
      const int last = weekday_of(item.substr(dash + 1));
      // The end is tested after the day is marked, so "mon-mon" marks one day, and "fri-mon" marks
      // 5, 6, 0 and 1.
      for (int day = first;; day = (day + 1) % 7) {
        days[day] = true;
        if (day == last) break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return days;
}

// "HH:MM" as minutes after midnight; "24:00" only where `end`.
int minute_of(std::string_view text, bool end) {
  auto two_digits = [&](std::string_view part) {
    if (part.size() != 2 || part[0] < '0' || part[0] > '9' || part[1] < '0' || part[1] > '9') {
      throw WrongEntry{"\"" + std::string(text) + "\" is not a time HH:MM"};
    }
    return (part[0] - '0') * 10 + (part[1] - '0');
  };
  if (text.size() != 5 || text[2] != ':') {
    throw WrongEntry{"\"" + std::string(text) + "\" is not a time HH:MM"};
  }
  const int hours = two_digits(text.substr(0, 2));
  const int minutes = two_digits(text.substr(3, 2));
  // 1440 is one past the last minute; as entry_at excludes the end, 23:59 is still covered.
  if (end && hours == 24 && minutes == 0) return 1440;
  if (hours > 23 || minutes > 59) {
    throw WrongEntry{"\"" + std::string(text) + "\" is not a time of day" +
                     (end ? " (00:00 to 24:00)" : " (00:00 to 23:59)")};
  }
  return hours * 60 + minutes;
}

std::int64_t limit_of(std::string_view word, std::string_view value) {
  std::int64_t kib = -1;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kib);
  // The sign test is needed for "-0", which from_chars would read as 0. Comparing end with the end
  // of the word refuses trailing text such as "10k", and a number too large for 64 bits comes back
  // as an error.
  if (value.empty() || value[0] == '+' || value[0] == '-' || error != std::errc() ||
      end != value.data() + value.size() || kib > MAX_LIMIT_KIB) {
    throw WrongEntry{"\"" + std::string(word) +
                     "\" needs a whole number of KiB/s from 0 (no limit) on"};
  }
  return kib;
}

BandwidthSchedule::Entry entry_of(std::string_view text) {
  const std::vector<std::string_view> words = words_of(text);
  if (words.size() < 3) {
    throw WrongEntry{"an entry is \"DAYS HH:MM-HH:MM up=N down=N\""};
  }
  BandwidthSchedule::Entry entry;
  entry.text = std::string(text);
  entry.days = days_of(words[0]);
  const std::size_t dash = words[1].find('-');
  if (dash == std::string_view::npos) {
    throw WrongEntry{"\"" + std::string(words[1]) + "\" is not a range of hours HH:MM-HH:MM"};
  }
  entry.start_minute = minute_of(words[1].substr(0, dash), false);
  entry.end_minute = minute_of(words[1].substr(dash + 1), true);
  if (entry.start_minute == entry.end_minute % 1440) {
    throw WrongEntry{"\"" + std::string(words[1]) + "\" starts where it ends"};
  }
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const std::size_t equals = word.find('=');
    const std::string name = ascii_lower(word.substr(0, equals));
    std::optional<std::int64_t>* slot = name == "up"     ? &entry.up_kib
                                        : name == "down" ? &entry.down_kib
                                                         : nullptr;
    // Without "=", name is the whole word, so a bare "up" would find its slot; the npos test stops
    // it before equals + 1 wraps to 0.
    if (equals == std::string_view::npos || slot == nullptr) {
      throw WrongEntry{"\"" + std::string(word) + "\" is neither up=N nor down=N"};
    }
    // The optional tells a given 0 from no value, so "up=0 up=5" is refused too.
    if (*slot) throw WrongEntry{"\"" + name + "\" is given twice"};
    *slot = limit_of(word, word.substr(equals + 1));
  }
  return entry;
}

}  // namespace

BandwidthSchedule BandwidthSchedule::parse(std::string_view text) {
  BandwidthSchedule schedule;
  std::string_view rest = text;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    // Line ends are trimmed here because words_of splits at blanks and tabs only; entries may
    // therefore stand on separate lines after a ";".
    const std::string entry_text = trim_ascii(rest.substr(0, semicolon), " \t\r\n");
    if (!entry_text.empty()) {
      try {
        schedule.entries_.push_back(entry_of(entry_text));
      } catch (const WrongEntry& wrong) {
        throw InvalidInput("bandwidth_schedule: the entry \"" + entry_text +
                           "\" is wrong: " + wrong.why);
      }
    }
    // Must come before the cut below: npos + 1 is 0, which would read the same text again forever.
    if (semicolon == std::string_view::npos) break;
    rest = rest.substr(semicolon + 1);
  }
  return schedule;
}

const BandwidthSchedule::Entry* BandwidthSchedule::entry_at(int weekday, int minute) const {
  for (const Entry& entry : entries_) {
    // Both forms include the start and exclude the end. For "fri 22:00-06:00" (1320 to 360),
    // Saturday 05:00 is minute 300: (6 + 6) % 7 is 5, Friday, and 300 < 360, so the entry applies;
    // at 06:00 it no longer does.
    if (entry.start_minute < entry.end_minute) {
      if (entry.days[weekday] && minute >= entry.start_minute && minute < entry.end_minute) {
        return &entry;
      }
    } else if ((entry.days[weekday] && minute >= entry.start_minute) ||
               (entry.days[(weekday + 6) % 7] && minute < entry.end_minute)) {
      return &entry;  // past midnight: the evening of its day, the morning of the next
    }
  }
  return nullptr;
}

}  // namespace tsly
