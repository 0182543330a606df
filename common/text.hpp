#pragma once
// Text rules every name and comparison uses: Unicode white space, full case folding and
// upper-casing, lengths and cuts in code points. All functions take UTF-8 and give valid UTF-8;
// an ill-formed byte sequence in the input is read as one U+FFFD REPLACEMENT CHARACTER, so no
// input makes them fail or yields broken text. They keep no state between calls and may be
// called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tsly {

// True for code points with the Unicode White_Space property (tab, line breaks, U+3000, ...).
bool is_white_space(char32_t c);

// True when every byte of `text` is below 0x80.
bool is_ascii(std::string_view text);

// `text` with every ill-formed byte sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// `text` without white space at either end.
std::string trim_white_space(std::string_view text);

// `text` without the given ASCII characters at either end.
std::string trim_ascii(std::string_view text, std::string_view characters);

// Full Unicode case folding ("Straße" -> "strasse").
std::string fold_case(std::string_view text);

// Full Unicode upper-casing in the root locale ("straße" -> "STRASSE").
std::string upper_case(std::string_view text);

// `text` with the ASCII letters A to Z lower-cased and every other byte as it is: for protocol
// words (URL schemes, host names, header names, file extensions) that are ASCII by definition.
std::string ascii_lower(std::string_view text);

// Whether both texts are equal when ASCII letters are compared without regard to case; other
// bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether both texts are equal after full case folding.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Number of code points.
std::size_t code_point_count(std::string_view text);

// The first `count` code points of `text` (all of it when it is shorter).
std::string first_code_points(std::string_view text, std::size_t count);

// `text` with each run of one or more code points for which `in_run` holds replaced by
// `replacement`.
std::string replace_runs(std::string_view text, bool (*in_run)(char32_t),
                         std::string_view replacement);

// `text` with each run of white space replaced by one space.
std::string collapse_white_space(std::string_view text);

}  // namespace tsly
