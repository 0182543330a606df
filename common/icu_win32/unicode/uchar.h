#pragma once
// TEMPORARY, Windows build only (see ucasemap.h).
#include "unicode/ucasemap.h"

bool u_isUWhiteSpace(UChar32 c);
