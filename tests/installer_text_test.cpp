// The texts the installer hands to PowerShell, the shell and the desktop: built by pure
// functions on every platform, checked here word for word.

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/shell.hpp"
#include "common/shell_text.hpp"
#include "common/utf8.hpp"
#include "installer/failure.hpp"
#include "installer/install.hpp"
#include "installer/scripts.hpp"
#include "installer/text_rules.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/installer_sandbox.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;
using namespace tsly::installer;

// The apostrophe in this path makes every script text built from it show whether the path was
// quoted. The second constant is the same path as it must stand inside a single-quoted PowerShell
// literal, so the two must be changed together.
const std::string ROOT = "C:\\Users\\O'Brien\\AppData\\Local\\TSLY\\JianyingBridge";
const std::string ROOT_DOUBLED = "C:\\Users\\O''Brien\\AppData\\Local\\TSLY\\JianyingBridge";

// Cuts the text at each CR LF and drops the terminators. After the loop the start index lies just
// past the last terminator, so it equals the text's size only when nothing follows: "a\r\nb" gives
// the one line "a" and fails the check with 3 against 4. An empty text gives no lines and passes.
std::vector<std::string> split_crlf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line must end with CR LF";
  return lines;
}

// A script file as Windows PowerShell 5.1 reads it: UTF-8 only after a byte-order mark; without
// one the file is read in the system's ANSI code page, which garbles every Chinese name (GBK) or
// breaks the script (Western code pages). Returns the text PowerShell sees, the mark removed;
// fails the test unless the lines end in CR LF and the text is UTF-8.
std::string read_as_windows_powershell(const std::string& file) {
  const std::string mark = "\xEF\xBB\xBF";
  bool non_ascii = false;
  // The bytes are read as unsigned char because a plain char may be signed, and then a byte such
  // as 0xE5 would be negative and never reach 0x80.
  for (unsigned char c : file) non_ascii = non_ascii || c >= 0x80;
  // A file without the mark passes as long as it is pure ASCII, since those bytes read the same in
  // UTF-8 and in the ANSI code pages.
  EXPECT_TRUE(file.starts_with(mark) || !non_ascii)
      << "PowerShell 5.1 would read this UTF-8 text in the ANSI code page";
  std::string text = file.starts_with(mark) ? file.substr(mark.size()) : file;
  EXPECT_TRUE(tsly::is_valid_utf8(text));
  // Looks only for an LF that lacks its CR; the test on the index keeps the look-back from reading
  // before the first character.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  return text;
}

// The last argument is the icon. It is empty here, and the expected text then names the target
// program as the icon location.
TEST(PowerShellText, ShortcutCommandDoublesQuotesInEveryValue) {
  std::string command =
      shortcut_command("C:\\Users\\O'Brien\\Desktop\\TSLY Jianying Bridge Settings.lnk",
                       ROOT + "\\TSLY-Jianying-Bridge-Settings.exe", "--configure", ROOT, "");
  EXPECT_EQ(command,
            "$shell=New-Object -ComObject WScript.Shell;$link=$shell.CreateShortcut('C:\\Users\\"
            "O''Brien\\Desktop\\TSLY Jianying Bridge Settings.lnk');$link.TargetPath='" +
                ROOT_DOUBLED +
                "\\TSLY-Jianying-Bridge-Settings.exe';$link.Arguments='--configure'"
                ";$link.WorkingDirectory='" +
                ROOT_DOUBLED + "';$link.IconLocation='" + ROOT_DOUBLED +
                "\\TSLY-Jianying-Bridge-Settings.exe';$link.Save()");

  // With an icon given, that icon is used instead of the target. The double quotes in the
  // arguments stay single, because inside a single-quoted PowerShell literal only the single
  // quotes need doubling.
  std::string with_icon = shortcut_command("a.lnk", "b.exe", "-File \"x'y.ps1\"", "c", "d'.ico");
  EXPECT_NE(with_icon.find("$link.Arguments='-File \"x''y.ps1\"'"), std::string::npos);
  EXPECT_NE(with_icon.find("$link.IconLocation='d''.ico';$link.Save()"), std::string::npos);
}

