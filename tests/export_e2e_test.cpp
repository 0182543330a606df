// The return of exports through the real service: handoffs created over HTTP, exports written
// into their folders as the editor would, uploads received by the stand-in platform, manifests
// updated, and failures of the platform or of manifests that lose nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/sha256.hpp"
#include "tests/support/bridge_e2e.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;

Json payload(const std::string& id, const Json& extra = Json::object()) {
  return handoff_payload(id, "/gen/2048/source.mp4", extra);
}

class ExportE2E : public BridgeE2ETest {
 protected:
  // Creates a handoff over HTTP that must be taken; the creation answer.
  Json create_ok(const Json& body) {
    RawAnswer answer = create(body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return Json::parse(answer.body);
  }

  static Json manifest(const fs::path& path) { return Json::parse(read_text(path)); }

  bool returned(const fs::path& manifest_path, const std::string& name, const std::string& sha) {
    try {
      Json m = manifest(manifest_path);
      return m["status"] == "returned" && m["returned_exports"].value(name, "") == sha;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool healthy() { return request(bridge.port, "GET", "/health").status == 200; }
};

TEST_F(ExportE2E, AnExportInAReadableHandoffFolderIsReturned) {
  start();
  Json answer = create_ok(payload("h-001", {{"projectName", "Spring Film"},
                                            {"taskNo", "T-12"},
                                            {"episodeCode", "EP01"},
                                            {"sceneCode", "SC03"}}));
  const fs::path export_dir = path_from_text(answer["exportDir"]);
  EXPECT_EQ(export_dir, workspace / "handoffs/Spring Film__p1234567/EP01/SC03/T-12/exports");
  const fs::path manifest_path = export_dir.parent_path() / "manifest.json";

  const fs::path file = export_dir / "EP01_SC03_V001.mp4";
  write_text(file, bytes_of(3 * 1048576 + 5, 1));
  const std::string sha = sha256_file(file);
  ASSERT_TRUE(wait_until([&] { return platform->uploads().size() == 1; }))
      << bridge.process->stderr_text();
  const Json upload = platform->uploads()[0];
  EXPECT_EQ(upload["path"], "/api/projects/p1234567890/jianying-handoffs/h-001/return");
  EXPECT_EQ(upload["sha256"], sha);
  EXPECT_EQ(header(upload, "Authorization"), "Bearer access-tok");
  EXPECT_EQ(header(upload, "X-Jianying-Handoff-Token"), "hand-h-001");
  EXPECT_EQ(header(upload, "Content-Type"), "video/*");
  EXPECT_EQ(header(upload, "Content-Length"), std::to_string(3 * 1048576 + 5));
  EXPECT_EQ(header(upload, "X-Jianying-Filename"), "EP01_SC03_V001.mp4");
  ASSERT_TRUE(wait_until([&] { return returned(manifest_path, "EP01_SC03_V001.mp4", sha); }));
  Json m = manifest(manifest_path);
  EXPECT_EQ(m["returned_file"], "EP01_SC03_V001.mp4");
  EXPECT_EQ(m["returned_sha256"], sha);
  EXPECT_EQ(m["handoff_id"], "h-001");
  EXPECT_NE(m["handoff_token"], "hand-h-001") << "the token stays protected on disk";

  // A second export is returned too; the first, unchanged, is not sent again meanwhile.
  const fs::path second = export_dir / "EP01_SC03_V002.mov";
  write_text(second, bytes_of(4096, 2));
  ASSERT_TRUE(wait_until(
      [&] { return returned(manifest_path, "EP01_SC03_V002.mov", sha256_file(second)); }));
  EXPECT_EQ(platform->uploads().size(), 2u);
  EXPECT_EQ(manifest(manifest_path)["returned_exports"].size(), 2u);
}

TEST_F(ExportE2E, ExportsInTheServiceExportFolderFindTheirHandoffs) {
  start();
  // A canvas handoff under its advertised default name, a plain one under its suggested name.
  Json canvas = create_ok(payload("h-002", {{"canvasKey", "board 7"}}));
  Json plain = create_ok(payload("h-003", {{"suggestedExportFileName", "Final Cut.mp4"}}));
  EXPECT_EQ(canvas["suggestedExportFileName"], "h-002__export.mp4");
  EXPECT_EQ(path_from_text(canvas["exportDir"]), workspace / "exports");
  EXPECT_EQ(path_from_text(plain["exportDir"]), workspace / "exports");

  write_text(workspace / "exports" / "h-002__export.mp4", bytes_of(1000, 3));
  write_text(workspace / "exports" / "final cut.MP4", bytes_of(2000, 4));
  ASSERT_TRUE(wait_until([&] { return platform->uploads().size() == 2; }))
      << bridge.process->stderr_text();
  std::map<std::string, Json> by_name;
  for (const Json& upload : platform->uploads())
    by_name[header(upload, "X-Jianying-Filename")] = upload;
  EXPECT_EQ(by_name["h-002__export.mp4"]["path"],
            "/api/projects/p1234567890/jianying-handoffs/h-002/return");
  EXPECT_EQ(header(by_name["h-002__export.mp4"], "X-Jianying-Handoff-Token"), "hand-h-002");
  EXPECT_EQ(by_name["final%20cut.MP4"]["path"],
            "/api/projects/p1234567890/jianying-handoffs/h-003/return");
  ASSERT_TRUE(wait_until([&] {
    return returned(workspace / "handoffs/board_7/manifests/h-002.json", "h-002__export.mp4",
                    sha256_file(workspace / "exports" / "h-002__export.mp4")) &&
           returned(workspace / "handoffs/h-003/manifest.json", "final cut.MP4",
                    sha256_file(workspace / "exports" / "final cut.MP4"));
  }));
}

TEST_F(ExportE2E, APlatformFailureIsRetriedAndOnlySuccessIsRecorded) {
  start();
  Json answer = create_ok(payload("h-004"));
  const fs::path manifest_path = workspace / "handoffs/h-004/manifest.json";
  struct Case {
    const char* what;
    Json reply;
  } cases[] = {{"a server error", {{"status", 500}, {"times", 1}}},
               {"a null reply", {{"body", "null"}, {"times", 1}}},
               {"an empty reply", {{"body", ""}, {"times", 1}}},
               {"a reply that is not JSON", {{"body", "not json"}, {"times", 1}}}};
  char seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform->control("clear");
    platform->control("reply", c.reply);
    const std::string name = "h-004__take" + std::to_string(seed) + ".mp4";
    write_text(workspace / "exports" / name, bytes_of(5000, seed++));
    const std::string sha = sha256_file(workspace / "exports" / name);
    ASSERT_TRUE(wait_until([&] { return platform->uploads().size() >= 1; }));
    EXPECT_TRUE(healthy());
    ASSERT_TRUE(wait_until([&] { return returned(manifest_path, name, sha); }))
        << bridge.process->stderr_text();
    EXPECT_EQ(platform->uploads().size(), 2u) << "refused once, then taken";
    for (const Json& upload : platform->uploads()) EXPECT_EQ(upload["sha256"], sha);
  }
  // Retried without a report of a problem: each failed attempt is one upload_failed line.
  std::istringstream lines(bridge.process->stderr_text());
  int failures = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" upload_failed ") == std::string::npos) continue;
    ++failures;
    EXPECT_NE(line.find(" WARN upload_failed handoff=h-004 file=h-004__take"), std::string::npos)
        << line;
    EXPECT_NE(line.find(" attempt=1 "), std::string::npos) << line;
  }
  EXPECT_EQ(failures, 3) << "a null reply is no failure";
  EXPECT_EQ(bridge.process->stderr_text().find("problem"), std::string::npos);
}

