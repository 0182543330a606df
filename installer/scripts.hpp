#pragma once
// The three scripts written into the install folder: start the service, stop whatever runs
// from the install folder, and uninstall. PowerShell on Windows (CR LF lines, single-quoted
// literals with inner quotes doubled), POSIX shell elsewhere (LF lines, single-quoted words)
// with the same effect. Pure functions: every platform builds and tests both forms. All texts
// are UTF-8 and end with a line end; the PowerShell forms begin with a byte-order mark, without
// which Windows PowerShell 5.1 reads a script in the ANSI code page.

#include <string>
#include <string_view>
#include <vector>

#include "common/shell.hpp"

namespace tsly::installer {

// The eight files an install puts into the install folder, as the scripts of `language` name
// them (the programs with ".exe" in the PowerShell form), in the order the uninstall removes
// them.
std::vector<std::string> installed_file_names(ScriptLanguage language);

// `base` ("run-bridge", "stop-bridge", "uninstall-bridge") with ".ps1" or ".sh".
std::string script_file_name(std::string_view base, ScriptLanguage language);

// "uninstall-bridge.ps1": stops the service of `root`, removes the autostart value, the
// shortcuts, the eight installed files (the mark icon among them) and the Start-menu folder;
// every failure silenced.
std::string uninstall_ps1(const std::string& root);
// "run-bridge.ps1": runs `service` with "--config" and `config`.
std::string run_ps1(const std::string& service, const std::string& config);
// "stop-bridge.ps1": stops every process whose command line contains `root`.
std::string stop_ps1(const std::string& root);

// The POSIX shell forms of the same three scripts, for desktop entries and /proc.
std::string uninstall_sh(const std::string& root);
std::string run_sh(const std::string& service, const std::string& config);
std::string stop_sh(const std::string& root);

// The form of each script for `language`.
std::string uninstall_script(ScriptLanguage language, const std::string& root);
std::string run_script(ScriptLanguage language, const std::string& service,
                       const std::string& config);
std::string stop_script(ScriptLanguage language, const std::string& root);

}  // namespace tsly::installer
