#pragma once
// Command and file texts of the shell integration, as pure functions so that every platform
// tests them: the one-line PowerShell commands run for shortcuts and for stopping running
// copies, the argument encodings PowerShell and Windows expect, POSIX shell quoting and the
// desktop-entry files that stand for shortcuts and the autostart entry on Linux desktops.

#include <string>
#include <vector>

namespace tsly {

// `text` with every single quote doubled: the inside of a PowerShell single-quoted literal.
// The typographic single quotes U+2018 to U+201B, which PowerShell reads as quotes too, are
// doubled as well; nothing else changes.
std::string powershell_quote_inner(const std::string& text);

// `text` between single quotes, inner quotes doubled: a PowerShell single-quoted literal.
std::string powershell_literal(const std::string& text);

// The line that creates or overwrites the shell link `shortcut` pointing at `target`, started
// in `working_dir` with `arguments`, showing `icon` (the target's own icon when empty).
std::string shortcut_command(const std::string& shortcut, const std::string& target,
                             const std::string& arguments, const std::string& working_dir,
                             const std::string& icon);

// The line that forcibly stops every process whose image name is one of `image_names` and
// whose command line contains `folder` (both without regard to letter case), leaving out the
// process `own_pid`, which runs the command.
std::string stop_command(const std::string& folder, const std::vector<std::string>& image_names,
                         long own_pid);

// UTF-8 `text` as UTF-16LE bytes in standard Base64: the argument of "-EncodedCommand".
// Malformed UTF-8 sequences become U+FFFD.
std::string encoded_command(const std::string& text);

// `args` joined into one Windows command line that the usual C runtime parsing splits back
// into the same arguments: an argument holding a blank, a tab or nothing is put between double
// quotes; double quotes and the backslashes before them are escaped.
std::string windows_command_line(const std::vector<std::string>& args);

// Whether `text` is an address the default browser may be asked to open: "http://" or
// "https://" (letter case ignored) followed by at least one character, with no control
// character or blank anywhere.
bool is_web_address(const std::string& text);

// `text` between single quotes for a POSIX shell, each inner quote written as '\''.
std::string posix_shell_quote(const std::string& text);

// One argument of a desktop entry's Exec line: between double quotes, with `"`, `` ` ``, `$`
// and `\` escaped and `%` doubled (the key's own string escaping is applied on writing).
std::string desktop_exec_quote(const std::string& text);

// A desktop entry's string value with its escapes: `\` as `\\`, line ends and tabs escaped.
std::string desktop_string_escape(const std::string& text);

// The text of a desktop entry of type Application: `name`, `exec` (an Exec line whose
// arguments are already quoted with desktop_exec_quote), the working folder `path` and `icon`
// (left out when empty), then `extra_lines` as given. Lines end with "\n".
std::string desktop_entry_text(const std::string& name, const std::string& exec,
                               const std::string& path, const std::string& icon,
                               const std::vector<std::string>& extra_lines = {});

}  // namespace tsly