TEST_F(ExportE2E, AManifestThatDoesNotFitIsReportedOnceAndLosesNothing) {
  start();
  Json answer = create_ok(payload("h-005", {{"projectName", "Film"}, {"taskNo", "T-5"}}));
  const fs::path export_dir = path_from_text(answer["exportDir"]);
  Json bad = manifest(export_dir.parent_path() / "manifest.json");
  bad["extra"] = 1;
  const fs::path bad_path = workspace / "handoffs" / "odd" / "manifests" / "odd.json";
  write_text(bad_path, bad.dump());
  // This export needs the global search, which meets the odd file: it waits. The readable
  // handoff's export later in the order is matched in its own folder and goes on all the same.
  write_text(workspace / "exports" / "unknown.mp4", "x");
  write_text(export_dir / "cut.mp4", bytes_of(1000, 5));
  ASSERT_TRUE(wait_until(
      [&] { return bridge.process->stderr_text().find("odd.json") != std::string::npos; }));
  ASSERT_TRUE(wait_until([&] { return platform->uploads().size() == 1; }));
  EXPECT_EQ(header(platform->uploads()[0], "X-Jianying-Filename"), "cut.mp4");
  EXPECT_TRUE(healthy());
  // Several scans later (one every half second) the report is still single and nothing else
  // was sent; no event marks a scan, so the test lets time pass.
  const auto reported = std::chrono::steady_clock::now();
  wait_until([&] { return std::chrono::steady_clock::now() - reported > std::chrono::seconds(2); });
  const std::string errors = bridge.process->stderr_text();
  EXPECT_EQ(errors.find("odd.json"), errors.rfind("odd.json")) << errors;
  EXPECT_EQ(platform->uploads().size(), 1u);
}

