#pragma once
// The comparison of folder texts by Windows rules that decides whether the export folder moves
// with the workspace in the settings window, and the break opportunities of message texts. Pure
// functions on UTF-8 text; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tsly::installer {

// The folder that contains `path`, by Windows rules: trailing separators dropped, then the text
// before the last "\" or "/". A lone root ("\", "/") stays; a text without a separator gives
// the empty text.
std::string windows_parent(std::string_view path);

// Whether two folder texts name the same folder by Windows rules: "\" and "/" alike, repeated
// separators, "." components and a trailing separator do not count, letter case is ignored
// (full Unicode case folding). Nothing touches the disk.
bool same_windows_folder(std::string_view a, std::string_view b);

// `text` as a message box shows it: a zero-width space (U+200B) after every "\" and "/" and
// inside every run of more than `longest_run` code points without a blank or line end, after
// each `longest_run` of them, so that a long path wraps instead of being cut off.
std::string breakable(std::string_view text, std::size_t longest_run = 40);

}  // namespace tsly::installer
