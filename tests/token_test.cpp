/*
 * Round-trips tokens through protect_token and unprotect_token, checks the key file's permissions,
 * and expects an empty string for text that cannot be opened. The fixture points the configuration
 * home into a sandbox, where the key file appears.
 */
#include "common/token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  // Must stay below sandbox: it is built from that path and destroyed before it.
  test::ScopedConfigHome config_home{sandbox.path()};
};

TEST_F(TokenTest, RoundTripAndKeyFileIsPrivate) {
  for (const std::string& token :
       std::vector<std::string>{"abc", "令牌-ß-🎬", std::string(1000, 'x')}) {
    std::string stored = protect_token(token);
    // With position 0, rfind can match only at the start, so this tests the prefix.
    EXPECT_EQ(stored.rfind(PROTECTED_TOKEN_PREFIX, 0), 0u);
    EXPECT_EQ(stored.find(token), std::string::npos);
    EXPECT_EQ(unprotect_token(stored), token);
  }
  struct stat st {};
  ASSERT_EQ(stat((sandbox / "tsly-jianying-bridge/token.key").c_str(), &st), 0);
  // The mask drops the file type bits also held in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(TokenTest, EmptyStaysEmptyAndPlainPassesThrough) {
  EXPECT_EQ(protect_token(""), "");
  EXPECT_EQ(unprotect_token(""), "");
  EXPECT_EQ(unprotect_token("plain-token"), "plain-token");
}

TEST_F(TokenTest, ForeignOrDamagedTextGivesEmptyToken) {
  std::string stored = protect_token("secret");
  std::string tampered = stored;
  std::string prefix = PROTECTED_TOKEN_PREFIX;
  // A character in the middle carries all six of its bits (the last ones may be padding).
  char& c = tampered[prefix.size() + 20];
  // An existing A becomes B, so the character changes whatever it was.
  c = c == 'A' ? 'B' : 'A';
  for (const std::string& text : {tampered, prefix + "!!!", prefix + "", prefix + "QUJD"}) {
    EXPECT_EQ(unprotect_token(text), "") << text;
  }
  // Another user's key: the same text no longer opens.
  std::filesystem::remove(sandbox / "tsly-jianying-bridge/token.key");
  // The result is ignored; the call is there to put a new key in place.
  protect_token("other");
  EXPECT_EQ(unprotect_token(stored), "");
}

}  // namespace
}  // namespace tsly
