// The choice of exports a scan looks at, on its own: a tree of real folders, the system's change
// hints where it has them, and a table the test sets as the watcher would.

#include "agent/export_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/files.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// The tests share this fixture: two empty export folders on the real file system, and a table they
// read and edit by hand in the watcher's place. A test builds its own queue, changes files or
// table entries, and calls next() to run one complete scan. listed() then shows what that scan
// offered, and known() what the table holds afterwards. While hints is null the queue has only
// walks to go by; the tests that open hints also pass them to use_hints().
class ExportQueueTest : public ::testing::Test {
 protected:
  ExportQueueTest() {
    fs::create_directories(exports);
    fs::create_directories(handoffs / "h1" / "exports");
  }

  // The export files among the scan's entries, by file name.
  static Names listed(const ExportQueue::Scan& scan) {
    // A set drops order and folder, so the tests must give exports in different folders different
    // names.
    Names names;
    for (const fs::directory_entry& entry : scan.entries) {
      if (is_export_file(entry)) names.insert(path_text(entry.path().filename()));
    }
    return names;
  }
  Names known() const {
    Names names;
    // The table's keys are path texts, so each goes back through path_from_text before its file
    // name is taken.
    for (const auto& [key, watched] : table)
      names.insert(path_text(path_from_text(key).filename()));
    return names;
  }
  ExportQueue::Scan next(ExportQueue& queue) {
    // Catching up first lets begin_scan see a change the test made just before; otherwise the
    // result would depend on when the system reports it.
    if (hints) hints->catch_up();
    ExportQueue::Scan scan = queue.begin_scan(table);
    // Each begin_scan is paired with its end_scan here, so a test that scans again starts from a
    // finished scan.
    queue.end_scan(scan, 0.01);
    return scan;
  }

  test::Sandbox sandbox;  // outlives the hints, which hold its folders open
  // The two paths are built from sandbox, so they must stay declared below it.
  const fs::path handoffs = sandbox / "ws" / "handoffs";
  const fs::path exports = sandbox / "ws" / "exports";
  ExportTable table;
  std::unique_ptr<ChangeHints> hints;
};

// Temporary files of manifest writes that were cut short (a forced stop) go with the next full
// walk: those from before the service started, and those untouched for a minute. A write under
// way keeps its file.
TEST_F(ExportQueueTest, AFullWalkRemovesManifestTemporaryFilesNoWriteUses) {
  const fs::path folder = handoffs / "h1";
  const fs::path before_start = folder / "manifest.json.tmp-1-0";
  test::write_text(before_start, "{");
  const auto start = fs::file_time_type::clock::now();
  // Five seconds is well under a minute, so only the rule about files from before the start can
  // remove this one.
  fs::last_write_time(before_start, start - std::chrono::seconds(5));
  ExportQueue queue(handoffs, exports, 2.0, 2.0);
  const fs::path old = folder / "manifests" / "canvas.json.tmp-2-0";
  const fs::path in_use = folder / "manifest.json.tmp-3-0";
  test::write_text(old, "{");
  fs::last_write_time(old, start - std::chrono::seconds(120));
  // Written after the queue was made and just now, so neither rule applies to it.
  test::write_text(in_use, "{");
  next(queue);
  EXPECT_FALSE(fs::exists(before_start));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(in_use)) << "a write under way keeps its file";
}

TEST_F(ExportQueueTest, WithoutHintsEveryScanWalksAndTheTableKeepsWhatItFinds) {
  ExportQueue queue(handoffs, exports, 2.0, 2.0);
  test::write_text(exports / "a.mp4", "a");
  test::write_text(exports / "notes.txt", "not a video");
  // The upper-case extension checks that the type of an export is recognised whatever its case,
  // and that a handoff's own exports folder is walked too.
  test::write_text(handoffs / "h1" / "exports" / "b.MOV", "b");
  test::write_text(handoffs / "h1" / "manifest.json", "{}");

  ExportQueue::Scan scan = next(queue);
  EXPECT_TRUE(scan.full);
  EXPECT_EQ(listed(scan), (Names{"a.mp4", "b.MOV"}));
  // Asserted, not expected, because the next line dereferences it.
  ASSERT_TRUE(scan.global_paths);
  EXPECT_EQ(scan.global_paths->size(), 1u) << "the walk finds the manifest";
  EXPECT_EQ(known(), (Names{"a.mp4", "b.MOV"}));

  // A value no scan would set by itself: finding 7.0 after the second walk proves the entry was
  // kept and not made anew.
  table[path_text(exports / "a.mp4")].first_seen = 7.0;
  fs::remove(handoffs / "h1" / "exports" / "b.MOV");
  scan = next(queue);
  EXPECT_TRUE(scan.full);
  EXPECT_EQ(known(), Names{"a.mp4"}) << "gone from the walk, gone from the table";
  EXPECT_EQ(table[path_text(exports / "a.mp4")].first_seen, 7.0) << "an entry keeps its state";
  EXPECT_FALSE(queue.hints_active());
}

