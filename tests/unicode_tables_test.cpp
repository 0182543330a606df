// The text rules run on tables generated from the Unicode Character Database; ICU, built from the
// same database, is the reference they are checked against here, for every code point.

#include "common/unicode_tables.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace tsly {
namespace {

constexpr int MAX_REPORTED = 20;  // mismatches shown before the test only counts them

std::string version_text(const UVersionInfo v) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d", v[0], v[1], v[2]);
  return text;
}

std::string icu_version() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  return version_text(v);
}

std::string hex(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

std::u16string utf16_of(char32_t c) {
  char16_t units[2];
  int32_t length = 0;
  U16_APPEND_UNSAFE(units, length, c);
  return std::u16string(units, static_cast<std::size_t>(length));
}

std::string utf8_of(const std::u16string& text) {
  std::string out(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length,
              reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
              &error);
  EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// ICU's full case folding (default options) or root-locale upper-casing of `text`.
std::u16string icu_map(const std::u16string& text, bool fold) {
  std::u16string out(text.size() * 3 + 8, u'\0');
  UErrorCode error = U_ZERO_ERROR;
  auto* dest = reinterpret_cast<UChar*>(out.data());
  const auto* src = reinterpret_cast<const UChar*>(text.data());
  const auto capacity = static_cast<int32_t>(out.size());
  const auto length = static_cast<int32_t>(text.size());
  const int32_t written =
      fold ? u_strFoldCase(dest, capacity, src, length, U_FOLD_CASE_DEFAULT, &error)
           : u_strToUpper(dest, capacity, src, length, "", &error);
  EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Whether the code point takes part in the comparison. When ICU and the tables come from
// different Unicode versions, only code points assigned in both are compared: a code point ICU
// does not know, or knows from a version newer than the tables', is left out. Mappings of code
// points assigned in both can still differ between versions (a new case partner for an old
// letter); such a difference fails the test and has to be looked at.
bool compared(char32_t c, const std::string& table_version, bool same_version) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;  // surrogates are not text
  if (same_version) return true;
  if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) return false;
  UVersionInfo age, tables;
  u_charAge(static_cast<UChar32>(c), age);
  u_versionFromString(tables, table_version.c_str());
  return !std::lexicographical_compare(tables, tables + U_MAX_VERSION_LENGTH, age,
                                       age + U_MAX_VERSION_LENGTH);  // age <= tables' version
}

TEST(UnicodeTablesTest, VersionsOfTablesAndIcu) {
  // Both come from Unicode 15.0.0 on Debian 12 (unicode-data 15.0.0, ICU 72). Should they part,
  // the code point comparisons below narrow to the code points both know.
  RecordProperty("tables", std::string(unicode::version()));
  RecordProperty("icu", icu_version());
  if (unicode::version() != icu_version()) {
    std::printf("Unicode %s in the tables, %s in ICU: comparing code points assigned in both\n",
                std::string(unicode::version()).c_str(), icu_version().c_str());
  }
  EXPECT_FALSE(unicode::version().empty());
}

TEST(UnicodeTablesTest, EveryCodePointMapsAsInIcu) {
  const std::string table_version(unicode::version());
  const bool same_version = table_version == icu_version();
  int fold_mismatches = 0, upper_mismatches = 0, space_mismatches = 0, checked = 0;
  int folded = 0, uppered = 0, spaces = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!compared(c, table_version, same_version)) continue;
    ++checked;
    const std::u16string text16 = utf16_of(c);
    const std::string text = utf8_of(text16);

    const std::string icu_folded = utf8_of(icu_map(text16, true));
    const std::string our_folded = fold_case(text);
    folded += icu_folded != text;
    if (our_folded != icu_folded && fold_mismatches++ < MAX_REPORTED) {
      ADD_FAILURE() << "folding of " << hex(c) << ": " << testing::PrintToString(our_folded)
                    << ", ICU " << testing::PrintToString(icu_folded);
    }

    const std::string icu_upper = utf8_of(icu_map(text16, false));
    const std::string our_upper = upper_case(text);
    uppered += icu_upper != text;
    if (our_upper != icu_upper && upper_mismatches++ < MAX_REPORTED) {
      ADD_FAILURE() << "upper-casing of " << hex(c) << ": " << testing::PrintToString(our_upper)
                    << ", ICU " << testing::PrintToString(icu_upper);
    }

    const bool icu_space = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    spaces += icu_space;
    if (is_white_space(c) != icu_space && space_mismatches++ < MAX_REPORTED) {
      ADD_FAILURE() << "White_Space of " << hex(c) << ": ICU says " << icu_space;
    }
  }
  EXPECT_EQ(fold_mismatches, 0);
  EXPECT_EQ(upper_mismatches, 0);
  EXPECT_EQ(space_mismatches, 0);
  if (same_version) {
    EXPECT_EQ(checked, 0x110000 - 0x800);
  }
  // What ICU maps is far from nothing, so the comparison above is not identity against identity.
  EXPECT_GT(folded, 1400);
  EXPECT_GT(uppered, 1400);
  EXPECT_EQ(spaces, 25);
}

// Full folding and root upper-casing take no context, so a text maps as its code points do; one
// text of every compared code point checks that, and the growth of the output.
TEST(UnicodeTablesTest, WholeTextMapsAsInIcu) {
  const std::string table_version(unicode::version());
  const bool same_version = table_version == icu_version();
  std::u16string text16;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (compared(c, table_version, same_version)) text16 += utf16_of(c);
  }
  const std::string text = utf8_of(text16);
  EXPECT_TRUE(fold_case(text) == utf8_of(icu_map(text16, true)));
  EXPECT_TRUE(upper_case(text) == utf8_of(icu_map(text16, false)));
}

// Ill-formed UTF-8 reads as ICU reads it: one U+FFFD for each maximal subpart. Every text of one
// or two bytes, and every text of three or four bytes from the bytes where the rules change.
TEST(UnicodeTablesTest, IllFormedUtf8IsReplacedAsInIcu) {
  auto icu_read = [](const std::string& bytes) {
    std::vector<UChar> units(bytes.size() + 1);
    int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &length, bytes.data(),
                         static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &error);
    EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
    return std::u16string(units.begin(), units.begin() + length);
  };
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const unsigned char edges[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        texts.push_back({char(a), char(b), char(c)});
        for (unsigned char d : edges) texts.push_back({char(a), char(b), char(c), char(d)});
      }
    }
  }
  int mismatches = 0;
  for (const std::string& bytes : texts) {
    const std::u16string read = icu_read(bytes);
    const std::string expected = utf8_of(read);
    const bool same =
        valid_utf8(bytes) == expected && fold_case(bytes) == utf8_of(icu_map(read, true)) &&
        code_point_count(bytes) ==
            static_cast<std::size_t>(u_countChar32(reinterpret_cast<const UChar*>(read.data()),
                                                   static_cast<int32_t>(read.size())));
    if (!same && mismatches++ < MAX_REPORTED) {
      ADD_FAILURE() << testing::PrintToString(bytes) << " reads as "
                    << testing::PrintToString(valid_utf8(bytes)) << ", ICU "
                    << testing::PrintToString(expected);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tsly
