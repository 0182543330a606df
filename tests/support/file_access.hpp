#pragma once
// Whether a file the programs wrote keeps other users out, asked of the system the tests run on.

#include <filesystem>
#include <string>

namespace tsly::test {

struct FileAccessCheck {
  bool shown = false;  // false: the system cannot show it here (`beyond` then holds the reason)
  // What the file grants beyond its owner, "" for nothing: on POSIX any group or other
  // permission bit ("mode 0644"); on Windows any right its access list gives Everyone or Users
  // that the user's profile folder does not give them too.
  std::string beyond;
};

FileAccessCheck access_beyond_owner(const std::filesystem::path& file);

}  // namespace tsly::test

// Asserts that `file` keeps other users out, or skips the test with the reason the system
// cannot show it.
#define EXPECT_OWNER_ONLY_OR_SKIP(file)                                                   \
  do {                                                                                    \
    const ::tsly::test::FileAccessCheck check_ = ::tsly::test::access_beyond_owner(file); \
    if (!check_.shown) GTEST_SKIP() << check_.beyond;                                     \
    EXPECT_EQ(check_.beyond, "") << (file);                                               \
  } while (false)
