// The retry schedule of failed returns, against the stand-in platform: the service's own upload
// callback, a watcher driven scan by scan with a clock the test moves, and the platform failing
// on purpose (500s, a 429 with Retry-After, a 413, nobody listening).

#include "agent/return_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "agent/watcher.hpp"
#include "common/files.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/handoff_record.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

class ReturnRetryTest : public ::testing::Test {
 protected:
  void TearDown() override { service.reset(); }

  // A service with a stability period of 1 s and the default cap, returning to `base_url`,
  // with one handoff and its export in place; the export's first try is due at once.
  void start(const std::string& base_url, const std::string& handoff_token = "hand-tok") {
    BridgeConfig config;
    config.workspace_dir = (sandbox / "ws").string();
    config.platform_base_url = base_url;
    config.export_stable_seconds = 1.0;
    service = std::make_unique<BridgeService>(config, RETURN_TO_PLATFORM, [this] { return now; });
    service->watcher().use_polling();
    service->watcher().report_to(service->status_board());
    HandoffManifest record = test::minimal_record();
    record.handoff_token = handoff_token;
    const fs::path manifest = service->layout().manifest_path(record);
    fs::create_directories(manifest.parent_path());
    record.write_file(manifest);
    file = service->layout().export_dir(record) / "h1__cut.mp4";
    test::write_text(file, test::bytes_of(4000, 3));
    EXPECT_EQ(scan(), Paths{});  // observed
    now += 1.0;
  }

  Paths scan() { return service->watcher().scan_exports(&failures); }
  const UploadRetry& retry() const {
    return service->watcher().exports().at(path_text(file)).retry;
  }
  std::size_t uploads() const { return platform.uploads().size(); }
  // The status answer's waiting entry of the export.
  Json waiting_entry() const {
    const Json all = service->status_board().to_json();
    for (const Json& entry : all["waiting"]) {
      if (entry["file"] == path_text(file)) return entry;
    }
    return Json();
  }

  test::Sandbox sandbox;
  test::ScopedConfigHome config_home{sandbox / "xdg"};
  test::Platform platform{sandbox};
  std::unique_ptr<BridgeService> service;
  double now = 1000.0;
  fs::path file;
  std::vector<ScanFailure> failures;
};

TEST_F(ReturnRetryTest, APlatformFailingForAMinuteGetsAtMostSevenAttemptsThenTheExportGoesBack) {
  start(platform.base_url());
  platform.control("reply", {{"status", 500}});
  const double first = now;
  // A scan every 50 ms of the minute after the first try, as a busy watcher would run them.
  for (; now < first + 60.0; now += 0.05) EXPECT_EQ(scan(), Paths{});
  EXPECT_GE(uploads(), 5u);
  EXPECT_LE(uploads(), 7u);
  const Json entry = waiting_entry();
  EXPECT_EQ(entry["reason"], "upload_failed");
  EXPECT_EQ(entry["attempts"], uploads());
  EXPECT_EQ(entry["lastError"], "HTTP 500");
  EXPECT_EQ(entry["nextTryAt"].get<double>(), retry().next_try);

  // The platform takes uploads again: nothing goes before the next try, the export goes then.
  platform.control("reset");
  const std::size_t before = uploads();
  now = retry().next_try - 0.01;
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(uploads(), before);
  now = retry().next_try;
  EXPECT_EQ(scan(), Paths{file});
  EXPECT_EQ(uploads(), before + 1);
  EXPECT_EQ(retry().attempts, 0) << "a return resets the schedule";
  EXPECT_EQ(service->status_board().to_json()["waiting"], Json::array());
}

