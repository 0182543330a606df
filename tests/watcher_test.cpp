// The export scanner driven directly with a clock the test moves and a test callback, and the
// watcher thread's start, stop and failure handling; every case both polling and with the
// system's change hints, which must give the same.

#include "agent/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/handoff_record.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::vector<fs::path>;

class WatcherTest : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override { service.reset(); }

  // A service whose clock is `now` and whose callback records its calls and answers `reply`.
  BridgeService& make(double stable_seconds = 2.0, bool with_callback = true,
                      double poll_seconds = 2.0) {
    BridgeConfig config;
    config.workspace_dir = (sandbox / "ws").string();
    config.export_stable_seconds = stable_seconds;
    config.export_poll_seconds = poll_seconds;
    ExportCallback callback;
    if (with_callback) {
      callback = [this](const HandoffManifest& record, const fs::path& path, const std::string&,
                        const std::optional<FileStamp>&) {
        std::lock_guard lock(calls_mutex);
        calls.emplace_back(record.handoff_id, path);
        return reply(record, path);
      };
    }
    WallClock clock = [this] {
      if (clock_leaps) now = now + 1000.0;
      return now.load();
    };
    if (real_clock) clock = wall_clock_seconds;
    service = std::make_unique<BridgeService>(config, callback, clock);
    if (GetParam() == "polling") service->watcher().use_polling();
    return *service;
  }

  // What the stability test saw of `file`, or null when it has seen nothing of it yet.
  const WatchedExport* observed(const fs::path& file) const {
    const ExportTable& exports = service->watcher().exports();
    auto found = exports.find(path_text(file));
    return found != exports.end() && found->second.observed ? &found->second : nullptr;
  }
  bool nothing_observed() const {
    const ExportTable& exports = service->watcher().exports();
    return std::none_of(exports.begin(), exports.end(),
                        [](const auto& entry) { return entry.second.observed; });
  }

  // One scan, once the hints of what the test changed have come.
  Paths scan(std::vector<ScanFailure>* failures = nullptr) {
    service->watcher().catch_up_hints();
    Paths recorded = service->watcher().scan_exports(failures);
    EXPECT_EQ(service->watcher().mode(), GetParam());
    return recorded;
  }

  // A handoff with a readable folder of its own (its export folder is inside it), or a plain
  // one whose exports go to the service's export folder.
  HandoffManifest handoff(const std::string& id, bool readable = true) {
    HandoffManifest record = make_record(id, readable);
    save(record);
    return record;
  }

  static HandoffManifest make_record(const std::string& id, bool readable) {
    HandoffManifest record = test::minimal_record(id);
    record.task_id = "t-" + id;
    if (readable) {
      record.project_name = "Film";
      record.task_no = "T-" + id;
    }
    record.created_at = 1.0;
    return record;
  }

  void save(const HandoffManifest& record) {
    fs::path path = service->layout().manifest_path(record);
    fs::create_directories(path.parent_path());
    record.write_file(path);
  }

  // Dates the manifest an hour back, as one written in an earlier session.
  void age(const HandoffManifest& record) {
    fs::last_write_time(service->layout().manifest_path(record),
                        fs::file_time_type::clock::now() - 1h);
  }

  // The manifest as stored. Windows refuses a read for the moment a running watcher renames a
  // new manifest over it; such a read is tried again.
  HandoffManifest stored(const HandoffManifest& record) {
    const fs::path path = service->layout().manifest_path(record);
    for (int attempt = 1;; ++attempt) {
      try {
        return HandoffManifest::read_file(path);
      } catch (const std::system_error&) {
        if (attempt == 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  fs::path put_export(const HandoffManifest& record, const std::string& name,
                      const std::string& bytes) {
    // Written beside it under a name the watcher passes over, then renamed, so that a running
    // watcher never sees the export half-written.
    fs::path path = service->layout().export_dir(record) / name;
    fs::path partial = path;
    partial += ".partial";
    test::write_text(partial, bytes);
    fs::rename(partial, path);
    return path;
  }

  std::size_t call_count() {
    std::lock_guard lock(calls_mutex);
    return calls.size();
  }

  test::Sandbox sandbox;
  test::ScopedConfigHome config_home{sandbox / "xdg"};
  std::atomic<double> now{1000.0};
  std::mutex calls_mutex;
  std::vector<std::pair<std::string, fs::path>> calls;
  std::function<std::optional<Json>(const HandoffManifest&, const fs::path&)> reply =
      [](const HandoffManifest&, const fs::path&) -> std::optional<Json> { return Json::object(); };
  std::unique_ptr<BridgeService> service;
  bool real_clock = false;
  // Each reading of the clock moves it on by 1000 s, past every next try.
  std::atomic<bool> clock_leaps{false};
};

TEST_P(WatcherTest, AnExportIsTakenOnceItStayedUnchangedForTheStablePeriod) {
  make(2.0);
  HandoffManifest record = handoff("h1");
  fs::path file = put_export(record, "cut.mp4", "final video");

  EXPECT_EQ(scan(), Paths{}) << "never taken at the scan that first sees it";
  ASSERT_TRUE(observed(file));
  EXPECT_EQ(observed(file)->first_seen, 1000.0);
  now = 1001.9;
  EXPECT_EQ(scan(), Paths{});
  now = 1002.0;
  EXPECT_EQ(scan(), Paths{file});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::pair(std::string("h1"), file));
  EXPECT_FALSE(observed(file)) << "handed over: observation removed";

  const std::string digest = sha256_file(file);
  HandoffManifest after = stored(record);
  EXPECT_EQ(after.status, "returned");
  EXPECT_EQ(after.returned_file, "cut.mp4");
  EXPECT_EQ(after.returned_sha256, digest);
  EXPECT_EQ(after.returned_exports, (ReturnedExports{{"cut.mp4", digest}}));

  // Observed anew, then found returned with this content: never handed over again.
  for (double t : {1003.0, 1005.0, 1007.0, 1100.0}) {
    now = t;
    EXPECT_EQ(scan(), Paths{});
  }
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(observed(file)) << "a returned file stays observed";
}

TEST_P(WatcherTest, AnExportDeletedAndWrittenAgainUnderItsNameIsTakenAgain) {
  make(2.0);
  HandoffManifest record = handoff("h1");
  fs::path file = put_export(record, "cut.mp4", "first take");
  EXPECT_EQ(scan(), Paths{});
  now = 1002.0;
  EXPECT_EQ(scan(), Paths{file});

  // Returned, deleted, then written again with other content: taken again once stable.
  fs::remove(file);
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(service->watcher().exports().count(path_text(file)), 0u) << "gone: its entry too";
  put_export(record, "cut.mp4", "second take");
  EXPECT_EQ(scan(), Paths{});
  now = 1004.0;
  EXPECT_EQ(scan(), Paths{file});
  EXPECT_EQ(stored(record).returned_exports["cut.mp4"], sha256_file(file));

  // Seen, deleted and written again with the same size and time stamp: what the scan saw of the
  // first file does not count for the second, which waits its own stable period.
  const fs::path other = put_export(record, "other.mp4", "one");
  const auto stamp = fs::last_write_time(other);
  EXPECT_EQ(scan(), Paths{});
  fs::remove(other);
  now = 1010.0;
  EXPECT_EQ(scan(), Paths{});
  put_export(record, "other.mp4", "two");
  fs::last_write_time(other, stamp);
  EXPECT_EQ(scan(), Paths{}) << "never taken at the scan that first sees it";
  now = 1012.0;
  EXPECT_EQ(scan(), Paths{other});
  EXPECT_EQ(calls.size(), 3u);
}

TEST_P(WatcherTest, ExportsWrittenAndDeletedLeaveNoEntryBehind) {
  make(2.0);
  const fs::path folder = service->layout().exports_dir();
  constexpr int COUNT = 10000;
  for (int i = 0; i < COUNT; ++i)
    test::write_text(folder / ("x" + std::to_string(i) + ".mp4"), "v");
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(service->watcher().exports().size(), static_cast<std::size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) fs::remove(folder / ("x" + std::to_string(i) + ".mp4"));
  EXPECT_EQ(scan(), Paths{});
  EXPECT_TRUE(service->watcher().exports().empty());
  EXPECT_TRUE(service->status_board().to_json()["waiting"].empty());
}

TEST_P(WatcherTest, AFileThatKeepsChangingIsNeverTaken) {
  make(2.0);
  HandoffManifest record = handoff("h1");
  fs::path growing = put_export(record, "growing.mp4", "x");
  fs::path touched = put_export(record, "touched.mov", "y");
  for (int i = 1; i <= 6; ++i) {
    test::write_text(growing, std::string(static_cast<std::size_t>(i + 1), 'x'));
    fs::last_write_time(touched, fs::file_time_type::clock::now() - std::chrono::seconds(100 * i));
    EXPECT_EQ(scan(), Paths{});
    now = now + 5.0;
  }
  EXPECT_TRUE(calls.empty());
}

TEST_P(WatcherTest, WithoutAStablePeriodAFileIsTakenAtFirstSight) {
  make(0.0);
  HandoffManifest record = handoff("h1");
  fs::path file = put_export(record, "cut.webm", "v");
  EXPECT_EQ(scan(), Paths{file});
}

TEST_P(WatcherTest, OnlyRegularFilesWithAVideoExtensionAreCandidates) {
  make(0.0);
  HandoffManifest record = handoff("h1");
  const fs::path folder = service->layout().export_dir(record);
  struct Case {
    const char* name;
    bool taken;
  } cases[] = {{"a.MP4", true},  {"b.Mov", true},   {"c.mxf", true},
               {"d.webm", true}, {"e.mkv", false},  {"f.mp4.part", false},
               {"g", false},     {"h.mp4 ", false}, {"i.tar.mp4", true}};
  Paths expected;
  for (const Case& c : cases) {
    test::write_text(folder / c.name, c.name);
    if (c.taken) expected.push_back(folder / c.name);
  }
  // Windows drops the space at the end of "h.mp4 ": the file is then a plain "h.mp4".
  if (fs::exists(folder / "h.mp4")) {
    expected.insert(expected.end() - 1, folder / "h.mp4");
  }
  fs::create_directories(folder / "folder.mp4");
  EXPECT_EQ(scan(), expected) << "taken in name order";
  EXPECT_EQ(stored(record).returned_exports.size(), expected.size());
}

TEST_P(WatcherTest, ScanOrderComparesComponentsAsLowerCaseText) {
  make(0.0);
  HandoffManifest record = handoff("h1");
  age(record);
  const fs::path folder = service->layout().export_dir(record);
  for (const char* name : {"b.mp4", "A.mp4", "C.mp4", "a-.mp4"})
    test::write_text(folder / name, name);
  EXPECT_EQ(scan(),
            (Paths{folder / "a-.mp4", folder / "A.mp4", folder / "b.mp4", folder / "C.mp4"}));
  EXPECT_EQ(stored(record).returned_file, "C.mp4") << "the last in processing order";
  EXPECT_EQ(stored(record).returned_exports.size(), 4u) << "each return sees the ones before";
}

TEST_P(WatcherTest, UnmatchedFilesAndMissingFoldersLeaveNothingBehind) {
  make(2.0);
  handoff("h1");
  test::write_text(service->layout().exports_dir() / "nobody.mp4", "?");
  EXPECT_EQ(scan(), Paths{});
  EXPECT_TRUE(nothing_observed());

  fs::remove_all(service->layout().exports_dir());
  fs::remove_all(service->layout().handoffs_dir());
  EXPECT_EQ(scan(), Paths{});
}

TEST_P(WatcherTest, ReplacedContentIsReturnedAgainUnderTheSameName) {
  make(0.0);
  HandoffManifest record = handoff("h1");
  fs::path first = put_export(record, "a.mp4", "first");
  fs::path other = put_export(record, "b.mp4", "other");
  EXPECT_EQ(scan(), (Paths{first, other}));
  EXPECT_EQ(scan(), Paths{});

  // Same size, a different (old) time: the kept digest does not stand for the new bytes.
  test::write_text(first, "FIRST");
  fs::last_write_time(first, fs::file_time_type::clock::now() - 1h);
  EXPECT_EQ(scan(), Paths{first});
  const std::string digest = sha256_file(first);
  HandoffManifest after = stored(record);
  EXPECT_EQ(after.returned_exports,
            (ReturnedExports{{"a.mp4", digest}, {"b.mp4", sha256_file(other)}}))
      << "the entry takes the new digest and keeps its place";
  EXPECT_EQ(after.returned_file, "a.mp4");
  EXPECT_EQ(after.returned_sha256, digest);
  EXPECT_EQ(calls.size(), 3u);
}

TEST_P(WatcherTest, SameNameInTwoExportFoldersSharesOneEntry) {
  make(0.0);
  HandoffManifest record = handoff("H5", false);
  age(record);
  fs::path shared = service->layout().exports_dir() / "H5__export.mp4";
  fs::path elsewhere = service->layout().handoffs_dir() / "loose" / "exports" / "H5__export.mp4";
  test::write_text(shared, "one");
  test::write_text(elsewhere, "two");
  EXPECT_EQ(scan(), (Paths{shared, elsewhere}));
  EXPECT_EQ(stored(record).returned_exports,
            (ReturnedExports{{"H5__export.mp4", sha256_file(elsewhere)}}));
}

TEST_P(WatcherTest, ALegacyReturnCountsAsAlreadyReturned) {
  make(0.0);
  HandoffManifest record = handoff("h1");
  fs::path file = put_export(record, "cut.mp4", "legacy");
  record.returned_file = "cut.mp4";
  record.returned_sha256 = sha256_file(file);
  save(record);
  EXPECT_EQ(scan(), Paths{});
  EXPECT_TRUE(calls.empty());

  fs::path fresh = put_export(record, "new.mp4", "new");
  EXPECT_EQ(scan(), Paths{fresh});
  EXPECT_EQ(stored(record).returned_exports, (ReturnedExports{{"cut.mp4", record.returned_sha256},
                                                              {"new.mp4", sha256_file(fresh)}}));
}

TEST_P(WatcherTest, NoResultFromTheCallbackIsTriedAgainAfterAStablePeriod) {
  make(2.0);
  HandoffManifest record = handoff("h1");
  fs::path file = put_export(record, "cut.mp4", "v");
  reply = [](const HandoffManifest&, const fs::path&) -> std::optional<Json> { return {}; };
  scan();
  now = 1002.0;
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(stored(record).status, "sent");
  now = 1003.0;
  scan();  // observed anew
  EXPECT_EQ(calls.size(), 1u);
  now = 1005.0;
  reply = [](const HandoffManifest&, const fs::path&) -> std::optional<Json> {
    return Json();  // null inside a result is still a reply
  };
  EXPECT_EQ(scan(), Paths{file});
  EXPECT_EQ(calls.size(), 2u);
}

TEST_P(WatcherTest, WithoutACallbackExportsAreRecordedAsReturned) {
  make(0.0, false);
  HandoffManifest record = handoff("h1");
  fs::path file = put_export(record, "cut.mp4", "v");
  EXPECT_EQ(scan(), Paths{file});
  EXPECT_EQ(stored(record).status, "returned");
}

TEST_P(WatcherTest, AFailingExportDoesNotStopTheOnesAfterIt) {
  make(0.0);
  HandoffManifest one = handoff("h1"), two = handoff("h2"), three = handoff("h3");
  fs::path a = put_export(one, "a.mp4", "a");
  fs::path b = put_export(two, "b.mp4", "b");
  fs::path c = put_export(three, "c.mp4", "c");
  reply = [](const HandoffManifest& record, const fs::path&) -> std::optional<Json> {
    if (record.handoff_id == "h2") throw TransferFailure("HTTP 500");
    return Json::object();
  };
  // The same at every scan: one export that always fails holds back none after it.
  for (int round = 0; round < 2; ++round) {
    std::vector<ScanFailure> failures;
    EXPECT_EQ(scan(&failures), round == 0 ? (Paths{a, c}) : Paths{});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, b);
    EXPECT_THROW(std::rethrow_exception(failures[0].failure), TransferFailure);
    EXPECT_EQ(stored(two).status, "sent");
    ASSERT_TRUE(observed(b)) << "kept for its next try";
    now = observed(b)->retry.next_try;
  }
  EXPECT_EQ(stored(one).status, "returned");
  EXPECT_EQ(stored(three).returned_file, "c.mp4");

  reply = [](const HandoffManifest&, const fs::path&) -> std::optional<Json> { return 1; };
  EXPECT_EQ(scan(), (Paths{b}));
}

TEST_P(WatcherTest, AnExportDeletedAfterListingFailsOnlyItsOwnTurn) {
  make(0.0);
  HandoffManifest one = handoff("h1"), two = handoff("h2"), three = handoff("h3");
  fs::path a = put_export(one, "a.mp4", "a");
  fs::path b = put_export(two, "b.mp4", "b");
  fs::path c = put_export(three, "c.mp4", "c");
  reply = [&](const HandoffManifest&, const fs::path& path) -> std::optional<Json> {
    if (path == a) fs::remove(b);  // gone after the listing, before its turn
    return Json::object();
  };
  // A file gone is passed over, or fails its own turn quietly.
  std::vector<ScanFailure> failures;
  EXPECT_EQ(scan(&failures), (Paths{a, c}));
  for (const ScanFailure& failure : failures) {
    EXPECT_EQ(failure.path, b);
    try {
      std::rethrow_exception(failure.failure);
    } catch (const std::exception& e) {
      EXPECT_TRUE(is_quiet_scan_failure(e)) << e.what();
    }
  }
  EXPECT_EQ(scan(), Paths{}) << "the next scan goes on without it";
  EXPECT_EQ(stored(two).status, "sent");
}

TEST_P(WatcherTest, ABrokenManifestHoldsBackOnlyTheExportsWhoseMatchingReadsIt) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not JSON", "{\"handoff_id\": "},
      {"does not fit", R"({"handoff_id": "x", "extra": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(0.0);
    // The good handoff keeps its manifest in a "manifests" folder, which the global search
    // reaches too.
    HandoffManifest broken = handoff("h1"), good = make_record("h2", true);
    good.canvas_key = "board";
    good.episode_code = "EP01";
    good.scene_code = "SC01";
    save(good);
    HandoffManifest plain = handoff("P", false);
    fs::path a = put_export(broken, "a.mp4", "a");
    fs::path b = put_export(good, "b.mp4", "b");
    // Global search: the direct lookup needs no candidate; the name pattern needs them all.
    fs::path direct = put_export(plain, "P__export.mp4", "p");
    fs::path coded = put_export(plain, "EP01_SC01_V001.mp4", "e");
    test::write_text(service->layout().manifest_path(broken), c.bytes);
    const fs::path odd = service->layout().handoffs_dir() / "odd" / "manifests" / "odd.json";
    test::write_text(odd, c.bytes);

    std::vector<ScanFailure> failures;
    EXPECT_EQ(scan(&failures), (Paths{direct, b}));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].path, coded) << "waits: the odd file might have been its handoff";
    EXPECT_EQ(failures[1].path, a);
    EXPECT_EQ(stored(good).returned_exports.size(), 1u);
    EXPECT_EQ(call_count(), 2u);

    fs::remove(odd);
    save(broken);
    EXPECT_EQ(scan(), (Paths{coded, a}));
    EXPECT_EQ(stored(good).returned_file, "EP01_SC01_V001.mp4");
    service.reset();
    fs::remove_all(sandbox / "ws");
    calls.clear();
  }
}

