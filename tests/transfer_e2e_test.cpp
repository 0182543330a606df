// Transfers as the page sees them and downloads that resume, on whichever program the
// end-to-end tests start (see bridge_command): GET /v1/status during a slow download and a slow
// upload, exports that wait with their reasons, returns; a download cut part-way that a second
// post completes with the rest only, and one whose video changed meanwhile that starts over.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>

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

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class TransferE2E : public BridgeE2ETest {
 protected:
  Json status() {
    RawAnswer answer = request(bridge.port, "GET", "/v1/status");
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return Json::parse(answer.body);
  }

  // The byte counts the status shows for the one transfer in `list` while it runs, gathered
  // until `done` holds. Each entry is checked against `handoff_id`, `path_key`: `path` and
  // `total`.
  template <typename Done>
  std::set<std::uint64_t> watch_transfer(const std::string& list, const std::string& handoff_id,
                                         const std::string& path_key, const std::string& path,
                                         std::uint64_t total, Done done) {
    std::set<std::uint64_t> seen;
    EXPECT_TRUE(wait_until(
        [&] {
          const Json now = status();
          for (const Json& entry : now[list]) {
            EXPECT_EQ(keys(entry), (std::vector<std::string>{"handoffId", path_key, "bytesDone",
                                                             "bytesTotal", "startedAt"}));
            EXPECT_EQ(entry["handoffId"], handoff_id);
            EXPECT_EQ(entry[path_key], path);
            EXPECT_TRUE(entry["startedAt"].is_number());
            if (!entry["bytesTotal"].is_null()) {
              EXPECT_EQ(entry["bytesTotal"], total);
              const auto bytes = entry["bytesDone"].get<std::uint64_t>();
              if (bytes > 0 && bytes < total) seen.insert(bytes);
            }
          }
          return done();
        },
        60));
    return seen;
  }
};