TEST_F(ReturnRetryTest, RetryAfterAndRefusalsSetTheNextTry) {
  // Retry-After as an HTTP date five seconds ahead of the wall clock.
  auto in_five_seconds = [] {
    const std::time_t at = std::time(nullptr) + 5;
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&at));
    return std::string(date);
  };
  struct Case {
    const char* what;
    Json reply;
    double quiet_for;  // seconds without a second attempt
    std::string last_error;
  } cases[] = {
      {"429 with Retry-After: 5",
       {{"status", 429}, {"headers", {{"Retry-After", "5"}}}},
       4.99,
       "HTTP 429"},
      {"503 with a Retry-After date",
       {{"status", 503}, {"headers", {{"Retry-After", "date"}}}},
       3.0,
       "HTTP 503"},
      {"413", {{"status", 413}}, 60.0, "HTTP 413 (the platform refused the upload)"},
      {"403", {{"status", 403}}, 60.0, "HTTP 403 (the platform refused the upload)"},
      {"408", {{"status", 408}}, 0.49, "HTTP 408"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.control("clear");
    start(platform.base_url());
    Json reply = c.reply;
    if (reply.contains("headers") && reply["headers"]["Retry-After"] == "date") {
      reply["headers"]["Retry-After"] = in_five_seconds();
    }
    platform.control("reply", reply);
    const double first = now;
    for (; now < first + c.quiet_for; now += 0.05) EXPECT_EQ(scan(), Paths{});
    EXPECT_EQ(uploads(), 1u);
    EXPECT_EQ(waiting_entry()["lastError"], c.last_error);
    EXPECT_GE(retry().next_try, first + c.quiet_for);
    if (c.reply["status"] == 429) {
      EXPECT_DOUBLE_EQ(retry().next_try, first + 5.0);
    }
    platform.control("reset");
    now = retry().next_try;
    EXPECT_EQ(scan(), Paths{file});
    service.reset();
    fs::remove_all(sandbox / "ws");
  }
}