TEST_P(WatcherTest, AFailedManifestWriteRecordsNothingAndTriesAgain) {
  make(0.0);
  // Found in an older place than its manifest path, whose folder does not exist.
  HandoffManifest record = handoff("C1", false);
  record.canvas_key = "board";
  record.suggested_export_filename = "board cut.mp4";
  fs::remove_all(service->layout().handoffs_dir() / "C1");
  const fs::path old_place = service->layout().handoffs_dir() / "legacy" / "manifests" / "C1.json";
  fs::create_directories(old_place.parent_path());
  record.write_file(old_place);
  test::write_text(service->layout().exports_dir() / "board cut.mp4", "v");
  for (int round = 0; round < 2; ++round) {
    std::vector<ScanFailure> failures;
    EXPECT_EQ(scan(&failures), Paths{});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(failures[0].failure), std::system_error);
  }
  EXPECT_EQ(calls.size(), 2u) << "handed over again at the next stable scan";
  EXPECT_EQ(HandoffManifest::read_file(old_place).status, "sent");

  fs::create_directories(service->layout().handoffs_dir() / "board" / "manifests");
  EXPECT_EQ(scan().size(), 1u);
  EXPECT_EQ(HandoffManifest::read_file(service->layout().manifest_path(record)).status, "returned");
  EXPECT_EQ(HandoffManifest::read_file(old_place).status, "sent") << "the file read stays";
}

