/*
 * Checks the digest of a file and the block stream against files written into a sandbox that each
 * test makes for itself. The digest tests compare sha256_file with known digests, and with its own
 * answer at other block sizes. The stream tests pull blocks with next() until an empty one marks
 * the end, while a callback given to the stream receives the bytes on the reading thread. What the
 * callback gathers and what next() hands out are compared only once the stream is gone.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "common/file_blocks.hpp"
#include "common/os.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

TEST(Sha256File, KnownDigests) {
  test::Sandbox sandbox;
  test::write_text(sandbox / "empty", "");
  test::write_text(sandbox / "abc", "abc");
  EXPECT_EQ(sha256_file(sandbox / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(sandbox / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Files of several blocks are read ahead on a second thread; the digest must not depend on
// where the block boundaries fall.
TEST(Sha256File, BlockBoundariesDoNotChangeTheDigest) {
  test::Sandbox sandbox;
  for (std::size_t size : {0u, 1u, 999u, 1000u, 1001u, 4000u, 4007u, 12345u}) {
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 1000, so blocks start at
    // different points of it: byte 0 is 0 and byte 1000 is 7000 % 251 = 223. Blocks lost or
    // swapped would therefore change the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 251);
    auto path = sandbox / ("f" + std::to_string(size));
    test::write_text(path, bytes);
    // A block of 1048576 bytes holds even the largest file here (12345) whole, so this digest
    // involves no boundary inside the data and serves as the reference.
    std::string whole = sha256_file(path, 1 << 20);
    EXPECT_EQ(sha256_file(path, 1000), whole) << size;
    EXPECT_EQ(sha256_file(path, 1), whole) << size;
  }
}

TEST(Sha256File, MissingFileFailsNamingIt) {
  test::Sandbox sandbox;
  try {
    sha256_file(sandbox / "gone.mp4");
    // Reached only when nothing was thrown; an exception of another type passes the handler and
    // fails the test as well.
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("gone.mp4"), std::string::npos);
  }
}

}  // namespace
}  // namespace tsly

namespace tsly {
namespace {

// The stream an upload sends from: it hands out the first `limit` bytes (or the whole of a
// shorter file) in order, and its reading thread sees exactly those bytes, so a digest taken
// there is the digest of what was sent.
TEST(FileBlockStream, HandsOutAndDigestsExactlyTheBytesUpToTheLimit) {
  test::Sandbox sandbox;
  // The limits fall below, on and above the file size. With 4007 bytes, limit 2500 ends inside a
  // block (1000, 1000, 500), limit 3000 ends on a boundary with file left over, and limit 9000
  // meets the end of the file first.
  struct Case {
    std::size_t file_size;
    std::uint64_t limit;
    std::size_t block_size, depth;
  } cases[] = {
      {0, 0, 1000, 2},       {0, 10, 1000, 2},      {1, 1, 1000, 2},       {999, 999, 1000, 2},
      {1000, 1000, 1000, 2}, {2000, 2000, 1000, 3}, {4007, 4007, 1000, 4}, {4007, 2500, 1000, 4},
      {4007, 3000, 1000, 2}, {4007, 9000, 1000, 2}, {12345, 12345, 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_size) + " bytes, limit " + std::to_string(c.limit) +
                 ", blocks of " + std::to_string(c.block_size));
    std::string bytes(c.file_size, '\0');
    for (std::size_t i = 0; i < c.file_size; ++i) bytes[i] = static_cast<char>((i * 7) % 251);
    auto path = sandbox / "export.mp4";
    test::write_text(path, bytes);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(open_file_for_reading(path),
                                                            &std::fclose);
    ASSERT_TRUE(file);
    // The callback holds references to these, so they are declared outside the stream's scope and
    // outlive it.
    std::string digested, handed;
    {
      FileBlockStream stream(file.get(), c.limit, c.block_size, c.depth,
                             [&](const unsigned char* data, std::size_t n) {
                               digested.append(reinterpret_cast<const char*>(data), n);
                             });
      for (auto block = stream.next("export.mp4"); !block.empty();
           block = stream.next("export.mp4")) {
        ASSERT_LE(block.size(), c.block_size);
        handed.append(reinterpret_cast<const char*>(block.data()), block.size());
      }
      // The end must be lasting: asking again after the empty block gives another empty one.
      EXPECT_TRUE(stream.next("export.mp4").empty());
    }
    // substr stops at the end of the string, so limit 9000 on 4007 bytes expects 4007.
    const std::string expected = bytes.substr(0, static_cast<std::size_t>(c.limit));
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(digested, expected);
  }
}

TEST(FileBlockStream, WhatTheReadingThreadThrowsReachesTheCaller) {
  test::Sandbox sandbox;
  auto path = sandbox / "export.mp4";
  test::write_text(path, std::string(5000, 'x'));
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(open_file_for_reading(path),
                                                          &std::fclose);
  ASSERT_TRUE(file);
  std::size_t seen = 0;
  // The running count is 1000, then 2000, and neither is above 2000; the third block makes it 3000
  // and throws.
  FileBlockStream stream(file.get(), 5000, 1000, 2, [&](const unsigned char*, std::size_t n) {
    seen += n;
    if (seen > 2000) throw std::runtime_error("digest refused");
  });
  // The two good blocks must still come out in full, even if reading ahead has already run into
  // the throw.
  EXPECT_EQ(stream.next("export.mp4").size(), 1000u);
  EXPECT_EQ(stream.next("export.mp4").size(), 1000u);
  EXPECT_THROW(
      {
        try {
          stream.next("export.mp4");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "digest refused");
          // Thrown again so that EXPECT_THROW sees it; the handler is there only to check that the
          // message survived the change of thread.
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace tsly