TEST_F(TransferE2E, StatusShowsASlowDownloadAndASlowUploadMovingThenTheReturn) {
  const double before_start =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  start();
  Json idle = status();
  EXPECT_EQ(keys(idle), (std::vector<std::string>{"downloads", "uploads", "waiting", "returned",
                                                  "watcher", "startedAt", "limits", "paused"}));
  EXPECT_EQ(idle["limits"], Json::parse(R"({"uploadBytesPerSecond": 0, "downloadBytesPerSecond": 0,
    "source": "setting", "nextChangeAt": null})"));
  EXPECT_TRUE(idle["paused"].is_null());
  // Since when the service runs, as the status page shows it (a second of slack for coarse
  // clocks).
  EXPECT_GE(idle["startedAt"].get<double>(), before_start - 1);
  EXPECT_LE(
      idle["startedAt"].get<double>(),
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
          1);
  EXPECT_EQ(idle["downloads"], Json::array());
  EXPECT_EQ(idle["uploads"], Json::array());
  EXPECT_EQ(idle["returned"], Json::array());
  EXPECT_EQ(keys(idle["watcher"]), (std::vector<std::string>{"lastScanAt", "mode"}));
  ASSERT_TRUE(wait_until([&] { return status()["watcher"]["lastScanAt"].is_number(); }));
  // Both systems the service is built for tell it of changes.
  EXPECT_EQ(status()["watcher"]["mode"], "hints");

  // About two seconds of download in pieces of 64 KiB.
  constexpr std::uint64_t SOURCE = 2500000;
  auto created = std::async(std::launch::async, [&] {
    return create(handoff_payload("h-slow", "/slow/2500000/slow.mp4?delay=0.05&chunk=65536"));
  });
  const fs::path source = workspace / "handoffs/h-slow/source/slow.mp4";
  auto downloaded = [&] {
    return created.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  std::set<std::uint64_t> seen = watch_transfer("downloads", "h-slow", "sourcePath",
                                                bridge_path_text(source), SOURCE, downloaded);
  EXPECT_GE(seen.size(), 2u) << "the download's byte count moves while it runs";
  RawAnswer answer = created.get();
  ASSERT_EQ(answer.status, 201) << answer.raw << bridge.process->stderr_text();
  EXPECT_EQ(status()["downloads"], Json::array());
  // A plain handoff's exports go to the service's export folder.
  EXPECT_EQ(Json::parse(answer.body)["exportDir"], bridge_path_text(workspace / "exports"));

  // The platform reads the upload at 8 MB/s: more than the connection's buffers hold stays
  // on this side long enough to be seen moving.
  platform->control("pace", {{"upload", 8000000}});
  constexpr std::uint64_t EXPORT = 16 * 1048576;
  const fs::path file = workspace / "exports" / "h-slow__export.mp4";
  const fs::path staged = sandbox / "staged.mp4";
  write_text(staged, bytes_of(EXPORT, 5));
  fs::rename(staged, file);
  const std::string sha = sha256_file(file);
  seen = watch_transfer("uploads", "h-slow", "file", bridge_path_text(file), EXPORT,
                        [&] { return !platform->uploads().empty(); });
  EXPECT_GE(seen.size(), 2u) << "the upload's byte count moves while it runs";

  ASSERT_TRUE(wait_until([&] { return !status()["returned"].empty(); }, 30));
  const Json after = status();
  EXPECT_EQ(after["uploads"], Json::array());
  const Json returned = after["returned"][0];
  EXPECT_EQ(keys(returned),
            (std::vector<std::string>{"handoffId", "file", "sha256", "at", "bytes"}));
  EXPECT_EQ(returned["bytes"], EXPORT);
  EXPECT_EQ(returned["handoffId"], "h-slow");
  EXPECT_EQ(returned["file"], bridge_path_text(file));
  EXPECT_EQ(returned["sha256"], sha);
  EXPECT_TRUE(returned["at"].is_number());
  for (const Json& waiting : after["waiting"]) EXPECT_NE(waiting["file"], bridge_path_text(file));
}

TEST_F(TransferE2E, StatusNamesWhyEachExportWaits) {
  start({{"max_upload_bytes", 100000}});
  for (const char* id : {"h-big", "h-fail", "h-bad"}) {
    ASSERT_EQ(create(handoff_payload(id, "/gen/10/s.mp4")).status, 201) << id;
  }
  platform->control("reply", {{"status", 500}});
  struct Case {
    fs::path file;
    std::size_t size;
    std::string reason;
    std::string last_error;  // for the exports whose return failed
  } cases[] = {
      {workspace / "exports/stray.mp4", 1000, "no_handoff", ""},
      {workspace / "handoffs/h-big/exports/h-big__export.mp4", 100001, "over_limit",
       "larger than the upload limit of 100000 bytes"},
      {workspace / "handoffs/h-fail/exports/h-fail__export.mp4", 1000, "upload_failed", "HTTP 500"},
  };
  std::map<std::string, std::string> last_errors;
  for (const Case& c : cases) last_errors[bridge_path_text(c.file)] = c.last_error;
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      1;
  for (const Case& c : cases) write_text(c.file, bytes_of(c.size, 1));
  auto reasons = [&] {
    std::map<std::string, std::string> out;
    const Json now = status();
    for (const Json& w : now["waiting"]) {
      const std::string reason = w["reason"].get<std::string>();
      if (reason == "upload_failed" || reason == "over_limit") {
        // Why, how often, and when the next try comes; over the limit, which limit.
        std::vector<std::string> expected_keys = {"file",     "reason",    "since",
                                                  "attempts", "lastError", "nextTryAt"};
        if (reason == "over_limit") {
          expected_keys.push_back("limitBytes");
          EXPECT_EQ(w["limitBytes"], 100000);
        }
        EXPECT_EQ(keys(w), expected_keys);
        EXPECT_GE(w["attempts"].get<int>(), 1);
        EXPECT_EQ(w["lastError"], last_errors[w["file"].get<std::string>()]);
        EXPECT_GE(w["nextTryAt"].get<double>(), before);
      } else {
        EXPECT_EQ(keys(w), (std::vector<std::string>{"file", "reason", "since"}));
      }
      EXPECT_GE(w["since"].get<double>(), before);
      out[w["file"].get<std::string>()] = w["reason"].get<std::string>();
    }
    return out;
  };
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) expected[bridge_path_text(c.file)] = c.reason;
  ASSERT_TRUE(wait_until([&] { return reasons() == expected; }, 30))
      << status().dump(2) << bridge.process->stderr_text();

  // A handoff whose manifest no longer parses: its export waits for the manifest. (The search
  // for the stray export's handoff now meets that manifest too.)
  write_text(workspace / "handoffs/h-bad/manifest.json", "not json");
  const fs::path bad = workspace / "handoffs/h-bad/exports/h-bad__export.mp4";
  write_text(bad, bytes_of(1000, 2));
  ASSERT_TRUE(
      wait_until([&] { return reasons()[bridge_path_text(bad)] == "manifest_unreadable"; }, 30))
      << status().dump(2);
  expected = reasons();

  // Once the platform takes uploads again the failed one is returned and leaves the list.
  platform->control("reset");
  const std::string failed = bridge_path_text(cases[2].file);
  ASSERT_TRUE(wait_until([&] { return !status()["returned"].empty(); }, 30));
  const Json now = status();
  EXPECT_EQ(now["returned"][0]["file"], failed);
  EXPECT_EQ(now["returned"][0]["handoffId"], "h-fail");
  expected.erase(failed);
  EXPECT_EQ(reasons(), expected);

  // The route answers like the other GET routes.
  RawAnswer allowed = request(bridge.port, "GET", "/v1/status", {ALLOWED});
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8787");
  EXPECT_EQ(allowed.header("Content-Type"), "application/json; charset=utf-8");
  RawAnswer other = request(bridge.port, "GET", "/v1/status", {"Origin: http://evil.example"});
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.header("Access-Control-Allow-Origin"));
  EXPECT_EQ(request(bridge.port, "GET", "/v1/status/").status, 404);

  // The page that shows it is carried by the same program.
  RawAnswer page = request(bridge.port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
  EXPECT_NE(page.body.find("src=\"/status.js\""), std::string::npos) << page.body;
}

