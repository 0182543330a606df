#pragma once
// Reads a shell link back through IShellLinkW, for the Windows tests of the shortcuts.

#include <filesystem>
#include <string>

namespace tsly::test {

struct ShellLinkFields {
  std::string target, arguments, working_dir, icon;
  int icon_index = -1;
};

// The fields of the .lnk file at `file`, as the shell reads them. Throws std::system_error when
// it cannot be loaded.
ShellLinkFields read_shell_link(const std::filesystem::path& file);

}  // namespace tsly::test
