#include "common/text.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/utf8.hpp"

namespace tsly {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  plain  ", "plain"},
      {"\t\n\r\v\f x y \n", "x y"},
      {"\u3000镜头\u3000", "镜头"},              // ideographic space
      {"\u00a0\u2003a\u2028\u0085", "a"},        // no-break, em space, line separator, NEL
      {"\u200bword\ufeff", "\u200bword\ufeff"},  // zero-width space and BOM are not white space
      {" \u3000\t ", ""},
      {"", ""},
      {"a \u3000 b", "a \u3000 b"},  // inner white space stays
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(TextTest, FullCaseFoldingAndUpperCasing) {
  struct Case {
    std::string in, folded, upper;
  } cases[] = {
      {"JianyingPro.EXE", "jianyingpro.exe", "JIANYINGPRO.EXE"},
      {"Straße", "strasse", "STRASSE"},   // one letter becomes two
      {"ﬁle", "file", "FILE"},            // ligature
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ"},  // folding has no final-sigma rule
      {"ep01_sc03", "ep01_sc03", "EP01_SC03"},
      {"镜头A", "镜头a", "镜头A"},
      {"İ", "i\u0307", "İ"},        // folds to two code points, upper-cases to itself
      {"ŉ", "\u02bcn", "\u02bcN"},  // both mappings longer than the letter
      {"ΐ", "\u03b9\u0308\u0301", "\u0399\u0308\u0301"},  // three code points
      {"ẞ", "ss", "ẞ"},                                   // capital sharp s
      {"\uab70", "\u13a0", "\u13a0"},                     // Cherokee folds to its capital letters
      {"𐐨𐐀", "𐐨𐐨", "𐐀𐐀"},                                 // outside the BMP
      {"ǅ", "ǆ", "Ǆ"},                                    // title-case digraph
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold_case(c.in), c.folded) << c.in;
    EXPECT_EQ(upper_case(c.in), c.upper) << c.in;
  }
  EXPECT_TRUE(equal_ignoring_case("STRASSE.mp4", "straße.MP4"));
  EXPECT_FALSE(equal_ignoring_case("a.mp4", "a.mp"));
}

TEST(TextTest, AsciiCaseRulesLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM/Ä"), "https://example.com/Ä");
  EXPECT_EQ(ascii_lower(std::string("A\xC3\x28Z", 4)), std::string("a\xC3\x28z", 4))
      << "ill-formed bytes stay as they are";
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"[", "{", false},
      {"@", "`", false},
      {"ÄB", "äb", false},
      {"ab", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a;
}

TEST(TextTest, LengthsAndCutsCountCodePoints) {
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count("镜头-01"), 5u);
  EXPECT_EQ(code_point_count("a🎬"), 2u);
  EXPECT_EQ(first_code_points("镜头-01", 2), "镜头");
  EXPECT_EQ(first_code_points("a🎬b", 2), "a🎬");
  EXPECT_EQ(first_code_points("short", 100), "short");
  EXPECT_EQ(first_code_points("abc", 0), "");
}

TEST(TextTest, RunsAreReplacedOnce) {
  EXPECT_EQ(collapse_white_space("a \t\u3000\u3000b  c"), "a b c");
  auto is_digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  EXPECT_EQ(replace_runs("a12b3", is_digit, "#"), "a#b#");
  EXPECT_EQ(replace_runs("", is_digit, "#"), "");
  EXPECT_EQ(trim_ascii(". .name. .", " ."), "name");
  EXPECT_EQ(trim_ascii("...", "."), "");
}

// Ill-formed bytes never fail and never survive: each bad sequence reads as U+FFFD.
TEST(TextTest, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string bad[] = {"\xff",
                             "a\xc3",
                             "\xc0\xaf",
                             "\xed\xa0\x80",
                             "\xf4\x90\x80\x80",
                             "\xe9\x95",
                             std::string("x\0y", 3)};
  for (const std::string& text : bad) {
    for (const std::string& out :
         {valid_utf8(text), trim_white_space(text), fold_case(text), upper_case(text),
          first_code_points(text, 2), collapse_white_space(text), trim_ascii(text, " ")}) {
      EXPECT_TRUE(is_valid_utf8(out)) << "input " << testing::PrintToString(text);
    }
  }
  EXPECT_EQ(valid_utf8("a\xff"
                       "b"),
            "a\ufffd"
            "b");
  EXPECT_EQ(code_point_count("a\xff"
                             "b"),
            3u);
  EXPECT_EQ(fold_case("\xff"
                      "A\xc3\x9f"),
            "\ufffd"
            "ass");
  EXPECT_EQ(trim_white_space(" \xff "), "\ufffd");
  EXPECT_EQ(first_code_points("\xe9\x95\x9c\xe9", 2), "镜\ufffd");

  // One U+FFFD for each maximal subpart: the longest start of a well-formed sequence, or a byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xe9\x95", "\ufffd"},                            // cut short
      {"\xf0\x9f\x8e", "\ufffd"},                        // cut short
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},            // surrogate
      {"\xe0\x80\xaf", "\ufffd\ufffd\ufffd"},            // overlong
      {"\xc3x\xe9\x95y", "\ufffdx\ufffdy"},              // broken by ASCII
      {"\xef\xbf\xbd", "\ufffd"},                        // a real U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(code_point_count(c.in), code_point_count(c.out)) << testing::PrintToString(c.in);
  }
}

TEST(TextTest, CaseMappingIsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 2000; ++i) {
        if (fold_case("Straße镜头") != "strasse镜头" || upper_case("ß") != "SS") ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace tsly
