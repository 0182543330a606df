// Recording a returned export in its manifest file: the file is read afresh under the manifest
// lock and only the return's fields change, whatever was written there during the upload.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/handoff_record.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;

class ManifestStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { service.reset(); }

  void make(ExportCallback callback = {}) {
    BridgeConfig config;
    config.workspace_dir = (sandbox / "ws").string();
    config.export_stable_seconds = 0;
    service = std::make_unique<BridgeService>(config, std::move(callback));
  }

  static HandoffManifest record(const std::string& token, std::int64_t version) {
    HandoffManifest r = test::minimal_record();
    r.project_name = "Film";
    r.task_no = "T-1";
    r.created_at = 1.0;
    r.handoff_token = token;
    r.export_version = version;
    return r;
  }

  fs::path manifest_path() { return service->layout().manifest_path(record("", 0)); }
  void save(const HandoffManifest& r) {
    fs::create_directories(manifest_path().parent_path());
    r.write_file(manifest_path());
  }
  HandoffManifest stored() { return HandoffManifest::read_file(manifest_path()); }

  test::Sandbox sandbox;
  test::ScopedConfigHome config_home{sandbox / "xdg"};
  std::unique_ptr<BridgeService> service;
};

TEST_F(ManifestStoreTest, AHandoffPostedAgainDuringTheUploadKeepsItsNewRecord) {
  // The callback stands for an upload during which the page posts the handoff again: a fresh
  // record with a new token and export version replaces the manifest.
  make([this](const HandoffManifest&, const fs::path&, const std::string&,
              const std::optional<FileStamp>&) -> std::optional<Json> {
    save(record("new-tok", 2));
    return Json::object();
  });
  save(record("old-tok", 1));
  fs::path file = service->layout().export_dir(record("", 0)) / "h1__cut.mp4";
  test::write_text(file, "final video");
  ASSERT_EQ(service->watcher().scan_exports(), std::vector<fs::path>{file});

  HandoffManifest after = stored();
  EXPECT_EQ(after.handoff_token, "new-tok");
  EXPECT_EQ(after.export_version, 2);
  EXPECT_EQ(after.status, "returned");
  EXPECT_EQ(after.returned_file, "h1__cut.mp4");
  EXPECT_EQ(after.returned_sha256, sha256_file(file));
  EXPECT_EQ(after.returned_exports.size(), 1u);
}

TEST_F(ManifestStoreTest, OnlyTheReturnFieldsChange) {
  make();
  HandoffManifest on_disk = record("tok", 3);
  on_disk.editor = "someone else";
  on_disk.returned_file = "old.mp4";  // an older file form: one return, no map
  on_disk.returned_sha256 = "aa";
  save(on_disk);
  service->manifests().record_return(record("stale", 1), manifest_path(), "new.mp4", "bb");
  HandoffManifest after = stored();
  EXPECT_EQ(after.editor, "someone else");
  EXPECT_EQ(after.handoff_token, "tok");
  EXPECT_EQ(after.export_version, 3);
  EXPECT_EQ(after.status, "returned");
  EXPECT_EQ(after.returned_file, "new.mp4");
  EXPECT_EQ(after.returned_sha256, "bb");
  EXPECT_EQ(after.returned_exports.size(), 2u);
  EXPECT_EQ(after.returned_exports["old.mp4"], "aa");
  EXPECT_EQ(after.returned_exports["new.mp4"], "bb");
}

TEST_F(ManifestStoreTest, AMissingOrBrokenFileTakesTheWatchersRecord) {
  make();
  struct Case {
    const char* what;
    const char* bytes;  // nullptr: no file
  } cases[] = {{"no file", nullptr}, {"not JSON", "{broken"}, {"not a record", "[1]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(manifest_path().parent_path());
    fs::remove(manifest_path());
    if (c.bytes) test::write_text(manifest_path(), c.bytes);
    service->manifests().record_return(record("seen", 4), manifest_path(), "cut.mp4", "cc");
    HandoffManifest after = stored();
    EXPECT_EQ(after.handoff_token, "seen");
    EXPECT_EQ(after.export_version, 4);
    EXPECT_EQ(after.status, "returned");
    EXPECT_EQ(after.returned_exports["cut.mp4"], "cc");
  }
}

// The layout made on disk: every piece lands where it was computed, and handoffs that share a
// folder share its one manifest file or keep one each below "manifests".
TEST_F(ManifestStoreTest, ManifestsLandWhereTheLayoutPutsThem) {
  const fs::path ws = sandbox / "ws";
  const WorkspaceLayout layout{ws, ws / "handoffs", ws / "exports", ws / "logs"};
  auto with = [](const char* id, const char* canvas, const char* project, const char* task) {
    HandoffManifest r = record("", 0);
    r.handoff_id = id;
    r.canvas_key = canvas;
    r.project_name = project;
    r.task_no = task;
    return r;
  };
  struct Case {
    HandoffManifest first, second;
    std::string first_manifest, second_manifest, exports;
  } cases[] = {
      {with("h-a", "", "Film", "T-1"), with("h-b", "", "Film", "T-1"),
       "handoffs/Film__p1/EP00/SC00/T-1/manifest.json",
       "handoffs/Film__p1/EP00/SC00/T-1/manifest.json", "handoffs/Film__p1/EP00/SC00/T-1/exports"},
      {with("h-a", "board 7", "", ""), with("h-b", "board 7", "", ""),
       "handoffs/board_7/manifests/h-a.json", "handoffs/board_7/manifests/h-b.json", "exports"},
      {with("h-a", "", "", ""), with("h-b", "", "", ""), "handoffs/h-a/manifest.json",
       "handoffs/h-b/manifest.json", "exports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_manifest);
    for (const HandoffManifest* r : {&c.first, &c.second}) {
      fs::create_directories(layout.source_path(*r, "shot9.webm").parent_path());
      fs::create_directories(layout.manifest_path(*r).parent_path());
      fs::create_directories(layout.export_dir(*r));
      r->write_file(layout.manifest_path(*r));
    }
    EXPECT_TRUE(fs::is_directory(ws / c.exports));
    EXPECT_EQ(HandoffManifest::read_file(ws / c.second_manifest).handoff_id, "h-b");
    // When both share one file, the later creation replaced the earlier record.
    const std::string first = c.first_manifest == c.second_manifest ? "h-b" : "h-a";
    EXPECT_EQ(HandoffManifest::read_file(ws / c.first_manifest).handoff_id, first);
  }
}

// Another program reading a manifest (a virus scanner, the platform's tools, a test) must not
// make its rewrite fail: on Windows such a reader holds the name against a replacement.
TEST(AtomicWrite, AFileHeldOpenByAReaderIsReplacedOnceTheReaderLetsGo) {
  test::Sandbox sandbox;
  const fs::path path = sandbox / "manifest.json";
  write_file_atomic(path, "old");
  auto reader = std::make_unique<std::ifstream>(path, std::ios::binary);
  ASSERT_TRUE(*reader);
  std::atomic<bool> writing{false};
  std::exception_ptr failure;
  std::thread writer([&] {
    writing = true;
    try {
      write_file_atomic(path, "new");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(test::wait_until([&] { return writing.load(); }));
  // The reader keeps the file a moment longer, while the writer tries to replace it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reader.reset();
  writer.join();
  EXPECT_FALSE(failure);
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

}  // namespace
}  // namespace tsly
