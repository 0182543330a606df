/*
 * Checks base64 both ways: known pairs must encode and decode back, and malformed text must decode
 * to nothing rather than a partial result.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace tsly {
namespace {

TEST(Base64, EncodingFollowsTheStandardVectorsAndDecodesBack) {
  // FB FF splits into 62, 63, 60, hence "+/8="; the explicit length in the last row keeps its
  // leading zero byte.
  struct Case {
    std::string bytes, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xFB\xFF", 2), "+/8="},
               {std::string("\0\x80\xFF", 3), "AID/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.encoded) << c.bytes;
    EXPECT_EQ(base64_decode(c.encoded), c.bytes) << c.encoded;
  }
}

TEST(Base64, DecodingRefusesWhatIsNotPaddedStandardBase64) {
  // Missing, misplaced or surplus padding, whitespace and the URL-safe - and _ each refuse the
  // whole text.
  for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "=Zg=", "Zg=a", "Zm9v\n", "Zm-v", "Zm_v",
                           "Zm 9v", "Zm9v====", "===="}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tsly
