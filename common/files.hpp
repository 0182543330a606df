#pragma once
// Small file helpers shared by both programs: whole-file reads, crash-safe writes, and system
// error messages that name what failed.

#include <filesystem>
#include <string>
#include <system_error>

namespace tsly {

// Reads the whole file as bytes. Throws std::system_error naming the path.
std::string read_file(const std::filesystem::path& path);

// Who may read a file written here. owner_only: read and write for the owner alone on POSIX
// (mode 0600 from the file's creation on, whatever the file it replaces allowed); on Windows
// the access its folder passes on, which in the user's profile keeps other users out. usual:
// the process's default.
enum class FileAccess { usual, owner_only };

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and renames it over
// `path` (then flushes the folder where the system allows), so neither a killed process nor a
// power loss leaves a half-written or empty file. The temporary file is removed when a
// step fails. Throws std::system_error naming the path.
void write_file_atomic(const std::filesystem::path& path, const std::string& bytes,
                       FileAccess access = FileAccess::usual);

// "<context>: <system message>" as a std::system_error, the one way this code reports an OS
// failure.
std::system_error system_failure(const std::string& context, int error_code);
std::system_error system_failure(const std::string& context, std::error_code error);

// The path as UTF-8 text with the platform's own separators.
std::string path_text(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path path_from_text(const std::string& text);

// Whether `path` lies strictly below `base`, compared by their components as written (no file
// system access, no links followed).
bool lies_below(const std::filesystem::path& base, const std::filesystem::path& path);

// Whether anything (a file, a folder, a link even when dangling) is at `path`; false when it
// cannot be told.
bool exists_at(const std::filesystem::path& path);

// `text` as a path with a leading "~" (alone or before a separator) replaced by the user's home
// folder.
std::filesystem::path expand_home(const std::string& text);

// `text` home-expanded, made absolute from the working folder and resolved (links followed
// where they exist, "." and ".." removed). An empty text is the working folder.
std::filesystem::path resolve_user_path(const std::string& text);

}  // namespace tsly