// Each quote is doubled with its own character, not turned into an ASCII one: U+2019 becomes two
// U+2019. The inner function only doubles, while the literal function also adds the surrounding
// quotes, so it's becomes 'it''s'.
TEST(PowerShellText, TypographicQuotesAreDoubledToo) {
  // PowerShell ends a single-quoted literal at U+2018..U+201B as well as at "'".
  EXPECT_EQ(powershell_quote_inner("O\u2019Brien \u2018x\u201B'"),
            "O\u2019\u2019Brien \u2018\u2018x\u201B\u201B''");
  EXPECT_EQ(powershell_quote_inner("\u2014 \u201C"), "\u2014 \u201C");  // other punctuation stays
  EXPECT_EQ(powershell_literal("it's"), "'it''s'");
}

// A process must pass three conditions to be stopped: its name is in the list, its command line
// contains the root, and its id is not the given one. The root is assigned to a variable first, so
// the path is quoted once and then reused in the pattern.
TEST(PowerShellText, StopCommandLeavesOutTheCaller) {
  EXPECT_EQ(
      stop_command(ROOT, {"tsly-jianying-bridge.exe", "TSLY-Jianying-Bridge-Settings.exe"}, 4242),
      "$root='" + ROOT_DOUBLED +
          "';Get-CimInstance Win32_Process | Where-Object { $_.Name -in "
          "@('tsly-jianying-bridge.exe', 'TSLY-Jianying-Bridge-Settings.exe') -and "
          "$_.CommandLine -like ('*' + $root + '*') -and $_.ProcessId -ne 4242 } | "
          "ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction "
          "SilentlyContinue }");
}

// PowerShell's encoded commands are Base64 over UTF-16LE, low byte first. "Get-Date" has 8
// characters, so 16 bytes and 24 Base64 characters with two signs of padding; its first three
// bytes 47 00 65 give "RwBl".
TEST(PowerShellText, EncodedCommandIsBase64OfUtf16le) {
  struct Case {
    std::string text, encoded;
  } cases[] = {
      {"", ""},
      {"Get-Date", "RwBlAHQALQBEAGEAdABlAA=="},
      {"\u5378", "eFM="},          // U+5378 -> 78 53
      {"\U0001F600", "PdgA3g=="},  // surrogate pair D83D DE00 -> 3D D8 00 DE
      {"a\xFF", "YQD9/w=="},       // a malformed byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(encoded_command(c.text), c.encoded) << c.text;
}

// An argument is quoted when it is empty or holds a blank or a tab. Backslashes are doubled only
// in front of a double quote, the closing one included: the folder ending in one backslash ends in
// two before its closing quote, while the pair inside a\\b stays as it is. An argument with a
// double quote but no blank gets escapes without surrounding quotes.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"powershell.exe", "-NoProfile", "-Command", "a b"},
       "powershell.exe -NoProfile -Command \"a b\""},
      {{"x", ""}, "x \"\""},
      {{"C:\\Program Files\\dir\\"}, "\"C:\\Program Files\\dir\\\\\""},
      {{"a\\\\b"}, "a\\\\b"},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.args), c.line);
}

// Inside the double quotes a backslash goes before the dollar sign, the backquote, the double
// quote and the backslash itself. The percent sign is doubled instead, because a single one starts
// a field code in an Exec line.
TEST(DesktopEntryText, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"/home/o'brien/x", "\"/home/o'brien/x\""},
      {"/a b/$HOME `x` \"q\" \\ 100%", "\"/a b/\\$HOME \\`x\\` \\\"q\\\" \\\\ 100%%\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.text), c.quoted);
  // The name's backslash is doubled as an escape of the entry format, but the Exec text goes in
  // unchanged, so callers must quote its arguments first. Extra lines follow after the fixed keys.
  EXPECT_EQ(desktop_entry_text("N\\ame", "\"/x\" --configure", "/dir", "/i.ico", {"K=v"}),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=N\\\\ame\n"
            "Exec=\"/x\" --configure\nPath=/dir\nIcon=/i.ico\nTerminal=false\nK=v\n");
}

