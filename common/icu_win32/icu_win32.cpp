// TEMPORARY, Windows build only: the ICU calls of text.cpp answered by the system until the text
// rules carry their own case tables. LCMapStringEx maps case one UTF-16 unit for one, so this
// is simple case mapping, not full case folding: "Straße" folds to "straße", not "strasse".
// Tests that need the full rules are skipped on Windows until then.

#include <cstddef>
#include <string>

#include "common/win32.hpp"
#include "unicode/ucasemap.h"
#include "unicode/uchar.h"
#include "unicode/utf8.h"

// Holds nothing, since the mapping here needs no state; it exists so that callers have a handle to
// pass around.
struct UCaseMap {};

UCaseMap* ucasemap_open(const char*, uint32_t, UErrorCode* error) {
  // One shared object serves every call, so the returned pointer must not be deleted and closing
  // has nothing to free. The locale and options are ignored.
  static UCaseMap map;
  *error = U_ZERO_ERROR;
  return &map;
}

void ucasemap_close(UCaseMap*) {}

const char* u_errorName(UErrorCode code) {
  return code == U_BUFFER_OVERFLOW_ERROR ? "U_BUFFER_OVERFLOW_ERROR" : "U_INTERNAL_PROGRAM_ERROR";
}

namespace {

// Converts to UTF-16, maps the case and converts back. `length` must be a real byte count, not a
// negative mark for terminated text. `error` is written only on overflow, so the caller has to
// clear it before the call.
int32_t map_case(DWORD flags, char* dest, int32_t capacity, const char* src, int32_t length,
                 UErrorCode* error) {
  std::wstring wide = tsly::win32::widen(std::string(src, static_cast<std::size_t>(length)));
  std::string out;
  // LCMapStringEx rejects a length of 0, so empty text skips it and yields 0 bytes.
  if (!wide.empty()) {
    // The first call has no output buffer and only returns the size needed; the second fills a
    // string of that size.
    int size = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(),
                             static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    std::wstring mapped(static_cast<std::size_t>(size), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), static_cast<int>(wide.size()),
                  mapped.data(), size, nullptr, nullptr, 0);
    out = tsly::win32::narrow(mapped);
  }
  const auto needed = static_cast<int32_t>(out.size());
  // Nothing is written on overflow. The returned size is in UTF-8 bytes, so the caller can enlarge
  // its buffer and call again: a result of 5 bytes with a capacity of 4 returns 5. An exact fit
  // succeeds, and no terminator is added.
  if (needed > capacity) {
    *error = U_BUFFER_OVERFLOW_ERROR;
    return needed;
  }
  out.copy(dest, out.size());
  return needed;
}

}  // namespace

int32_t ucasemap_utf8FoldCase(const UCaseMap*, char* dest, int32_t capacity, const char* src,
                              int32_t length, UErrorCode* error) {
  return map_case(LCMAP_LOWERCASE, dest, capacity, src, length, error);
}

int32_t ucasemap_utf8ToUpper(const UCaseMap*, char* dest, int32_t capacity, const char* src,
                             int32_t length, UErrorCode* error) {
  return map_case(LCMAP_UPPERCASE, dest, capacity, src, length, error);
}

bool u_isUWhiteSpace(UChar32 c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `*index` must be below `length`, as the lead byte is read unchecked. The lead supplies the top
// bits and each trail byte adds six: C3 9F starts with 3 and becomes 3 * 64 + 31 = 0xDF.
UChar32 icu_win32_utf8_next(const uint8_t* s, std::ptrdiff_t* index, std::ptrdiff_t length) {
  std::ptrdiff_t i = *index;
  const uint8_t lead = s[i++];
  int trail = 0;
  UChar32 c = 0;
  // The range allowed for the next trail byte. Some leads narrow it for the second byte: E0 and F0
  // to refuse overlong forms, ED to refuse surrogates, F4 to refuse values above 0x10FFFF.
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2, c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3, c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *index = i;
    return -1;
  }
  for (int k = 0; k < trail; ++k) {
    // The offending byte is not consumed, because it may start a character of its own: in E2 82 C3
    // the index stops at C3.
    if (i >= length || s[i] < low || s[i] > high) {
      *index = i;
      return -1;
    }
    c = (c << 6) | (s[i++] & 0x3F);
    // The narrowed range holds for the second byte only.
    low = 0x80, high = 0xBF;
  }
  *index = i;
  return c;
}