TEST_F(ExportE2E, AnExportIsRecordedWhileADownloadHoldsTheCreations) {
  start();
  create_ok(payload("h-007"));
  // A creation whose source stalls: it holds the creations for the download's whole wait
  // limit (two minutes), far longer than this test waits.
  std::thread creation([&] {
    Json body = payload("h-008", {{"sourceMediaUrl", "/stall/s.mp4?length=1000&send=10"},
                                  {"canvasKey", "board 8"},
                                  {"sourceFileName", "s.mp4"}});
    post(bridge.port, "/v1/handoffs", body.dump(), {ALLOWED});
  });
  // Stopping the service ends the stalled creation, also when an assertion ends the test.
  struct StopThenJoin {
    ChildProcess& service;
    std::thread& creation;
    ~StopThenJoin() {
      service.stop(SIGTERM);
      creation.join();
    }
  } stop_then_join{*bridge.process, creation};
  // Once the download has begun to store its body, the source is still free.
  auto stored_something = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(workspace / "handoffs/board_8", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(stored_something));
  Json check = {{"canvasKey", "board 8"}, {"sourceFileName", "s.mp4"}};
  EXPECT_EQ(Json::parse(post(bridge.port, "/v1/handoffs/check", check.dump()).body)["available"],
            true)
      << "the partial download is not taken for the source";

  const fs::path file = workspace / "exports" / "h-007__export.mp4";
  write_text(file, bytes_of(3000, 7));
  ASSERT_TRUE(wait_until(
      [&] {
        return returned(workspace / "handoffs/h-007/manifest.json", "h-007__export.mp4",
                        sha256_file(file));
      },
      20))
      << bridge.process->stderr_text();
  EXPECT_EQ(platform->uploads().size(), 1u);
  EXPECT_TRUE(fs::is_empty(workspace / "handoffs/board_8/source"));
}