TEST_F(TransferE2E, AnExportWaitsAsUnstableSinceItWasFirstSeen) {
  start({{"export_stable_seconds", 3600}});
  ASSERT_EQ(create(handoff_payload("h-new", "/gen/10/s.mp4")).status, 201);
  const fs::path file = workspace / "handoffs/h-new/exports/h-new__export.mp4";
  write_text(file, "still being written");
  Json first;
  ASSERT_TRUE(wait_until([&] {
    first = status();
    return first["waiting"].size() == 1;
  }));
  EXPECT_EQ(first["waiting"][0]["file"], bridge_path_text(file));
  EXPECT_EQ(first["waiting"][0]["reason"], "unstable");
  const double scanned = first["watcher"]["lastScanAt"].get<double>();
  // Another file in the folder makes the watcher scan again before the export is due.
  write_text(file.parent_path() / "notes.txt", "a change");
  Json later;
  ASSERT_TRUE(wait_until([&] {
    later = status();
    return later["watcher"]["lastScanAt"].get<double>() > scanned;
  }));
  EXPECT_EQ(later["waiting"], first["waiting"]) << "a later scan keeps the time it began to wait";
}

TEST_F(TransferE2E, ADownloadCutShortResumesWithTheRestOnly) {
  constexpr std::size_t SIZE = 1000000, CUT = 600000;  // cut at 60 %
  start();
  struct Case {
    std::string id, query, if_range;  // "etag" / "date" / "" for no resume
  } cases[] = {{"h-etag", "", "etag"},
               {"h-date", "?etag=0", "date"},
               {"h-none", "?etag=0&last_modified=0", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string name = c.id + ".mp4";
    write_text(platform->media_dir() / name, bytes_of(SIZE, static_cast<char>(c.id.size())));
    const std::string url = "/media/" + name + c.query;
    const fs::path folder = workspace / "handoffs" / c.id;
    const fs::path partial = folder / ("." + name + ".part");
    platform->control("cut", {{"after", CUT}});
    EXPECT_EQ(create(handoff_payload(c.id, url)).raw, "") << "a cut download gets no answer";
    EXPECT_FALSE(fs::exists(folder / "source" / name));
    EXPECT_FALSE(fs::exists(folder / "manifest.json"));
    EXPECT_EQ(status()["downloads"], Json::array());
    if (c.if_range.empty()) {
      EXPECT_FALSE(fs::exists(partial)) << "without a validator nothing can resume";
    } else {
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(fs::file_size(partial), CUT);
    }

    const std::size_t answers = platform->responses().size();
    RawAnswer again = create(handoff_payload(c.id, url));
    ASSERT_EQ(again.status, 201) << again.raw << bridge.process->stderr_text();
    // The platform logs a body once its last byte is written.
    ASSERT_TRUE(wait_until([&] { return platform->responses().size() == answers + 1; }));
    EXPECT_EQ(sha256_file(folder / "source" / name), sha256_file(platform->media_dir() / name));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(folder / ("." + name + ".part.validator")));
    const Json responses = platform->responses();
    ASSERT_EQ(responses.size(), answers + 1);
    const Json& last = responses.back();
    const Json first_request = platform->requests()[platform->requests().size() - 2];
    const Json resumed = platform->requests().back();
    if (c.if_range.empty()) {
      EXPECT_EQ(last["status"], 200);
      EXPECT_EQ(last["bytes"], SIZE);
      EXPECT_EQ(header(resumed, "Range"), "(absent)");
    } else {
      EXPECT_EQ(last["status"], 206);
      EXPECT_EQ(last["bytes"], SIZE - CUT) << "only the rest is sent again";
      EXPECT_EQ(header(resumed, "Range"), "bytes=600000-");
      EXPECT_NE(header(resumed, "If-Range"), "(absent)");
      EXPECT_EQ(header(resumed, "Authorization"), "Bearer access-tok");
      EXPECT_EQ(header(first_request, "Range"), "(absent)");
    }
  }
}

