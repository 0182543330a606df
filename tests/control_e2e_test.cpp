// End-to-end tests of the control of returns and of the transfer limits on the real service:
// the control token and who may use it, a pause that holds returns back (one under way included)
// and survives a restart, and a download under its limit.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "tests/support/bridge_e2e.hpp"
#include "tests/support/file_access.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ControlE2E : public BridgeE2ETest {
 protected:
  fs::path token_file() const { return bridge.config_path.parent_path() / "control-token"; }
  std::string token() const { return trim_ascii(read_text(token_file()), "\r\n"); }
  std::string own_origin() const {
    return "Origin: http://127.0.0.1:" + std::to_string(bridge.port);
  }

  RawAnswer control(const std::string& route, const std::string& body,
                    std::vector<std::string> headers) {
    return post(bridge.port, route, body, headers);
  }
  RawAnswer pause(const Json& body = Json::object()) {
    return control("/v1/pause", body.dump(), {"X-Bridge-Control: " + token(), own_origin()});
  }
  RawAnswer resume() { return control("/v1/resume", "{}", {"X-Bridge-Control: " + token()}); }
  Json status() { return Json::parse(request(bridge.port, "GET", "/v1/status").body); }
  std::string log_text() { return read_text(workspace / "logs/tsly-jianying-bridge.log"); }
};

