#pragma once
// TEMPORARY, Windows build only (see ucasemap.h): U8_NEXT, reading one code point of UTF-8 and
// giving a negative value for an ill-formed sequence after consuming its maximal subpart.
#include "unicode/ucasemap.h"

UChar32 icu_win32_utf8_next(const uint8_t* s, std::ptrdiff_t* i, std::ptrdiff_t length);
#define U8_NEXT(s, i, length, c) ((c) = icu_win32_utf8_next((s), &(i), (length)))
