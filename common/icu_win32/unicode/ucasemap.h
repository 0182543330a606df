#pragma once
// TEMPORARY, Windows build only: the handful of ICU declarations text.cpp uses, answered by the
// system (see icu_win32.cpp). Removed when the text rules carry their own case tables.
#include <cstdint>

typedef int32_t UChar32;
typedef int UErrorCode;
enum : int { U_ZERO_ERROR = 0, U_BUFFER_OVERFLOW_ERROR = 15, U_INTERNAL_PROGRAM_ERROR = 5 };
#define U_FAILURE(x) ((x) > U_ZERO_ERROR)
#define U_FOLD_CASE_DEFAULT 0

struct UCaseMap;
UCaseMap* ucasemap_open(const char* locale, uint32_t options, UErrorCode* error);
void ucasemap_close(UCaseMap* map);
int32_t ucasemap_utf8FoldCase(const UCaseMap* map, char* dest, int32_t capacity, const char* src,
                              int32_t length, UErrorCode* error);
int32_t ucasemap_utf8ToUpper(const UCaseMap* map, char* dest, int32_t capacity, const char* src,
                             int32_t length, UErrorCode* error);
const char* u_errorName(UErrorCode code);