TEST_F(ReturnRetryTest, FailuresBeforeAnyByteIsSentFollowTheSameScheduleAndNewContentStartsOver) {
  // A port nobody listens on.
  const std::uint16_t closed = test::free_port();
  start("http://127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(retry().attempts, 1);
  EXPECT_EQ(retry().last_error, "connection refused");
  EXPECT_GE(retry().next_try, now + 0.5);
  EXPECT_LE(retry().next_try, now + 1.0);
  now = retry().next_try;
  scan();
  EXPECT_EQ(retry().attempts, 2);
  EXPECT_GE(retry().next_try, now + 1.0);
  EXPECT_LE(retry().next_try, now + 2.0);

  // New content: observed anew, tried after one stability period with a fresh schedule.
  test::write_text(file, test::bytes_of(5000, 4));
  scan();
  EXPECT_EQ(retry().attempts, 0);
  now += 1.0;
  scan();
  EXPECT_EQ(retry().attempts, 1);
}

TEST_F(ReturnRetryTest, ANewCutAfterAFailedReturnIsShownAsWhatItIsAndStartsANewSchedule) {
  platform.control("reply", {{"status", 500}});
  start(platform.base_url());
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(waiting_entry()["reason"], "upload_failed");
  EXPECT_EQ(waiting_entry()["attempts"], 1);

  // The editor writes a new cut over the failed one, long after its next try was due.
  now = retry().next_try + 10.0;
  test::write_text(file, test::bytes_of(6000, 5));
  EXPECT_EQ(scan(), Paths{});
  const Json writing = waiting_entry();
  EXPECT_EQ(writing["reason"], "unstable");
  for (const char* key : {"attempts", "lastError", "nextTryAt"}) {
    EXPECT_FALSE(writing.contains(key)) << key << " of the old cut in " << writing.dump();
  }

  // Once stable it is tried, and its first failure is attempt 1 of a new schedule.
  now += 1.0;
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(waiting_entry()["reason"], "upload_failed");
  EXPECT_EQ(waiting_entry()["attempts"], 1);
  EXPECT_GT(waiting_entry()["nextTryAt"].get<double>(), now);
}

TEST_F(ReturnRetryTest, AHandoffWithoutTokenWaitsForItsOwnReasonWithOneLogLineAndNoUpload) {
  testing::internal::CaptureStderr();
  start(platform.base_url(), "");
  for (int i = 0; i < 3; ++i, now += 5.0) EXPECT_EQ(scan(), Paths{});
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(uploads(), 0u);
  const Json entry = waiting_entry();
  EXPECT_EQ(entry["reason"], "no_handoff_token");
  EXPECT_FALSE(entry.contains("attempts")) << entry.dump();
  EXPECT_EQ(retry().attempts, 0) << "not a failed attempt";
  const std::string line =
      "WARN export_not_returnable handoff=h1 file=h1__cut.mp4 "
      "reason=no_handoff_token";
  const std::size_t at = told.find(line);
  EXPECT_NE(at, std::string::npos) << told;
  EXPECT_EQ(told.find(line, at + 1), std::string::npos) << "logged more than once: " << told;
}

TEST(ReturnRetryRules, RetryAfterValues) {
  // Sun, 06 Nov 1994 08:49:37 GMT is 784111777; the wall clock stands 30 s before it.
  const double wall_now = 784111777.0 - 30.0;
  const std::optional<double> none;
  struct Case {
    const char* value;
    std::optional<double> seconds;
  } cases[] = {
      {"120", 120.0},
      {" 7\t", 7.0},
      {"0", 0.0},
      {"12345678901", 1e9},                      // more than any pause: capped by the schedule
      {"Sun, 06 Nov 1994 08:49:37 GMT", 30.0},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 30.0},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", 30.0},        // asctime
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0.0},    // a time past
      {"", none},
      {"soon", none},
      {"-5", none},
      {"1.5", none},
      {"Sun, 06 Foo 1994 08:49:37 GMT", none},
      {"Sun, 31 Feb 1994 08:49:37 GMT", none},
      {"Sun, 06 Nov 1994 24:00:00 GMT", none},
      {"Sun, 06 Nov 1994 08:61:00 GMT", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<double> got = retry_after_seconds(c.value, wall_now);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
}

TEST(ReturnRetryRules, ScheduleOfFailures) {
  const double now = 1000.0, first = 2.0, cap = 10.0;
  struct Case {
    const char* what;
    std::vector<FailedReturn> failures;  // in order; the last one sets the next try
    double wait;                         // from `now`, with the jitter at its top
  } cases[] = {
      {"first failure", {{"HTTP 500", 500}}, 2.0},
      {"doubles", {{"HTTP 500", 500}, {"HTTP 502", 502}, {"HTTP 500", 500}}, 8.0},
      {"up to the cap", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}, 10.0},
      {"a refusal waits the cap at once", {{"HTTP 413", 413, "", true}}, 10.0},
      {"429 waits what Retry-After asks", {{"HTTP 429", 429, "30"}}, 30.0},
      {"503 with a date", {{"HTTP 503", 503, "Thu, 01 Jan 1970 00:16:50 GMT"}}, 10.0},
      {"Retry-After at most an hour", {{"HTTP 429", 429, "99999"}}, RETRY_AFTER_MAX_SECONDS},
      {"Retry-After only with 429 and 503", {{"HTTP 500", 500, "30"}}, 2.0},
      {"a bad Retry-After keeps the schedule", {{"HTTP 429", 429, "later"}}, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UploadRetry retry;
    for (const FailedReturn& failure : c.failures) {
      schedule_retry(retry, failure, now, first, cap, 1.0, 1000.0);
    }
    EXPECT_EQ(retry.attempts, static_cast<int>(c.failures.size()));
    EXPECT_EQ(retry.last_error, c.failures.back().error);
    EXPECT_DOUBLE_EQ(retry.next_try, now + c.wait);
  }
  // The jitter places the pause between half and all of it.
  UploadRetry low;
  schedule_retry(low, {"HTTP 500", 500}, now, first, cap, 0.0, 1000.0);
  EXPECT_DOUBLE_EQ(low.next_try, now + 1.0);
}

}  // namespace
}  // namespace tsly
