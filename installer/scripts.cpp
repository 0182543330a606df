/*
 * Builds the text of the install folder's start, stop and uninstall scripts as strings; nothing is
 * written or run here. The PowerShell builders hand their lines to ps1_file, while the shell
 * builders join one string themselves. The folder and program paths passed in go through the
 * quoting functions, and the stop and uninstall scripts keep the folder in a root variable that
 * their later lines use. Both uninstall builders take their files from installed_file_names, so a
 * name added there is removed in both forms.
 */
#include "installer/scripts.hpp"

#include <initializer_list>
#include <vector>

#include "common/shell_text.hpp"
#include "installer/constants.hpp"

namespace tsly::installer {

namespace {

// Puts `eol` after every part, the last included, so the text ends with a line end. It is a
// template so that a vector and a braced list both fit.
template <typename Parts>
std::string lines(const Parts& parts, const char* eol) {
  std::string out;
  for (const std::string& part : parts) out += part + eol;
  return out;
}

// A PowerShell script file: UTF-8 with a byte-order mark, which Windows PowerShell 5.1 needs to
// read it as UTF-8 (without one it reads the file in the ANSI code page), CR LF lines.
template <typename Parts>
std::string ps1_file(const Parts& parts) {
  return "\xEF\xBB\xBF" + lines(parts, "\r\n");
}

// A braced list gives the template nothing to deduce Parts from, so calls such as ps1_file({...})
// need this overload. The explicit template argument must stay: without it the call would pick
// this overload again and recurse without end.
std::string ps1_file(std::initializer_list<std::string> parts) {
  return ps1_file<std::initializer_list<std::string>>(parts);
}

}  // namespace

// The uninstall script stands last, so a removal that breaks off earlier leaves it in place to be
// run again.
std::vector<std::string> installed_file_names(ScriptLanguage language) {
  const std::string program_suffix = language == ScriptLanguage::PowerShell ? ".exe" : "";
  return {
      std::string(SERVICE_PROGRAM_NAME) + program_suffix,
      std::string(SETTINGS_PROGRAM_NAME) + program_suffix,
      script_file_name(RUN_SCRIPT, language),
      script_file_name(STOP_SCRIPT, language),
      std::string(CONFIG_FILE),
      std::string(GUIDE_FILE),
      std::string(ICON_FILE),
      script_file_name(UNINSTALL_SCRIPT, language),
  };
}

namespace {

// `name` goes between single quotes unescaped, so it must hold no apostrophe. The line needs $root
// set earlier in the script.
std::string remove_from_root(const std::string& name) {
  return "Remove-Item -LiteralPath (Join-Path $root '" + name +
         "') -Force -ErrorAction SilentlyContinue";
}

std::string remove_from_start_menu(std::string_view name) {
  return "Remove-Item -LiteralPath (Join-Path $startMenu '" + std::string(name) +
         ".lnk') -Force -ErrorAction SilentlyContinue";
}

// The shell lines that find the desktop folder as xdg-user-dir does and the program-menu
// folder, into $desktop and $startMenu; $config is the configuration folder.
const char* const SH_FOLDERS = R"(config=${XDG_CONFIG_HOME:-}
case $config in /*) ;; *) config=$HOME/.config ;; esac
desktop=$HOME/Desktop
if [ -r "$config/user-dirs.dirs" ]; then
  while IFS= read -r line; do
    case $line in
      'XDG_DESKTOP_DIR="'*)
        value=${line#XDG_DESKTOP_DIR=\"}
        value=${value%%\"*}
        case $value in
          '$HOME'|'$HOME/'*) desktop=$HOME${value#\$HOME} ;;
          /*) desktop=$value ;;
        esac
        break ;;
    esac
  done < "$config/user-dirs.dirs"
fi
data=${XDG_DATA_HOME:-}
case $data in /*) ;; *) data=$HOME/.local/share ;; esac
startMenu="$data/applications/$appName"
)";

}  // namespace

std::string script_file_name(std::string_view base, ScriptLanguage language) {
  return std::string(base) + (language == ScriptLanguage::PowerShell ? ".ps1" : ".sh");
}

// The service is stopped first because Windows does not delete the file of a running program. A
// process must match both the program name and the folder in its command line, so the service of
// another folder keeps running. The shortcuts go before the Start-menu folder that holds them.
std::string uninstall_ps1(const std::string& root) {
  std::vector<std::string> out = {
      "$ErrorActionPreference = 'SilentlyContinue'",
      "$root = " + powershell_literal(root),
      "$appName = " + powershell_literal(std::string(APP_NAME)),
      "Get-CimInstance Win32_Process | Where-Object { $_.Name -eq " +
          powershell_literal(std::string(SERVICE_PROGRAM_NAME) + ".exe") +
          " -and $_.CommandLine -like ('*' + $root + '*') } | ForEach-Object { Stop-Process -Id "
          "$_.ProcessId -Force }",
      "Remove-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
      "-Name $appName -ErrorAction SilentlyContinue",
      "$desktop = Join-Path ([Environment]::GetFolderPath('Desktop')) ($appName + ' "
      "Settings.lnk')",
      "Remove-Item -LiteralPath $desktop -Force -ErrorAction SilentlyContinue",
      "$startMenu = Join-Path $env:APPDATA 'Microsoft\\Windows\\Start "
      "Menu\\Programs\\" +
          std::string(APP_NAME) + "'",
      remove_from_start_menu(OLD_GUIDE_SHORTCUT_NAME),
      remove_from_start_menu(UNINSTALL_SHORTCUT_NAME),
      remove_from_start_menu(STATUS_SHORTCUT_NAME),
      remove_from_start_menu(std::string(APP_NAME) + " Settings"),
  };
  for (const std::string& name : installed_file_names(ScriptLanguage::PowerShell)) {
    out.push_back(remove_from_root(name));
  }
  out.push_back("Remove-Item -LiteralPath $startMenu -Force -ErrorAction SilentlyContinue");
  return ps1_file(out);
}

// The call operator "&" is needed because PowerShell takes a quoted path alone as a string to
// print, not a program to run.
std::string run_ps1(const std::string& service, const std::string& config) {
  // Single-quoted literals: a "$" or "`" in a folder name is taken as it stands.
  return ps1_file({"& " + powershell_literal(service) + " --config " + powershell_literal(config)});
}

// Unlike the uninstall, this tests no program name: the folder in the command line is enough.
std::string stop_ps1(const std::string& root) {
  return ps1_file({
      "$root = " + powershell_literal(root),
      "Get-CimInstance Win32_Process | Where-Object { $_.CommandLine -like ('*' + $root + '*') "
      "} | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }",
  });
}

std::string uninstall_sh(const std::string& root) {
  std::string out = "#!/bin/sh\n";
  out += "# Removes " + std::string(APP_NAME) +
         " for the current user. The workspace and the install folder stay.\n";
  out += "root=" + posix_shell_quote(root) + "\n";
  out += "appName=" + posix_shell_quote(std::string(APP_NAME)) + "\n";
  // The kernel adds " (deleted)" to the exe link once the program file is gone, so "/a/svc
  // (deleted)" is cut to "/a/svc" and then to "svc" for the name test. That test also spares the
  // shell running this script, whose command line may hold the folder too. cmdline separates
  // arguments with NUL bytes, which tr turns into blanks; a process that cannot be read is
  // skipped.
  out += R"(for dir in /proc/[0-9]*; do
  exe=$(readlink "$dir/exe" 2>/dev/null) || continue
  exe=${exe% (deleted)}
  [ "${exe##*/}" = )" +
         posix_shell_quote(std::string(SERVICE_PROGRAM_NAME)) + R"( ] || continue
  args=$(tr '\000' ' ' 2>/dev/null < "$dir/cmdline") || continue
  case $args in
    *"$root"*) kill -9 "${dir#/proc/}" 2>/dev/null ;;
  esac