// The render is another program of the service's own system (under Wine a Windows program:
// Wine keeps the share modes of its own programs only).
TEST_F(ExportE2E, AnExportStillOpenForWritingWaitsThroughAPauseLongerThanTheStablePeriod) {
  start({{"export_stable_seconds", 1.0}});
  create_ok(payload("h-007"));
  const fs::path file = workspace / "exports" / "h-007__render.mp4", go = sandbox / "go";
  std::vector<std::string> args = {bridge_path_text(file), "200000", "100000",
                                   bridge_path_text(go)};
  fs::path program = PAUSED_WRITER;
  if (bridge_under_wine()) {
    args.insert(args.begin(), std::getenv("BRIDGE_PAUSED_WRITER"));
    program = bridge_command().program;
  }
  ChildProcess writer(program, args, {}, sandbox.path(), "writer");
  ASSERT_TRUE(wait_until([&] { return writer.stdout_text().find("paused") != std::string::npos; }))
      << writer.stderr_text();

  // The render pauses for three stable periods; the export waits as unstable all along.
  auto waiting_reason = [&] {
    const Json status = Json::parse(request(bridge.port, "GET", "/v1/status").body);
    for (const Json& entry : status["waiting"]) {
      if (entry["file"] == bridge_path_text(file)) return entry["reason"].get<std::string>();
    }
    return std::string();
  };
  ASSERT_TRUE(wait_until([&] { return waiting_reason() == "unstable"; }));
  const auto paused = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - paused < std::chrono::seconds(3)) {
    ASSERT_TRUE(platform->uploads().empty()) << "half a render was sent";
    EXPECT_EQ(waiting_reason(), "unstable");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  write_text(go, "");
  ASSERT_EQ(writer.wait(30), 0) << writer.stderr_text();
  EXPECT_EQ(fs::file_size(file), 300000u);
  const std::string sha = sha256_file(file);
  ASSERT_TRUE(wait_until([&] {
    return returned(workspace / "handoffs/h-007/manifest.json", "h-007__render.mp4", sha);
  })) << bridge.process->stderr_text();
  ASSERT_EQ(platform->uploads().size(), 1u);
  EXPECT_EQ(platform->uploads()[0]["sha256"], sha);
}

TEST_F(ExportE2E, AStalledPlatformHoldsOnlyTheWatcher) {
  start();
  create_ok(payload("h-006"));
  platform->control("reply", {{"stall", true}});
  write_text(workspace / "exports" / "h-006__export.mp4", bytes_of(1000, 6));
  ASSERT_TRUE(wait_until([&] { return platform->uploads().size() == 1; }));
  EXPECT_TRUE(healthy()) << "requests are served while the upload waits";
  // The stop waits for the watcher at most 3 seconds, then the process ends anyway.
  EXPECT_EQ(bridge.process->stop(SIGTERM), 0);
  EXPECT_EQ(manifest(workspace / "handoffs/h-006/manifest.json")["status"], "sent");
}

TEST_F(ExportE2E, NoTokenSignedQueryOrBodyReachesTheLogStderrOrTheStatus) {
  start();
  const std::string signature = "sig-SECRET-7f3a9c";
  // A download that fails (500), one that succeeds, both with signed query strings; a body the
  // service refuses, which quotes itself.
  for (const auto& [id, url] : std::vector<std::pair<std::string, std::string>>{
           {"h-s1", "/status/500?signature=" + signature + "&expires=1"},
           {"h-s2", "/gen/2048/source.mp4?signature=" + signature + "&expires=2"}}) {
    create(handoff_payload(id, url, {{"handoffToken", "hand-SECRET-" + id}}));
  }
  post(bridge.port, "/v1/handoffs", "{\"body-SECRET\": ", {ALLOWED});
  // An upload that fails, then one that goes through.
  platform->control("reply", {{"status", 500}, {"times", 1}});
  const fs::path file = workspace / "exports" / "h-s2__cut.mp4";
  write_text(file, bytes_of(3000, 9));
  ASSERT_TRUE(wait_until([&] {
    return returned(workspace / "handoffs/h-s2/manifest.json", "h-s2__cut.mp4", sha256_file(file));
  })) << bridge.process->stderr_text();
  EXPECT_EQ(platform->uploads().size(), 2u);
  const std::string status = request(bridge.port, "GET", "/v1/status").body;
  bridge.process->stop(SIGTERM);

  const std::string told = bridge.process->stderr_text();
  const std::string logged = read_text(workspace / "logs" / "tsly-jianying-bridge.log");
  EXPECT_NE(told.find("download_failed handoff=h-s1"), std::string::npos) << told;
  EXPECT_NE(told.find("upload_failed handoff=h-s2"), std::string::npos) << told;
  EXPECT_NE(told.find("export_returned handoff=h-s2"), std::string::npos) << told;
  EXPECT_NE(told.find("handoff_refused status=400"), std::string::npos) << told;
  for (const std::string& secret :
       {signature, std::string("hand-SECRET"), std::string("access-tok"), std::string("Bearer"),
        std::string("body-SECRET"), std::string("?signature")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(told.find(secret), std::string::npos) << told;
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    EXPECT_EQ(status.find(secret), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace tsly::test
