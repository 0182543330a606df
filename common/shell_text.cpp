/*
 * Turns names, paths, arguments and URLs into text that another parser will read: PowerShell, the
 * Windows C runtime, a POSIX shell or a desktop-entry reader. The functions keep no state and
 * start nothing; callers run or write the result. Each parser has its own escaping, and where
 * texts nest the layers must be applied from the inside out. PowerShell commands are assembled
 * from quoted literals and can then be encoded as a whole, while Exec arguments are quoted one by
 * one before the finished line is escaped as a desktop-entry value.
 */
#include "common/shell_text.hpp"

#include <cctype>
#include <cstdint>

#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace tsly {

std::string powershell_quote_inner(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') {
      out += '\'';
    } else if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // PowerShell also ends a single-quoted literal at the typographic quotes U+2018 to
      // U+201B (a name typed as "O’Brien"); doubled, they stand for themselves.
      out.append(text, i + 1, 2);
      // The lead byte is already in the output, so the append of two bytes completes the first
      // copy and this one adds the second. Skipping the two continuation bytes keeps them from
      // being copied again.
      out.append(text, i, 3);
      i += 2;
    }
  }
  return out;
}

std::string powershell_literal(const std::string& text) {
  return "'" + powershell_quote_inner(text) + "'";
}

std::string shortcut_command(const std::string& shortcut, const std::string& target,
                             const std::string& arguments, const std::string& working_dir,
                             const std::string& icon) {
  // Values sit inside single-quoted literals, where PowerShell leaves `$` and backticks alone. The
  // link reaches the disk only with Save, after its properties are set.
  return "$shell=New-Object -ComObject WScript.Shell;$link=$shell.CreateShortcut('" +
         powershell_quote_inner(shortcut) + "');$link.TargetPath='" +
         powershell_quote_inner(target) + "';$link.Arguments='" +
         powershell_quote_inner(arguments) + "';$link.WorkingDirectory='" +
         powershell_quote_inner(working_dir) + "';$link.IconLocation='" +
         powershell_quote_inner(icon.empty() ? target : icon) + "';$link.Save()";
}

std::string stop_command(const std::string& folder, const std::vector<std::string>& image_names,
                         long own_pid) {
  // With no image names the list becomes `@()`, which matches no process.
  std::string names;
  for (const std::string& name : image_names) {
    if (!names.empty()) names += ", ";
    names += powershell_literal(name);
  }
  return "$root='" + powershell_quote_inner(folder) +
         "';Get-CimInstance Win32_Process | Where-Object { $_.Name -in @(" + names +
         ") -and $_.CommandLine -like ('*' + $root + '*') -and $_.ProcessId -ne " +
         std::to_string(own_pid) +
         " } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction "
         "SilentlyContinue }";
}

namespace {

// Decodes one code point at `i`, advancing it. Each byte of an ill-formed sequence stands for
// one U+FFFD, as Windows' own conversion does.
char32_t next_code_point(const std::string& text, size_t& i) {
  const size_t start = i;
  const char32_t c = decode_utf8(text, i);
  if (c != ILL_FORMED_UTF8) return c;
  // Resuming one byte after the start, wherever the decoder stopped, gives each bad byte its own
  // U+FFFD and guarantees that the caller's loop advances.
  i = start + 1;
  return 0xFFFD;
}

}  // namespace

std::string encoded_command(const std::string& text) {
  std::string utf16;
  utf16.reserve(text.size() * 2);
  auto unit = [&](std::uint16_t u) {
    // Low byte first, as UTF-16LE requires on any host.
    utf16 += static_cast<char>(u & 0xFF);
    utf16 += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D
      // and 0xDE00.
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  return base64_encode(utf16);
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    // Backslashes are held back because their meaning depends on what follows: n before a double
    // quote become 2n+1, and n before another character stay n. So `a\"b` is written as `a\\\"b`.
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    // Backslashes before the closing quote are doubled so that they stay backslashes.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
  }
  return out;
}

bool is_web_address(const std::string& text) {
  std::string scheme;
  for (char c : text.substr(0, text.find(':'))) scheme += static_cast<char>(std::tolower(c));
  const std::size_t rest = scheme.size() + 3;
  if ((scheme != "http" && scheme != "https") || text.compare(scheme.size(), 3, "://") != 0 ||
      text.size() <= rest) {
    return false;
  }
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values and
  // refused as control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string posix_shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the literal, adds an escaped quote and reopens it, since a POSIX single-quoted
      // string cannot contain a quote.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string desktop_exec_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      // A single `%` would start a field code in an Exec line.
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string desktop_string_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktop_entry_text(const std::string& name, const std::string& exec,
                               const std::string& path, const std::string& icon,
                               const std::vector<std::string>& extra_lines) {
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  out += "Name=" + desktop_string_escape(name) + "\n";
  // Second escaping layer: a backslash in a path is doubled by desktop_exec_quote and doubled
  // again here, so four reach the file.
  out += "Exec=" + desktop_string_escape(exec) + "\n";
  if (!path.empty()) out += "Path=" + desktop_string_escape(path) + "\n";
  if (!icon.empty()) out += "Icon=" + desktop_string_escape(icon) + "\n";
  out += "Terminal=false\n";
  // Written without escaping, so each must already be a complete "Key=value" line.
  for (const std::string& line : extra_lines) out += line + "\n";
  return out;
}

}  // namespace tsly
