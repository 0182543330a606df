#pragma once
// Case mappings and White_Space of single code points, from tables generated out of the Unicode
// Character Database (tools/gen_unicode_tables.py writes unicode_tables.cpp). The same tables are
// used on every platform, so the text rules give the same results everywhere. The tables are
// constant: any thread may call these functions.

#include <cstdint>
#include <string_view>

namespace tsly::unicode {

// One to three code points.
struct Mapping {
  char32_t code_points[3];
  std::uint8_t length;
};

// The Unicode version the tables were generated from, such as "15.0.0".
std::string_view version();

// Full case folding of `c` (CaseFolding.txt statuses C and F); `c` itself when it has none.
Mapping full_folding(char32_t c);

// Full upper-casing of `c` in the root locale (the simple mapping, or the unconditional one of
// SpecialCasing.txt); `c` itself when it has none.
Mapping full_upper_case(char32_t c);

// Whether `c` has the White_Space property.
bool white_space(char32_t c);

}  // namespace tsly::unicode