TEST(Scripts, UninstallPs1HasItsTwentyOneLines) {
  const std::string file = uninstall_ps1(ROOT);
  // The mark is checked on the raw file, since the reading helper below strips it from the text.
  EXPECT_TRUE(file.starts_with("\xEF\xBB\xBF"));
  std::string text = read_as_windows_powershell(file);
  // This tail starts with the quote and bracket that close the Join-Path call, so each entry using
  // it leaves its file name open.
  const std::string remove_tail = "') -Force -ErrorAction SilentlyContinue";
  // Neighbouring literals without a comma between them form one expected line. The order matters
  // too: the service is stopped before its program file is deleted, because Windows does not
  // delete a running program, and the start menu folder goes last, after its links, since its
  // removal carries no -Recurse.
  std::vector<std::string> expected = {
      "$ErrorActionPreference = 'SilentlyContinue'",
      "$root = '" + ROOT_DOUBLED + "'",
      "$appName = 'TSLY Jianying Bridge'",
      "Get-CimInstance Win32_Process | Where-Object { $_.Name -eq 'tsly-jianying-bridge.exe' "
      "-and $_.CommandLine -like ('*' + $root + '*') } | ForEach-Object { Stop-Process -Id "
      "$_.ProcessId -Force }",
      "Remove-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
      "-Name $appName -ErrorAction SilentlyContinue",
      "$desktop = Join-Path ([Environment]::GetFolderPath('Desktop')) ($appName + ' "
      "Settings.lnk')",
      "Remove-Item -LiteralPath $desktop -Force -ErrorAction SilentlyContinue",
      "$startMenu = Join-Path $env:APPDATA 'Microsoft\\Windows\\Start Menu\\Programs\\TSLY "
      "Jianying Bridge'",
      "Remove-Item -LiteralPath (Join-Path $startMenu '安装说明.lnk" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $startMenu '卸载 TSLY 剪映桥接程序.lnk" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $startMenu 'TSLY 剪映桥接状态.lnk" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $startMenu 'TSLY Jianying Bridge Settings.lnk" +
          remove_tail,
      "Remove-Item -LiteralPath (Join-Path $root 'tsly-jianying-bridge.exe" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $root 'TSLY-Jianying-Bridge-Settings.exe" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $root 'run-bridge.ps1" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $root 'stop-bridge.ps1" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $root 'config.json" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $root 'JIANYING_BRIDGE_INSTALL.pdf" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $root 'tessaly-mark.ico" + remove_tail,
      "Remove-Item -LiteralPath (Join-Path $root 'uninstall-bridge.ps1" + remove_tail,
      "Remove-Item -LiteralPath $startMenu -Force -ErrorAction SilentlyContinue",
  };
  EXPECT_EQ(split_crlf(text), expected);
}

// The run script needs the call operator, because a quoted path alone is just a string to
// PowerShell. The stop script has no name condition, unlike the stop command above: whatever has
// the root in its command line is ended.
TEST(Scripts, RunAndStopPs1) {
  std::string run = read_as_windows_powershell(
      run_ps1(ROOT + "\\tsly-jianying-bridge.exe", ROOT + "\\config.json"));
  EXPECT_EQ(run, "& '" + ROOT_DOUBLED + "\\tsly-jianying-bridge.exe' --config '" + ROOT_DOUBLED +
                     "\\config.json'\r\n");
  std::string stop = read_as_windows_powershell(stop_ps1(ROOT));
  EXPECT_EQ(split_crlf(stop),
            (std::vector<std::string>{
                "$root = '" + ROOT_DOUBLED + "'",
                "Get-CimInstance Win32_Process | Where-Object { $_.CommandLine -like ('*' + $root "
                "+ '*') } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction "
                "SilentlyContinue }"}));
  EXPECT_EQ(script_file_name("run-bridge", ScriptLanguage::PowerShell), "run-bridge.ps1");
  EXPECT_EQ(script_file_name("run-bridge", ScriptLanguage::PosixShell), "run-bridge.sh");
}

