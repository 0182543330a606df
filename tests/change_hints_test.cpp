// The system's change hints on their own: what a caller that has caught up is given.

#include "common/change_hints.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace tsly
