#pragma once
// Windows path-text rules, applied on every platform: "\" and "/" both separate components, a
// drive ("C:") or network share ("\\server\share") leads a path, and letter case does not
// distinguish names where a rule says so. Pure functions on UTF-8 text; nothing touches the
// disk. Any thread may call them.

#include <filesystem>
#include <string>
#include <string_view>

namespace tsly::winpath {

// True for "\" and "/".
bool is_separator(char c);

// The last component of a path text: the drive or share that leads it is no component, empty
// and "." components are dropped, ".." counts. Empty when none remains ("D:", "\\srv\share").
std::string last_component(std::string_view path);

// The name's part from its last "." to its end, when that dot is neither its first nor its last
// character; otherwise empty (".hidden", "name.", "name").
std::string extension(std::string_view name);

// Whether a record text would not stay relative when it becomes part of a path: it begins with
// "\" or "/", or its second character is ":" (a drive, as in "C:x").
bool is_absolute_or_drive_bound(std::string_view text);

// The normal form of a path text: components separated by "\", empty and "." components
// dropped, each ".." removing the component before it. A leading drive, share or separator is
// kept as the path's root, which ".." never removes.
std::string normal_form(std::string_view path);

enum class LetterCase { ignore, exact };

// The folder that contains `path`, as its text: trailing separators dropped, then the text
// before the last "\" or "/" (and the separators before it). A lone root ("\", "/") stays; a
// text without a separator gives the empty text.
std::string parent(std::string_view path);

// Whether two folder texts name the same folder: the same root and the same components after
// "." and ".." are resolved, "\" and "/", repeated and trailing separators alike. With
// LetterCase::ignore both are compared after full Unicode case folding.
bool same_folder(std::string_view a, std::string_view b,
                 LetterCase letter_case = LetterCase::ignore);

// Whether `path` lies inside `folder`: its normal form is the folder's followed by "\" and at
// least one more component. A path equal to the folder is not inside it. With
// LetterCase::ignore both are compared after full Unicode case folding.
bool is_inside(std::string_view path, std::string_view folder,
               LetterCase letter_case = LetterCase::ignore);

// `folder` followed by the components of a record text, every "\" and "/" a separator; empty
// and "." components are skipped and ".." steps back one component, never past the root. The
// components are appended as names, so a text like "C:x" or "/etc" never replaces the folder.
std::filesystem::path join(const std::filesystem::path& folder, std::string_view record_text);

}  // namespace tsly::winpath