TEST_P(WatcherTest, AnExportReplacedWithItsOldSizeAndTimeIsReturnedAgain) {
  make(0.0);
  HandoffManifest record = handoff("h1");
  age(record);
  fs::path file = put_export(record, "cut.mp4", "first take");
  const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(file, an_hour_ago);
  EXPECT_EQ(scan(), Paths{file});
  EXPECT_EQ(scan(), Paths{}) << "unchanged: already returned";
  // Other bytes of the same size with the old modification time, as `cp -p` leaves them.
  test::write_text(file, "other take");
  fs::last_write_time(file, an_hour_ago);
  EXPECT_EQ(scan(), Paths{file});
  EXPECT_EQ(stored(record).returned_sha256, sha256_file(file));
  EXPECT_EQ(call_count(), 2u);
}

TEST_P(WatcherTest, ExportsAndManifestsReachedThroughLinksAreLeftAlone) {
  make(0.0);
  const fs::path outside = sandbox / "outside";
  test::write_text(outside / "secret.mp4", "not an export");
  // A link to a file outside, in a handoff's own export folder (its sole manifest would match
  // any name) and in the service's export folder (the name leads to a handoff).
  HandoffManifest readable = handoff("h1"), plain = handoff("h2", false);
  fs::create_directories(service->layout().export_dir(readable));
  std::error_code link_error;
  fs::create_symlink(outside / "secret.mp4", service->layout().export_dir(readable) / "linked.mp4",
                     link_error);
  if (link_error == std::errc::function_not_supported) {
    // The Windows build's standard library has no symbolic links to make (and Windows grants
    // making them only with a privilege or in developer mode).
    GTEST_SKIP() << "symbolic links cannot be made here (" << link_error.message()
                 << "), so the link checks of the scan cannot be shown";
  }
  ASSERT_FALSE(link_error) << link_error.message();
  fs::create_symlink(outside / "secret.mp4", service->layout().exports_dir() / "h2__export.mp4");
  // A handoff folder moved outside and replaced by a link to it.
  HandoffManifest moved = handoff("h3", false);
  fs::rename(service->layout().handoffs_dir() / "h3", outside / "h3");
  fs::create_directory_symlink(outside / "h3", service->layout().handoffs_dir() / "h3");
  test::write_text(service->layout().exports_dir() / "h3__export.mp4", "v");

  testing::internal::CaptureStderr();
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(scan(), Paths{});
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(nothing_observed());
  EXPECT_EQ(HandoffManifest::read_file(outside / "h3" / "manifest.json").status, "sent");
  EXPECT_NE(errors.find("through a link"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("through a link"), errors.rfind("through a link")) << "reported once";
}

TEST_P(WatcherTest, AFolderReplacedByALinkDuringAnUploadIsExaminedAgainForTheNextExport) {
  // The scan takes a folder it found real as real until its next upload; the handoff folder
  // of two exports is moved outside and linked back while the first one uploads.
  make(0.0);
  HandoffManifest record = handoff("h1");
  const fs::path a = put_export(record, "a.mp4", "first");
  put_export(record, "b.mp4", "second");
  const fs::path folder = service->layout().handoff_dir(record);
  const fs::path outside = sandbox / "outside";
  std::error_code link_error;
  reply = [&](const HandoffManifest&, const fs::path& path) -> std::optional<Json> {
    if (path == a) {
      fs::rename(folder, outside);
      fs::create_directory_symlink(outside, folder, link_error);
    }
    return std::nullopt;
  };
  testing::internal::CaptureStderr();
  scan();
  testing::internal::GetCapturedStderr();
  if (link_error == std::errc::function_not_supported) {
    GTEST_SKIP() << "symbolic links cannot be made here (" << link_error.message() << ")";
  }
  ASSERT_FALSE(link_error) << link_error.message();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, a);
}