TEST_F(ExportQueueTest, WithHintsAScanLooksOnlyAtWhatCanHaveChanged) {
  hints = open_change_hints();
  if (!hints) GTEST_SKIP() << "this system offers no change hints";
  ExportQueue queue(handoffs, exports, 2.0, 2.0);
  test::write_text(exports / "a.mp4", "a");
  test::write_text(handoffs / "h1" / "exports" / "b.mp4", "b");
  // Both exports were written before the queue got its hints, so it is the first full walk that
  // has to find them.
  queue.use_hints(*hints);
  ASSERT_TRUE(queue.hints_active());

  EXPECT_TRUE(next(queue).full) << "the first scan walks";
  EXPECT_EQ(known(), (Names{"a.mp4", "b.mp4"}));
  ExportQueue::Scan scan = next(queue);
  EXPECT_FALSE(scan.full);
  EXPECT_EQ(listed(scan), Names{}) << "nothing changed, nothing waits";

  struct Case {
    const char* what;
    std::function<void()> change;
    Names expected;
  };
  // The cases run in order on one queue and one table, and each builds on the files left by those
  // before it: c.mp4 from the first is expected again after the manifest is written.
  const Case cases[] = {
      {"a new export", [&] { test::write_text(exports / "c.mp4", "c"); }, {"c.mp4"}},
      {"an export written again", [&] { test::write_text(exports / "a.mp4", "a2"); }, {"a.mp4"}},
      {"an export whose last turn was not quiet",
       [&] { table[path_text(exports / "a.mp4")].turn = ExportTurn::again; },
       {"a.mp4"}},
      {"a manifest written: every known export",
       [&] {
         // Ends the state set by the previous case. Left at again, a.mp4 would also be listed in
         // the last case, which expects nothing.
         table[path_text(exports / "a.mp4")].turn = ExportTurn::quiet;
         test::write_text(handoffs / "h1" / "manifest.json", "{}");
       },
       {"a.mp4", "b.mp4", "c.mp4"}},
      {"a new handoff folder with an export in it",
       [&] {
         // Built outside the workspace and moved in with one rename, so d.mp4 is already in the
         // folder when it appears and the scan has to look inside. The known exports are expected
         // as well, as after a written manifest.
         fs::create_directories(sandbox / "staged" / "exports");
         test::write_text(sandbox / "staged" / "exports" / "d.mp4", "d");
         fs::rename(sandbox / "staged", handoffs / "h2");
       },
       {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}},
      {"a source being downloaded changes nothing",
       [&] { test::write_text(handoffs / "h1" / "source.mp4.part", "…"); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    scan = next(queue);
    // A full walk would list every export and hide whether the hints had narrowed the scan.
    EXPECT_FALSE(scan.full);
    EXPECT_EQ(listed(scan), c.expected);
  }

  fs::remove(exports / "c.mp4");
  next(queue);
  EXPECT_EQ(known(), (Names{"a.mp4", "b.mp4", "d.mp4"})) << "a removed export leaves the table";
}

TEST_F(ExportQueueTest, TheNextScanIsDueWhenTheFirstWaitingExportBecomesStable) {
  hints = open_change_hints();
  if (!hints) GTEST_SKIP() << "this system offers no change hints";
  // The poll pause (3.0) and the stable time (2.0) differ here, so each result below shows which
  // of them decided it.
  ExportQueue queue(handoffs, exports, 3.0, 2.0);
  test::write_text(exports / "a.mp4", "a");
  test::write_text(exports / "b.mp4", "b");
  queue.use_hints(*hints);
  EXPECT_EQ(queue.seconds_to_next_scan(table, 100.0), 0.0) << "the first walk is due";
  next(queue);
  EXPECT_FALSE(queue.pending());
  EXPECT_GT(queue.seconds_to_next_scan(table, 100.0), 30.0) << "only the next full walk";

  // The scan above put both exports in the table, so looking up b.mp4 later adds no entry and this
  // reference stays good.
  WatchedExport& a = table[path_text(exports / "a.mp4")];
  a.turn = ExportTurn::unstable;
  a.observed = true;
  // Stable at 99.5 + 2.0 = 101.5, which is 1.5 seconds after the given time of 100.0.
  a.first_seen = 99.5;
  EXPECT_NEAR(queue.seconds_to_next_scan(table, 100.0), 1.5, 0.05);
  // b.mp4 alone would wait for the poll pause of 3.0; the earlier of the two times wins, so the
  // answer stays 1.5.
  table[path_text(exports / "b.mp4")].turn = ExportTurn::again;
  EXPECT_NEAR(queue.seconds_to_next_scan(table, 100.0), 1.5, 0.05) << "before the poll pause";
  // Stable since 80.0 + 2.0 = 82.0, which is 18 seconds ago; the wait stops at zero and does not
  // go negative.
  a.first_seen = 80.0;
  EXPECT_NEAR(queue.seconds_to_next_scan(table, 100.0), 0.0, 0.05) << "overdue";
  // With a.mp4 quiet, only b.mp4 still waits, and its pause decides.
  a.turn = ExportTurn::quiet;
  EXPECT_NEAR(queue.seconds_to_next_scan(table, 100.0), 3.0, 0.05) << "the poll pause";
}

}  // namespace
}  // namespace tsly