done
)";
  // Must come after appName is set, which startMenu is built from, and before the rm lines that
  // use $config, $desktop and $startMenu.
  out += SH_FOLDERS;
  out += "rm -f -- \"$config/autostart/$appName.desktop\"\n";
  out += "rm -f -- \"$desktop/$appName Settings.desktop\"\n";
  out += "rm -f -- \"$startMenu/" + std::string(OLD_GUIDE_SHORTCUT_NAME) + ".desktop\"\n";
  out += "rm -f -- \"$startMenu/" + std::string(UNINSTALL_SHORTCUT_NAME) + ".desktop\"\n";
  out += "rm -f -- \"$startMenu/" + std::string(STATUS_SHORTCUT_NAME) + ".desktop\"\n";
  out += "rm -f -- \"$startMenu/$appName Settings.desktop\"\n";
  // The names go between double quotes unescaped, so they must hold no double quote, dollar sign,
  // backquote or backslash. The script deletes itself here and still runs on, as an open file
  // stays readable after its name is removed.
  for (const std::string& name : installed_file_names(ScriptLanguage::PosixShell)) {
    out += "rm -f -- \"$root/" + name + "\"\n";
  }
  // rmdir takes only an empty folder, so it follows the shortcuts; a folder with other entries
  // stays.
  out += "rmdir -- \"$startMenu\" 2>/dev/null\n";
  out += "exit 0\n";
  return out;
}

// exec replaces the shell with the service, so no shell waits beside it and signals to the process
// reach the service directly.
std::string run_sh(const std::string& service, const std::string& config) {
  return "#!/bin/sh\nexec " + posix_shell_quote(service) + " --config " +
         posix_shell_quote(config) + "\n";
}

// The script passes over its own process ($$), since its command line holds the folder when it is
// started by its full path. "$root" is quoted in the case pattern, so characters such as * or [ in
// the folder name match literally.
std::string stop_sh(const std::string& root) {
  std::string out = "#!/bin/sh\n";
  out += "# Stops every process whose command line contains the install folder.\n";
  out += "root=" + posix_shell_quote(root) + "\n";
  out += R"(for dir in /proc/[0-9]*; do
  pid=${dir#/proc/}
  [ "$pid" = "$$" ] && continue
  args=$(tr '\000' ' ' 2>/dev/null < "$dir/cmdline") || continue
  case $args in
    *"$root"*) kill -9 "$pid" 2>/dev/null ;;
  esac
done
exit 0
)";
  return out;
}

std::string uninstall_script(ScriptLanguage language, const std::string& root) {
  return language == ScriptLanguage::PowerShell ? uninstall_ps1(root) : uninstall_sh(root);
}

std::string run_script(ScriptLanguage language, const std::string& service,
                       const std::string& config) {
  return language == ScriptLanguage::PowerShell ? run_ps1(service, config)
                                                : run_sh(service, config);
}

std::string stop_script(ScriptLanguage language, const std::string& root) {
  return language == ScriptLanguage::PowerShell ? stop_ps1(root) : stop_sh(root);
}

}  // namespace tsly::installer