TEST_P(WatcherTest, ReportedFailuresAreRememberedUpToABound) {
  make(0.0);
  HandoffManifest record = handoff("h1");
  put_export(record, "cut.mp4", "v");
  int attempt = 0;
  reply = [&](const HandoffManifest&, const fs::path&) -> std::optional<Json> {
    throw std::logic_error("odd failure " + std::to_string(attempt++ % 1001));
  };
  testing::internal::CaptureStderr();
  for (int round = 0; round < 1002; ++round) {
    scan();
    now = now + 1000.0;  // past every next try
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  // The first message left the memory after 1000 others, so it is reported again.
  std::size_t first = 0;
  for (std::size_t at = errors.find("watcher: odd failure 0\""); at != std::string::npos;
       at = errors.find("watcher: odd failure 0\"", at + 1)) {
    ++first;
  }
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(errors.find("watcher: odd failure 7\""), errors.rfind("watcher: odd failure 7\""));
}

TEST_P(WatcherTest, AManifestWhosePathLeavesTheWorkspaceIsNeverWritten) {
  make(0.0);
  HandoffManifest record = make_record("../../../outside", false);
  record.canvas_key = "board";
  record.suggested_export_filename = "evil.mp4";
  const fs::path place = service->layout().handoffs_dir() / "board" / "manifests" / "evil.json";
  fs::create_directories(place.parent_path());
  record.write_file(place);
  test::write_text(service->layout().exports_dir() / "evil.mp4", "v");
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(scan(), Paths{});
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(sandbox / "ws" / "outside.json"));
  EXPECT_FALSE(fs::exists(sandbox / "outside.json"));
  EXPECT_NE(errors.find("leaves the workspace"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("leaves the workspace"), errors.rfind("leaves the workspace"))
      << "reported once";
}

TEST_P(WatcherTest, TheScanResultHoldsOnlyWhatWasRecordedInIt) {
  make(0.0);
  HandoffManifest one = handoff("h1"), two = handoff("h2");
  fs::path a = put_export(one, "a.mp4", "a");
  EXPECT_EQ(scan(), Paths{a});
  fs::path b = put_export(two, "b.mp4", "b");
  EXPECT_EQ(scan(), Paths{b});
  EXPECT_EQ(scan(), Paths{});
}

TEST_P(WatcherTest, AHandoffPostedAfterItsExportMakesTheExportMatch) {
  make(0.0);
  handoff("h0");
  const fs::path file = service->layout().exports_dir() / "H7__export.mp4";
  test::write_text(file, "v");
  EXPECT_EQ(scan(), Paths{});
  EXPECT_EQ(scan(), Paths{}) << "still nobody's";
  HandoffManifest record = handoff("H7", false);
  EXPECT_EQ(scan(), Paths{file});
  EXPECT_EQ(scan(), Paths{});
  // Posted again: the new record has returned nothing yet, so the same content goes again.
  save(record);
  EXPECT_EQ(scan(), Paths{file});
  EXPECT_EQ(call_count(), 2u);
}

TEST_P(WatcherTest, AHandoffFolderMovedInWithItsExportIsFoundAtTheNextScan) {
  make(0.0);
  handoff("h0");
  EXPECT_EQ(scan(), Paths{});
  // Laid out elsewhere and moved in whole: no hint names the export or the manifest itself.
  HandoffManifest record = make_record("h9", true);
  record.project_name = "Another film";
  const fs::path handoffs = service->layout().handoffs_dir();
  const fs::path relative = service->layout().handoff_dir(record).lexically_relative(handoffs);
  const fs::path stage = sandbox / "stage";
  const fs::path manifest =
      stage / service->layout().manifest_path(record).lexically_relative(handoffs);
  fs::create_directories(manifest.parent_path());
  record.write_file(manifest);
  const fs::path staged_export =
      stage / service->layout().export_dir(record).lexically_relative(handoffs) / "cut.mp4";
  test::write_text(staged_export, "v");
  fs::rename(stage / *relative.begin(), handoffs / *relative.begin());
  EXPECT_EQ(scan(), Paths{service->layout().export_dir(record) / "cut.mp4"});
  EXPECT_EQ(stored(record).status, "returned");
}

TEST_P(WatcherTest, AnExportWhoseHintsWereLostIsFoundAllTheSame) {
  if (GetParam() == "polling") GTEST_SKIP() << "polling loses no hints";
  make(0.0);
  HandoffManifest record = handoff("h1");
  EXPECT_EQ(scan(), Paths{});
  // More changes than the system queues between two scans: the hints of the export written
  // last are lost, and the system says so.
  for (int i = 0; i < 7000; ++i) {
    test::write_text(service->layout().exports_dir() / ("note" + std::to_string(i) + ".txt"), "n");
  }
  fs::path file = put_export(record, "cut.mp4", "v");
  EXPECT_EQ(scan(), Paths{file});
}

TEST_P(WatcherTest, AnExportIsTakenWhenItsStablePeriodEndsWithoutWaitingForThePoll) {
  if (GetParam() == "polling") GTEST_SKIP() << "polling takes it at the next poll";
  real_clock = true;
  make(0.3, true, 3600.0);
  HandoffManifest record = handoff("h1");
  service->watcher().start();
  // The first scan has come and gone long before the next poll.
  ASSERT_TRUE(test::wait_until([&] { return service->watcher().mode() == "hints"; }));
  put_export(record, "cut.mp4", "v");
  EXPECT_TRUE(test::wait_until([&] { return call_count() == 1; }));
  EXPECT_TRUE(service->watcher().stop());
  EXPECT_EQ(stored(record).status, "returned");
}

TEST_P(WatcherTest, StartTwiceRunsOneThreadAndStopBeforeStartOnlySignals) {
  make(0.0, true, 0.1);
  EXPECT_TRUE(service->watcher().stop());
  HandoffManifest record = handoff("h1");
  service->watcher().start();
  service->watcher().start();
  fs::path file = put_export(record, "cut.mp4", "v");
  ASSERT_TRUE(test::wait_until([&] { return stored(record).status == "returned"; }));
  EXPECT_TRUE(service->watcher().stop());
  EXPECT_EQ(call_count(), 1u) << "one watcher handed the file over once";
  // A stopped watcher starts again.
  fs::path second = put_export(record, "second.mp4", "w");
  service->watcher().start();
  ASSERT_TRUE(test::wait_until([&] { return stored(record).returned_exports.size() == 2; }));
  EXPECT_TRUE(service->watcher().stop());
}

TEST_P(WatcherTest, TheLoopGoesOnAfterEveryKindOfFailureAndReportsOnlyOtherKinds) {
  struct Case {
    const char* what;
    std::function<void()> fail;
    bool reported;
  } cases[] = {
      {"network", [] { throw TransferFailure("connection refused"); }, false},
      {"decoding", [] { throw DecodeFailure("reply is not JSON"); }, false},
      {"file access", [] { throw std::system_error(ENOENT, std::generic_category(), "gone"); },
       false},
      {"JSON", [] { Json::parse("{").dump(); }, false},
      {"another kind", [] { throw std::logic_error("odd failure"); }, true},
      {"a mismatched manifest", [] { throw ManifestMismatch("manifest does not fit"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(0.0, true, 0.1);
    clock_leaps = true;
    HandoffManifest record = handoff("h1");
    put_export(record, "cut.mp4", "v");
    std::atomic<int> attempts{0};
    reply = [&](const HandoffManifest&, const fs::path&) -> std::optional<Json> {
      ++attempts;
      c.fail();
      return Json::object();
    };
    testing::internal::CaptureStderr();
    service->watcher().start();
    EXPECT_TRUE(test::wait_until([&] { return attempts >= 3; }));
    EXPECT_TRUE(service->watcher().stop());
    const std::string errors = testing::internal::GetCapturedStderr();
    // Every failed attempt is an upload_failed event; only the other kinds are reported as
    // a problem, and that once.
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
      // (A system that refuses background priority says so once, as under Wine.)
      if (line.find(" problem ") == std::string::npos &&
          line.find(" watcher_mode ") == std::string::npos &&
          line.find(" background_priority_refused ") == std::string::npos) {
        EXPECT_NE(line.find(" WARN upload_failed handoff=h1 file=cut.mp4 attempt="),
                  std::string::npos)
            << line;
      }
    }
    if (c.reported) {
      EXPECT_NE(errors.find("export watcher"), std::string::npos) << errors;
      EXPECT_EQ(errors.find("export watcher"), errors.rfind("export watcher")) << errors;
    } else {
      EXPECT_EQ(errors.find(" problem "), std::string::npos) << errors;
    }
    service.reset();
    fs::remove_all(sandbox / "ws");
    calls.clear();
  }
}

TEST_P(WatcherTest, StopGivesUpAfterThreeSecondsWhileAScanIsBusy) {
  make(0.0, true, 0.1);
  HandoffManifest record = handoff("h1");
  put_export(record, "cut.mp4", "v");
  std::atomic<bool> entered{false}, release{false};
  reply = [&](const HandoffManifest&, const fs::path&) -> std::optional<Json> {
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return Json::object();
  };
  service->watcher().start();
  ASSERT_TRUE(test::wait_until([&] { return entered.load(); }));
  EXPECT_FALSE(service->watcher().stop());
  service->watcher().start();  // still alive: does nothing
  release = true;
  service.reset();  // waits for the scan to end
  EXPECT_EQ(call_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, WatcherTest, ::testing::Values("polling", "hints"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tsly