// A folder name with everything a shell would otherwise read: quote, dollar, backquote,
// backslash, double quote, blank.
const char* const AWKWARD = "it's $HOME `id` \\ \"q\" x";

TEST(Scripts, RunShPassesAwkwardPathsAsTheyAre) {
  Sandbox sandbox;
  fs::path folder = sandbox / AWKWARD;
  fs::path service = folder / "tsly-jianying-bridge";
  write_text(service, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$OUT\"\n");
  fs::permissions(service, fs::perms::owner_all);
  fs::path config = folder / "config.json";
  write_text(folder / "run-bridge.sh", run_sh(service.string(), config.string()));
  auto env =
      std::map<std::string, std::optional<std::string>>{{"OUT", (sandbox / "args.txt").string()}};
  ChildProcess run("/bin/sh", {(folder / "run-bridge.sh").string()}, env, sandbox.path());
  ASSERT_EQ(run.wait(), 0) << run.stderr_text();
  EXPECT_EQ(read_text(sandbox / "args.txt"),
            service.string() + "\n--config\n" + config.string() + "\n");
}

// Two copies of sleep separate place from name: one runs inside the folder under an unrelated
// name, the other elsewhere under the service's name. Both would sleep for 600 seconds, so an
// early end comes from the stop.
TEST(Scripts, StopShStopsWhatRunsFromTheFolderOnly) {
  Sandbox sandbox;
  fs::path root = sandbox / AWKWARD;
  fs::create_directories(root / "bin");
  fs::create_directories(sandbox / "elsewhere");
  fs::copy_file("/bin/sleep", root / "bin" / "any-name");
  fs::copy_file("/bin/sleep", sandbox / "elsewhere" / "tsly-jianying-bridge");
  write_text(root / "stop-bridge.sh", stop_sh(root.string()));
  ChildProcess inside(root / "bin" / "any-name", {"600"}, {}, sandbox.path(), "inside");
  ChildProcess outside(sandbox / "elsewhere" / "tsly-jianying-bridge", {"600"}, {}, sandbox.path(),
                       "outside");
  // The stop can only find a process that already runs the copied program, so the script must not
  // start before this one is visible.
  ASSERT_TRUE(wait_until([&] { return !processes_running(root / "bin" / "any-name").empty(); }));
  ChildProcess stop("/bin/sh", {(root / "stop-bridge.sh").string()}, {}, sandbox.path(), "stop");
  // The script's own command line contains the root as well, so an exit code of 0 also shows that
  // it did not end itself.
  EXPECT_EQ(stop.wait(), 0) << stop.stderr_text();
  EXPECT_EQ(inside.wait(10), 128 + SIGKILL);
  EXPECT_TRUE(outside.running());
}

