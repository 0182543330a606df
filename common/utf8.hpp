#pragma once
// UTF-8 decoding, the one reading of outside text every other text rule builds on: validity,
// the code point at a position, and the extent of an ill-formed sequence. Pure functions; any
// thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tsly {

// What decode_utf8 gives for an ill-formed sequence: a value past every code point.
inline constexpr char32_t ILL_FORMED_UTF8 = 0x110000;

// Decodes the sequence that starts at s[i] (i < length) and advances i past it. A well-formed
// sequence (no overlong forms, no surrogates, nothing past U+10FFFF) gives its code point; an
// ill-formed one gives ILL_FORMED_UTF8 and i advances past its maximal subpart: the longest
// start of a well-formed sequence, or one byte. Readers that replace each bad byte on its own
// step back to one byte past the start themselves.
inline char32_t decode_utf8(const std::uint8_t* s, std::size_t length, std::size_t& i) {
  const std::uint8_t lead = s[i];
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    ++i;
    return ILL_FORMED_UTF8;
  }
  char32_t c = lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    if (at >= length || s[at] < low || s[at] > high) {
      i = at;
      return ILL_FORMED_UTF8;
    }
    c = (c << 6) | (s[at] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return c;
}

// The same over a string view.
inline char32_t decode_utf8(std::string_view text, std::size_t& i) {
  return decode_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), i);
}

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace tsly
