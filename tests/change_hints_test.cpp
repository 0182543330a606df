// The system's change hints on their own: what a caller that has caught up is given.

#include "common/change_hints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;

bool names(const ChangeBatch& batch, const fs::path& path) {
  return std::find(batch.changed.begin(), batch.changed.end(), path) != batch.changed.end();
}

// Every round's change must be in the batch taken right after catch_up(), never a round
// later: the watcher's scan that follows it relies on that. The marker itself is never named.
TEST(ChangeHints, AfterCatchingUpEveryEarlierChangeCanBeTaken) {
  test::Sandbox sandbox;  // outlives the watch, which holds its folder open
  std::unique_ptr<ChangeHints> hints = open_change_hints();
  if (!hints) GTEST_SKIP() << "this system offers no change hints";
  const fs::path root = sandbox / "root";
  fs::create_directories(root);
  ASSERT_TRUE(hints->watch(root, true));
  for (int round = 0; round < 60; ++round) {
    const fs::path file = root / ("round-" + std::to_string(round) + ".mp4");
    test::write_text(file, "v");
    hints->catch_up();
    const ChangeBatch batch = hints->wait(0);
    EXPECT_TRUE(names(batch, file)) << "round " << round;
    EXPECT_FALSE(names(batch, root / ChangeHints::MARKER_NAME)) << "round " << round;
  }
}

// The entries of a watched tree are named by their folders' present paths while folders are
// renamed, removed by the dozen and created: a large tree's watches are kept compactly and
// tidied as folders go, and none of that may name an entry by a stale or foreign path.
TEST(ChangeHints, EntriesAreNamedByThePresentPathsOfTheirFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine's ReadDirectoryChangesW loses a watched subtree's hints once a folder in "
                  "it is renamed; this covers the inotify back end's table of watches";
#endif
  test::Sandbox sandbox;
  std::unique_ptr<ChangeHints> hints = open_change_hints();
  if (!hints) GTEST_SKIP() << "this system offers no change hints";
  const fs::path root = sandbox / "root";
  fs::create_directories(root / "a" / "b" / "c");
  for (int i = 0; i < 40; ++i) fs::create_directories(root / ("keep-" + std::to_string(i)) / "sub");
  for (int i = 0; i < 120; ++i)
    fs::create_directories(root / ("gone-" + std::to_string(i)) / "sub");
  ASSERT_TRUE(hints->watch(root, true));

  // Each step changes the tree, then writes files whose hints must name them where they are.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<fs::path> written;
  };
  std::vector<fs::path> kept;
  for (int i = 0; i < 40; ++i)
    kept.push_back(root / ("keep-" + std::to_string(i)) / "sub" / "k.mp4");
  const std::vector<Step> steps = {
      {"a folder renamed inside the tree",
       [&] { fs::rename(root / "a", root / "renamed"); },
       {root / "renamed" / "b" / "c" / "x.mp4", root / "renamed" / "y.mp4"}},
      {"most folders removed",
       [&] {
         for (int i = 0; i < 120; ++i) fs::remove_all(root / ("gone-" + std::to_string(i)));
       },
       kept},
      {"folders created after the removal",
       [&] { fs::create_directories(root / "new" / "deeper"); },
       {root / "new" / "z.mp4"}},
      {"a file in a folder created before the last batch",
       [] {},
       {root / "new" / "deeper" / "w.mp4", root / "renamed" / "b" / "again.mp4"}},
  };
  for (const Step& step : steps) {
    step.change();
    hints->catch_up();
    hints->wait(0);
    for (const fs::path& file : step.written) test::write_text(file, "v");
    hints->catch_up();
    const ChangeBatch batch = hints->wait(0);
    for (const fs::path& file : step.written) {
      EXPECT_TRUE(names(batch, file)) << step.what << ": " << file;
    }
    for (const fs::path& named : batch.changed) {
      EXPECT_TRUE(named.parent_path() == root || fs::exists(named.parent_path()))
          << step.what << ": " << named << " lies in no present folder";
    }
  }
}

}  // namespace
}  // namespace tsly