// A single quote cannot be escaped within a single-quoted shell string, so the text closes the
// string, adds an escaped quote and opens it again.
TEST(Scripts, ShellFormsQuoteTheRoot) {
  std::string uninstall = uninstall_sh("/home/o'brien/TSLY/JianyingBridge");
  EXPECT_EQ(uninstall.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(uninstall.find("\nroot='/home/o'\\''brien/TSLY/JianyingBridge'\n"), std::string::npos);
  // A carriage return would become part of the shell's words, so these lines must end in LF alone.
  EXPECT_EQ(uninstall.find('\r'), std::string::npos);
  // Each name includes the closing double quote, so the match covers the whole file name and not
  // just the beginning of a longer one.
  for (const char* name : {"tsly-jianying-bridge\"", "TSLY-Jianying-Bridge-Settings\"",
                           "run-bridge.sh\"", "stop-bridge.sh\"", "config.json\"",
                           "JIANYING_BRIDGE_INSTALL.pdf\"", "uninstall-bridge.sh\""}) {
    EXPECT_NE(uninstall.find("rm -f -- \"$root/" + std::string(name)), std::string::npos) << name;
  }
  for (const char* name : {"$appName Settings", "卸载 TSLY 剪映桥接程序", "TSLY 剪映桥接状态"}) {
    EXPECT_NE(uninstall.find("rm -f -- \"$startMenu/" + std::string(name) + ".desktop\"\n"),
              std::string::npos)
        << name;
  }
}

TEST(WebAddress, OnlyHttpAndHttpsWithoutBlanksOrControls) {
  struct Case {
    std::string text;
    bool web;
  } cases[] = {
      {"http://127.0.0.1:18787/", true},
      {"https://example.com/a?b=c#d", true},
      {"HTTP://[::1]:18787/", true},
      {"http://", false},
      {"http:/x", false},
      {"ftp://x/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"C:\\Windows\\notepad.exe", false},
      {"calc.exe", false},
      {"http://x/ y", false},
      {"http://x/\ny", false},
      {std::string("http://x/\0y", 11), false},
      {"http://x/\x7F", false},
      {" http://x/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_web_address(c.text), c.web) << c.text;
}

// With a limit of 4, a break mark goes after a path separator that has more text behind it and
// after every fourth character of an unbroken run. Blanks and line ends restart the count, and
// "abcd" gets no mark because nothing follows it. Characters are counted, not bytes: the four
// Chinese ones take 12 bytes.
TEST(MessageText, LongPathsAndRunsGetBreakOpportunities) {
  const std::string zw = "\u200B";
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"短句 an 例", "短句 an 例"},
      {"/a/b", "/" + zw + "a/" + zw + "b"},
      {"C:\\x\\", "C:\\" + zw + "x\\"},
      {"abcdefgh", "abcd" + zw + "efgh"},
      {"abc defgh\nabcd", "abc defg" + zw + "h\nabcd"},
      {"工作目录：不", "工作目录" + zw + "：不"},
  };
  for (const auto& c : cases) EXPECT_EQ(breakable(c.text, 4), c.expected) << c.text;
}

TEST(MessageText, AStepFailureShowsItsSentenceTheBridgeAndThenTheDetail) {
  const std::system_error cause(std::make_error_code(std::errc::permission_denied),
                                "cannot write /x/config.json");
  StepFailure step("无法写入桥接配置：/x/config.json", cause);
  EXPECT_EQ(step.code(), std::errc::permission_denied);
  EXPECT_EQ(failure_kind(step), "SystemError");
  const std::string advice = plain_cause_sentence(cause);
  EXPECT_EQ(step.advice(), advice);
  // With the flag set, the kind of the error stands before the system's detail; without it only
  // the detail is shown.
  EXPECT_EQ(failure_text(step, true), "无法写入桥接配置：/x/config.json\n" + advice +
                                          "\n\nSystemError: " + std::string(cause.what()));
  // The bridge state is told after the advice and before the detail. The exception's own what()
  // holds the same parts but separates the detail with one line end instead of an empty line.
  step.set_bridge_state(BRIDGE_NOT_RUNNING);
  EXPECT_EQ(failure_text(step, false), "无法写入桥接配置：/x/config.json\n" + advice +
                                           "\n桥接程序当前未运行。\n\n" +
                                           std::string(cause.what()));
  EXPECT_EQ(std::string(step.what()), "无法写入桥接配置：/x/config.json\n" + advice +
                                          "\n桥接程序当前未运行。\n" + std::string(cause.what()));
  const NotFound missing("安装包缺少桥接程序文件");
  EXPECT_EQ(failure_text(missing, true), "NotFound: 安装包缺少桥接程序文件");
  EXPECT_EQ(failure_text(missing, false), "安装包缺少桥接程序文件");
  // Only system failures are wrapped; others pass as they are.
  EXPECT_THROW(run_step("x", [] { throw NotFound("y"); }), NotFound);
  // filesystem_error derives from system_error, so it counts as a system failure and is wrapped.
  EXPECT_THROW(run_step("x", [&] { throw std::filesystem::filesystem_error("z", cause.code()); }),
               StepFailure);
}

}  // namespace
}  // namespace tsly::test
