#pragma once
// UTF-8 validity, the one test every reader of outside text applies before anything else.

#include <string_view>

namespace tsly {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace tsly
