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

// Whether the file name (one component) names a device on Windows: CON, PRN, AUX, NUL,
// COM1-COM9 or LPT1-LPT9 in any letter case, alone or followed by spaces or an extension
// ("nul.txt", "COM1 .mp4"). Such a name opens the device instead of a file.
bool names_device(std::string_view name);

// Whether any component of the path text names a device.
bool any_component_names_device(std::string_view path);

// Paths this long (in UTF-16 units) or longer get the extended-length form: a folder path must
// leave room for an 8.3 file name below the system's 260-unit limit.
inline constexpr std::size_t EXTENDED_LENGTH_FROM = 248;

// `path` as the system takes it past the 260-unit limit without the long-path setting: an
// absolute path ("C:\...", "\\server\share\...") of EXTENDED_LENGTH_FROM UTF-16 units or more
// becomes "\\?\C:\..." or "\\?\UNC\server\share\..." in normal form (the system does not
// resolve "/", "." or ".." after that prefix). Shorter, relative and already prefixed paths are
// returned unchanged.
std::string extended_length(std::string_view path);

enum class LetterCase { ignore, exact };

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
