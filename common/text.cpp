/*
 * Cleans, trims, case-maps, counts and cuts UTF-8 text. Work that goes code point by code point is
 * a small lambda given to for_each_code_point, which decodes the bytes and substitutes the
 * replacement for broken sequences, so the lambda only decides what to keep. Case mapping has its
 * own loop in map_case, because it copies unchanged stretches in one go. Several functions test
 * is_ascii first and then work on bytes, which gives the same result for such text without
 * decoding.
 */
#include "common/text.hpp"

#include <cstdint>

#include "common/unicode_tables.hpp"
#include "common/utf8.hpp"

namespace tsly {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Calls visit(code point, its UTF-8 bytes) for each code point; an ill-formed sequence (its
// maximal subpart) is visited as U+FFFD with the replacement's bytes.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      visit(static_cast<char32_t>(s[i]), text.substr(i, 1));
      ++i;
      continue;
    }
    // decode_utf8 moves i past the sequence, so the start is saved to cut out the original bytes
    // afterwards.
    const std::size_t start = i;
    const char32_t c = decode_utf8(s, length, i);
    if (c == ILL_FORMED_UTF8) {
      visit(char32_t{0xFFFD}, REPLACEMENT);
    } else {
      visit(c, text.substr(start, i - start));
    }
  }
}

// `text` with the ASCII letters between `from` and `to` shifted to the other case.
std::string shift_ascii_case(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    // Upper and lower case ASCII letters differ only in bit 0x20: 'A' 0x41 becomes 'a' 0x61. This
    // holds for letters alone, hence the range test.
    if (c >= from && c <= to) c = static_cast<char>(c ^ 0x20);
  }
  return out;
}

// Picks the shortest form by the size of `c`. U+00DF, for example, takes two bytes: 0xC0 | 3 and
// 0x80 | 0x1F, which is C3 9F.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `text` with each code point replaced by its mapping; ASCII letters between `from` and `to`
// are shifted to the other case without a table look-up. Runs that map to themselves are copied
// as they are.
std::string map_case(std::string_view text, unicode::Mapping (*mapping)(char32_t), char from,
                     char to) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t i = 0;
  std::size_t kept = 0;  // text[kept, i) maps to itself and is not copied yet
  // Only copies; each caller must then move `kept` past the bytes it replaced, or they would be
  // copied as well.
  auto copy_kept = [&](std::size_t end) { out.append(text.substr(kept, end - kept)); };
  while (i < length) {
    const std::size_t start = i;
    if (s[i] < 0x80) {
      ++i;
      if (s[start] >= from && s[start] <= to) {
        copy_kept(start);
        out += static_cast<char>(s[start] ^ 0x20);
        kept = i;
      }
      continue;
    }
    const char32_t c = decode_utf8(s, length, i);
    // Tested before the look-up, since the marker is not a code point the tables could map.
    if (c == ILL_FORMED_UTF8) {
      copy_kept(start);
      out += REPLACEMENT;
      kept = i;
      continue;
    }
    const unicode::Mapping m = mapping(c);
    // Leaving `kept` alone lets the unchanged run grow and be copied later in one append.
    if (m.length == 1 && m.code_points[0] == c) continue;
    copy_kept(start);
    // A mapping may be longer than its source. Folding "aßb" copies "a", appends "ss" and sets
    // `kept` to 3; the "b" is copied after the loop.
    for (std::uint8_t k = 0; k < m.length; ++k) append_utf8(out, m.code_points[k]);
    kept = i;
  }
  // Writes the run still pending at the end, which is the whole text when nothing was mapped.
  copy_kept(length);
  return out;
}

}  // namespace

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::white_space(c);
}

std::string valid_utf8(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t, std::string_view bytes) { out += bytes; });
  return out;
}

std::string trim_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // length of `out` up to its last character that is not white space
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    const bool space = is_white_space(c);
    // Drops leading white space: `out` stays empty until the first other character arrives.
    if (space && out.empty()) return;
    out += bytes;
    if (!space) kept = out.size();
  });
  // Cuts the trailing white space, which could not be told from inner space while reading. " a b "
  // leaves "a b " with `kept` 3; text of white space alone leaves `kept` 0.
  out.resize(kept);
  return out;
}

std::string trim_ascii(std::string_view text, std::string_view characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(characters);
  // Cutting bytes before validation splits no character, as ASCII bytes never occur inside a
  // multi-byte sequence.
  return valid_utf8(text.substr(first, last - first + 1));
}

std::string fold_case(std::string_view text) {
  if (is_ascii(text)) return shift_ascii_case(text, 'A', 'Z');
  return map_case(text, unicode::full_folding, 'A', 'Z');
}

std::string upper_case(std::string_view text) {
  if (is_ascii(text)) return shift_ascii_case(text, 'a', 'z');
  return map_case(text, unicode::full_upper_case, 'a', 'z');
}

std::string ascii_lower(std::string_view text) {
  return shift_ascii_case(text, 'A', 'Z');
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Changing ASCII case keeps the length, so different sizes settle the answer, and the loop can
  // index both texts with one i.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x ^ 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y ^ 0x20);
    if (x != y) return false;
  }
  return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes are not compared first because folding can change them: "ß" equals "ss".
  return fold_case(a) == fold_case(b);
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](char32_t, std::string_view) { ++count; });
  return count;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  // One byte is one code point here, and substr clamps a `count` beyond the end.
  if (is_ascii(text)) return std::string(text.substr(0, count));
  std::string out;
  std::size_t taken = 0;
  for_each_code_point(text, [&](char32_t, std::string_view bytes) {
    // The walk cannot be stopped early, so later code points are visited but not added.
    if (taken++ < count) out += bytes;
  });
  return out;
}

std::string replace_runs(std::string_view text, bool (*in_run)(char32_t),
                         std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  bool running = false;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    if (in_run(c)) {
      // Written when a run begins, so a run at the very end is replaced too.
      if (!running) out += replacement;
      running = true;
    } else {
      out += bytes;
      running = false;
    }
  });
  return out;
}

std::string collapse_white_space(std::string_view text) {
  return replace_runs(text, is_white_space, " ");
}

}  // namespace tsly