TEST_F(TransferE2E, ADownloadWhoseVideoChangedStartsOver) {
  constexpr std::size_t SIZE = 1000000, CUT = 600000;
  start();
  const fs::path media = platform->media_dir() / "take.mp4";
  write_text(media, bytes_of(SIZE, 1));
  platform->control("cut", {{"after", CUT}});
  EXPECT_EQ(create(handoff_payload("h-take", "/media/take.mp4")).raw, "");
  ASSERT_EQ(fs::file_size(workspace / "handoffs/h-take/.take.mp4.part"), CUT);

  // The platform's video is replaced (another size and content) before the second post.
  const fs::path staged = platform->media_dir() / "staged";
  write_text(staged, bytes_of(SIZE + 5, 2));
  fs::rename(staged, media);
  const std::size_t answers = platform->responses().size();
  RawAnswer again = create(handoff_payload("h-take", "/media/take.mp4"));
  ASSERT_EQ(again.status, 201) << again.raw << bridge.process->stderr_text();
  ASSERT_TRUE(wait_until([&] { return platform->responses().size() == answers + 1; }));
  EXPECT_EQ(sha256_file(workspace / "handoffs/h-take/source/take.mp4"), sha256_file(media));
  const Json last = platform->responses().back();
  EXPECT_EQ(last["status"], 200);
  EXPECT_EQ(last["bytes"], SIZE + 5);
  EXPECT_EQ(header(platform->requests().back(), "Range"), "bytes=600000-")
      << "the rest was asked for, and the whole came";
}

TEST_F(TransferE2E, APartThatCannotGoOnIsDroppedAndTheNextPostStartsOver) {
  constexpr std::size_t SIZE = 300000, CUT = 100000;
  start();
  const std::string bytes = bytes_of(SIZE, 3);
  write_text(platform->media_dir() / "full.mp4", bytes);
  platform->control("cut", {{"after", CUT}});
  EXPECT_EQ(create(handoff_payload("h-full", "/media/full.mp4")).raw, "");
  // As if the service had stopped after the last byte, before the move: the rest is empty.
  const fs::path partial = workspace / "handoffs/h-full/.full.mp4.part";
  write_text(partial, bytes);
  EXPECT_EQ(create(handoff_payload("h-full", "/media/full.mp4")).raw, "") << "416 fails";
  EXPECT_EQ(header(platform->requests().back(), "Range"), "bytes=300000-");
  EXPECT_FALSE(fs::exists(partial));
  RawAnswer whole = create(handoff_payload("h-full", "/media/full.mp4"));
  ASSERT_EQ(whole.status, 201) << whole.raw;
  EXPECT_EQ(read_text(workspace / "handoffs/h-full/source/full.mp4"), bytes);
  EXPECT_EQ(header(platform->requests().back(), "Range"), "(absent)");
}

}  // namespace
}  // namespace tsly::test
