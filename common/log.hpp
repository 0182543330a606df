#pragma once
// The programs' diagnostics: one line per message, to stderr when the process has one and, once
// a log file is set, appended to that file as well. The file is kept below a size cap: when a
// line would pass it, the file becomes "<name>.1" (replacing the one before) and a new file is
// started, so at most two files of about the cap exist. Safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tsly {

// From now on lines are also appended to `file` (its folder must exist), rotated at `max_bytes`.
void log_to_file(const std::filesystem::path& file, std::uint64_t max_bytes = 1048576);

// Writes "<program>: <message>" to stderr and "<UTC time> <message>" to the log file. A file
// that cannot be written is skipped silently: diagnostics never stop the program.
void log_line(const std::string& message) noexcept;

// Sets the program name that prefixes lines on stderr.
void set_log_program_name(const std::string& name);

}  // namespace tsly
