#include "common/sha256.hpp"

#include <gtest/gtest.h>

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
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 251);
    auto path = sandbox / ("f" + std::to_string(size));
    test::write_text(path, bytes);
    std::string whole = sha256_file(path, 1 << 20);
    EXPECT_EQ(sha256_file(path, 1000), whole) << size;
    EXPECT_EQ(sha256_file(path, 1), whole) << size;
  }
}

TEST(Sha256File, MissingFileFailsNamingIt) {
  test::Sandbox sandbox;
  try {
    sha256_file(sandbox / "gone.mp4");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("gone.mp4"), std::string::npos);
  }
}

}  // namespace
}  // namespace tsly
