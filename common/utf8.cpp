/*
 * Checks whole texts by stepping through them with decode_utf8, passing ASCII bytes directly and
 * stopping at the first ill-formed sequence.
 */
#include "common/utf8.hpp"

namespace tsly {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  std::size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
    } else if (decode_utf8(s, length, i) == ILL_FORMED_UTF8) {
      return false;
    }
  }
  return true;
}

}  // namespace tsly
