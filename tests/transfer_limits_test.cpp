// The weekly schedule's form and reading, the limits it puts in force, and the token bucket.

#include "agent/transfer_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "common/bandwidth_schedule.hpp"
#include "common/errors.hpp"

namespace tsly {
namespace {

// Seconds since the epoch of a local time in the week of Monday 2026-12-14.
double local_moment(int day_of_week_from_monday, int hour, int minute) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14 + day_of_week_from_monday;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return static_cast<double>(std::mktime(&t));
}

constexpr int MON = 0, TUE = 1, FRI = 4, SAT = 5, SUN = 6;

TEST(BandwidthSchedule, EntriesMatchTheirDaysAndHours) {
  const BandwidthSchedule schedule = BandwidthSchedule::parse(
      " mon-fri 09:00-19:00 up=2048 down=8192; sat,sun 10:00-18:00 up=8192;"
      " fri-mon 22:00-06:00 down=0 ; daily 12:00-24:00 up=1;");
  ASSERT_EQ(schedule.entries().size(), 4u);
  struct Case {
    int weekday;  // 0 = Sunday
    int hour, minute;
    int entry;  // -1: none
  } cases[] = {
      {1, 9, 0, 0},   {1, 18, 59, 0}, {5, 12, 0, 0},  {1, 8, 59, -1},  // the first wins at noon
      {1, 19, 0, 3},  {1, 21, 59, 3},                                  // daily until midnight, but
      {1, 23, 59, 2},  // Monday night is fri-mon's, the earlier entry
      {6, 10, 0, 1},  {0, 17, 59, 1}, {6, 9, 59, -1}, {5, 22, 0, 2},
      {6, 5, 59, 2},                  // Friday night into Saturday morning
      {2, 5, 0, 2},   {2, 6, 0, -1},  // Monday night runs into Tuesday
      {4, 23, 0, 3},  {4, 2, 0, -1},  // Wednesday is not in fri-mon
  };
  for (const Case& c : cases) {
    const BandwidthSchedule::Entry* entry = schedule.entry_at(c.weekday, c.hour * 60 + c.minute);
    const int index = entry == nullptr ? -1 : static_cast<int>(entry - schedule.entries().data());
    EXPECT_EQ(index, c.entry) << c.weekday << " " << c.hour << ":" << c.minute;
  }
  EXPECT_EQ(schedule.entries()[1].down_kib, std::nullopt) << "left out: the plain limit";
  EXPECT_EQ(schedule.entries()[2].down_kib, 0) << "0: no limit";
  EXPECT_TRUE(BandwidthSchedule::parse("").empty());
  EXPECT_TRUE(BandwidthSchedule::parse(" ; ").empty());
}

TEST(BandwidthSchedule, AWrongEntryIsQuotedWithWhatIsWrong) {
  struct Case {
    const char* text;
    const char* quoted;
    const char* why;
  } cases[] = {
      {"mon-fri 09:00-19:00 up=1; funday 10:00-11:00 up=1", "funday 10:00-11:00 up=1",
       "\"funday\" is not a day"},
      {"mon 9:00-19:00 up=1", "mon 9:00-19:00 up=1", "is not a time HH:MM"},
      {"mon 09:00-24:01 up=1", "mon 09:00-24:01 up=1", "is not a time of day"},
      {"mon 24:00-10:00 up=1", "mon 24:00-10:00 up=1", "is not a time of day"},
      {"mon 09:00 up=1", "mon 09:00 up=1", "is not a range of hours"},
      {"mon 09:00-09:00 up=1", "mon 09:00-09:00 up=1", "starts where it ends"},
      {"mon 09:00-10:00", "mon 09:00-10:00", "an entry is"},
      {"mon 09:00-10:00 up=-1", "mon 09:00-10:00 up=-1", "needs a whole number"},
      {"mon 09:00-10:00 up=1.5", "mon 09:00-10:00 up=1.5", "needs a whole number"},
      {"mon 09:00-10:00 up=", "mon 09:00-10:00 up=", "needs a whole number"},
      {"mon 09:00-10:00 up=99999999999999999999", "mon 09:00-10:00 up=99999999999999999999",
       "needs a whole number"},
      {"mon 09:00-10:00 left=5", "mon 09:00-10:00 left=5", "is neither up=N nor down=N"},
      {"mon 09:00-10:00 up=1 up=2", "mon 09:00-10:00 up=1 up=2", "given twice"},
  };
  for (const Case& c : cases) {
    try {
      BandwidthSchedule::parse(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const InvalidInput& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(std::string("\"") + c.quoted + "\""), std::string::npos) << message;
      EXPECT_NE(message.find(c.why), std::string::npos) << message;
    }
  }
}

TEST(LimitsAt, ThePlainLimitsHoldOutsideTheEntriesAndTheNextChangeIsNamed) {
  const BandwidthSchedule schedule =
      BandwidthSchedule::parse("mon-fri 09:00-19:00 up=2048 down=8192; sat,sun 10:00-18:00 up=0");
  struct Case {
    double when;
    std::uint64_t up, down;
    bool from_schedule;
    std::optional<double> next;
  } cases[] = {
      {local_moment(MON, 8, 0), 100 * 1024, 0, false, local_moment(MON, 9, 0)},
      {local_moment(MON, 9, 0), 2048 * 1024, 8192 * 1024, true, local_moment(MON, 19, 0)},
      {local_moment(FRI, 19, 30), 100 * 1024, 0, false, local_moment(SAT, 10, 0)},
      {local_moment(SAT, 12, 0), 0, 0, true, local_moment(SAT, 18, 0)},
      {local_moment(SUN, 18, 0), 100 * 1024, 0, false, local_moment(MON, 9, 0) + 7 * 86400},
  };
  for (const Case& c : cases) {
    const LimitsInForce limits = limits_at(c.when, 100, 0, schedule);
    EXPECT_EQ(limits.upload_bytes_per_second, c.up) << c.when;
    EXPECT_EQ(limits.download_bytes_per_second, c.down) << c.when;
    EXPECT_EQ(limits.from_schedule, c.from_schedule) << c.when;
    EXPECT_EQ(limits.next_change, c.next) << c.when;
  }
  // Without a schedule nothing ever changes by itself.
  EXPECT_EQ(limits_at(local_moment(TUE, 9, 0), 5, 6, {}).next_change, std::nullopt);
}

using Clock = TokenBucket::Clock;

TEST(TokenBucket, StartsEmptyAndKeepsTheRateOverTime) {
  TokenBucket bucket;
  const Clock::time_point start{};
  constexpr std::uint64_t RATE = 1048576;
  bucket.set_rate(RATE, start);
  Clock::duration wait{};
  EXPECT_EQ(bucket.take(65536, false, start, wait), 0u) << "nothing gathered at the start";
  EXPECT_GT(wait, Clock::duration::zero());

  // A sender that always wants a block of 1 MiB and goes as soon as the bucket lets it: over
  // ten seconds it sends ten seconds of the rate, give or take one grant.
  Clock::time_point now = start;
  std::uint64_t sent = 0;
  while (now - start < std::chrono::seconds(10)) {
    if (std::size_t granted = bucket.take(1048576, false, now, wait)) {
      sent += granted;
      EXPECT_LE(granted, 104858u + 1) << "never more than 100 ms of the rate at once";
    } else {
      now += wait;
    }
  }
  EXPECT_NEAR(static_cast<double>(sent), 10.0 * RATE, 0.03 * RATE);
}

TEST(TokenBucket, AnIdleBucketGathersAtMostItsBurstAndReceivedBytesRunIntoDebt) {
  TokenBucket bucket;
  const Clock::time_point start{};
  Clock::duration wait{};
  bucket.set_rate(10 * 1048576, start);
  // An hour idle gathers 100 ms of the rate, no more.
  const Clock::time_point later = start + std::chrono::hours(1);
  EXPECT_EQ(bucket.take(1 << 30, false, later, wait), 1048576u);
  // A slow rate still lets 64 KiB go at once.
  bucket.set_rate(1024, later);
  EXPECT_EQ(bucket.take(1 << 20, false, later + std::chrono::hours(1), wait), 65536u);

  // Bytes received are taken whole; the next ones wait until the debt is paid.
  TokenBucket received;
  received.set_rate(1048576, start);
  EXPECT_EQ(received.take(4 * 1048576, true, start, wait), 4u * 1048576);
  EXPECT_EQ(received.take(1, true, start + std::chrono::seconds(3), wait), 0u);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 1.0, 0.001);
  EXPECT_EQ(received.take(1, true, start + std::chrono::seconds(4), wait), 1u);

  // No limit: everything at once.
  TokenBucket open;
  EXPECT_EQ(open.take(1 << 30, false, start, wait), 1u << 30);
}

TEST(TransferLimits, AHeldUploadThrowsAndAReleasedOneGoes) {
  double now = 1000;
  TransferLimits limits([&] { return now; });
  EXPECT_EQ(limits.take_upload(4096), 4096u);
  limits.hold_uploads(1060);
  EXPECT_TRUE(limits.uploads_held());
  EXPECT_THROW(limits.take_upload(4096), ReturnsPaused);
  now = 1060;  // the hold has run out
  EXPECT_FALSE(limits.uploads_held());
  EXPECT_EQ(limits.take_upload(4096), 4096u);
  limits.hold_uploads(std::nullopt);
  now = 1e9;
  EXPECT_THROW(limits.take_upload(1), ReturnsPaused) << "until released";
  limits.release_uploads();
  EXPECT_EQ(limits.take_upload(1), 1u);
}

}  // namespace
}  // namespace tsly
