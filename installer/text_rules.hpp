#pragma once
// The break opportunities of message texts. A pure function on UTF-8 text; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tsly::installer {

// `text` as a message box shows it: a zero-width space (U+200B) after every "\" and "/" and
// inside every run of more than `longest_run` code points without a blank or line end, after
// each `longest_run` of them, so that a long path wraps instead of being cut off.
std::string breakable(std::string_view text, std::size_t longest_run = 40);

}  // namespace tsly::installer