TEST_F(ControlE2E, OnlyTheUsersOwnProgramsWithThisStartsTokenCanPauseAndResume) {
  start();
  const std::string first = token();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string port = std::to_string(bridge.port);
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    const char* error;
  } refused[] = {
      {"no token", {}, "control_forbidden"},
      {"a guessed token", {"X-Bridge-Control: " + std::string(64, 'a')}, "control_forbidden"},
      {"the token cut short", {"X-Bridge-Control: " + first.substr(0, 63)}, "control_forbidden"},
      {"the platform's page", {"X-Bridge-Control: " + first, ALLOWED}, "control_forbidden"},
      {"a foreign page",
       {"X-Bridge-Control: " + first, "Origin: http://evil.example"},
       "control_forbidden"},
      {"another port on this machine",
       {"X-Bridge-Control: " + first, "Origin: http://127.0.0.1:1"},
       "control_forbidden"},
      {"a rebinding page",
       {"X-Bridge-Control: " + first, "Host: evil.example:" + port,
        "Origin: http://evil.example:" + port},
       "host_forbidden"},
  };
  for (const Case& c : refused) {
    for (const char* route : {"/v1/pause", "/v1/resume"}) {
      RawAnswer answer = control(route, "{}", c.headers);
      EXPECT_EQ(answer.status, 403) << c.what << " " << route << "\n" << answer.raw;
      EXPECT_EQ(Json::parse(answer.body)["error"], c.error) << c.what;
    }
    EXPECT_TRUE(status()["paused"].is_null()) << c.what << " changed nothing";
  }

  // The service's own page, or a program that sends no Origin.
  const double before = std::floor(epoch_now());
  RawAnswer paused = pause({{"minutes", 60}});
  ASSERT_EQ(paused.status, 204) << paused.raw;
  EXPECT_EQ(paused.body, "");
  Json state = status()["paused"];
  EXPECT_GE(state["since"].get<double>(), before);
  EXPECT_NEAR(state["until"].get<double>() - state["since"].get<double>(), 3600, 1);
  ASSERT_EQ(resume().status, 204);
  EXPECT_TRUE(status()["paused"].is_null());
  EXPECT_EQ(
      control("/v1/pause", "{}", {"X-Bridge-Control: " + first, "Origin: http://localhost:" + port})
          .status,
      204);
  EXPECT_TRUE(status()["paused"]["until"].is_null()) << "{} pauses until resumed";

  // Until 08:00 of the next local day.
  ASSERT_EQ(pause({{"until", "tomorrow"}}).status, 204);
  std::time_t now = std::time(nullptr);
  std::tm eight = *std::localtime(&now);
  eight.tm_mday += 1;
  eight.tm_hour = 8;
  eight.tm_min = eight.tm_sec = 0;
  eight.tm_isdst = -1;
  EXPECT_EQ(status()["paused"]["until"].get<double>(), static_cast<double>(std::mktime(&eight)));

  for (const char* body :
       {R"({"minutes": 0})", R"({"minutes": 1.5})", R"({"minutes": "60"})",
        R"({"until": "monday"})", R"({"minutes": 5, "until": "tomorrow"})", "[]", "not json"}) {
    RawAnswer answer = control("/v1/pause", body, {"X-Bridge-Control: " + first});
    EXPECT_EQ(answer.status, 400) << body << "\n" << answer.raw;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("INFO returns_paused until="), std::string::npos) << log;
  EXPECT_NE(log.find("INFO returns_resumed by=request"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN control_refused"), std::string::npos) << log;

  // A new start writes a new token; the old one is worth nothing.
  bridge.process->stop();
  start();
  EXPECT_NE(token(), first);
  EXPECT_EQ(control("/v1/resume", "{}", {"X-Bridge-Control: " + first}).status, 403);
  // Another local user cannot read the token. (The Windows service under Wine leaves that to
  // the profile folder's access list, which a POSIX mode here cannot show.)
  if (bridge_under_wine()) GTEST_SKIP() << "the token file's access is Windows' under Wine";
  EXPECT_OWNER_ONLY_OR_SKIP(token_file());
}

TEST_F(ControlE2E, APauseStopsTheUploadUnderWayWhichGoesWholeAfterTheResume) {
  start();
  ASSERT_EQ(create(handoff_payload("h-p", "/gen/10/s.mp4")).status, 201);
  // The platform reads slowly, so the upload is still under way when the pause comes.
  platform->control("pace", {{"upload", 1000000}});
  constexpr std::size_t EXPORT = 8 * 1048576;
  const fs::path file = workspace / "exports/h-p__export.mp4";
  const fs::path staged = sandbox / "staged.mp4";
  write_text(staged, bytes_of(EXPORT, 7));
  fs::rename(staged, file);
  ASSERT_TRUE(wait_until(
      [&] {
        const Json uploads = status()["uploads"];
        return !uploads.empty() && uploads[0]["bytesDone"].get<std::uint64_t>() > 1048576;
      },
      30))
      << status().dump(2);

  ASSERT_EQ(pause().status, 204);
  auto paused_wait = [&] {
    const Json now = status();
    return now["uploads"].empty() && now["waiting"].size() == 1 &&
           now["waiting"][0]["reason"] == "paused";
  };
  ASSERT_TRUE(wait_until(paused_wait, 10)) << status().dump(2);
  const Json waiting = status()["waiting"][0];
  EXPECT_FALSE(waiting.contains("attempts")) << "a paused upload is no failed attempt";
  EXPECT_TRUE(platform->uploads().empty());

  // Paused across a restart: still nothing goes.
  bridge.process->stop();
  start();
  EXPECT_FALSE(status()["paused"].is_null());
  ASSERT_TRUE(wait_until(paused_wait, 10)) << status().dump(2);

  platform->control("pace", Json::object());
  ASSERT_EQ(resume().status, 204);
  ASSERT_TRUE(wait_until([&] { return !status()["returned"].empty(); }, 30)) << status().dump(2);
  const Json uploads = platform->uploads();
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump(2);
  EXPECT_EQ(uploads[0]["size"], EXPORT);
  EXPECT_EQ(uploads[0]["sha256"], sha256_file(file));
  EXPECT_EQ(log_text().find("upload_failed"), std::string::npos) << log_text();
}

TEST_F(ControlE2E, APauseThatRanOutIsOverAtTheNextStart) {
  // A pause kept from an earlier run whose end has passed.
  write_text(sandbox / "config.json", "{}");
  write_text(sandbox / "pause.json", R"({"since": 1000, "until": 2000})");
  start();
  ASSERT_EQ(bridge.config_path.parent_path(), sandbox.path());
  EXPECT_TRUE(status()["paused"].is_null());
  EXPECT_FALSE(fs::exists(sandbox / "pause.json"));
  EXPECT_NE(bridge.process->stderr_text().find("INFO returns_resumed by=expiry"),
            std::string::npos);
}

TEST_F(ControlE2E, DownloadsRunWhilePausedUnderTheDownloadLimit) {
  start({{"download_limit_kib", 512}});
  const Json limits = status()["limits"];
  EXPECT_EQ(limits["downloadBytesPerSecond"], 512 * 1024);
  EXPECT_EQ(limits["uploadBytesPerSecond"], 0);
  EXPECT_EQ(limits["source"], "setting");
  ASSERT_EQ(pause().status, 204);
  // 1.5 MiB at 512 KiB/s from an empty bucket cannot take less than about three seconds
  // (a lower bound only: how much longer it takes is the benchmark's business).
  const auto started = std::chrono::steady_clock::now();
  RawAnswer created = create(handoff_payload("h-d", "/gen/1572864/s.mp4"));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_GE(seconds, 2.5);
  EXPECT_EQ(fs::file_size(workspace / "handoffs/h-d/source/s.mp4"), 1572864u);
}

}  // namespace
}  // namespace tsly::test
