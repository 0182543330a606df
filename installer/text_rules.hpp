#pragma once
// The comparison of folder texts by Windows rules that decides whether the export folder moves
// with the workspace in the settings window. Pure functions on UTF-8 text; any thread.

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

}  // namespace tsly::installer
