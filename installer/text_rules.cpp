/*
 * Copies the text one code point at a time, so a break never splits a UTF-8 sequence.
 */
#include "installer/text_rules.hpp"

namespace tsly::installer {

std::string breakable(std::string_view text, std::size_t longest_run) {
  const std::string_view zero_width_space = "\xE2\x80\x8B";
  std::string out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    // One code point: a lead byte and its continuation bytes.
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::string_view point = text.substr(i, end - i);
    out += point;
    i = end;
    if (point == " " || point == "\t" || point == "\n" || point == "\r") {
      run = 0;
    } else if (point == "/" || point == "\\" || ++run >= longest_run) {
      // Nothing follows the last code point: with a longest_run of 3, "abcdef" gets one break,
      // after "abc", and none at its end.
      if (i < text.size()) out += zero_width_space;
      run = 0;
    }
  }
  return out;
}

}  // namespace tsly::installer
