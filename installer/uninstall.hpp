#pragma once
// The uninstall: takes away everything an install put outside the workspaces and keeps the
// install folder itself, every workspace and everything in them.

#include <filesystem>
#include <string>
#include <vector>

namespace tsly::installer {

// What an uninstall could not remove, each as the path or the entry with the reason.
struct UninstallOutcome {
  std::vector<std::string> left_behind;
  bool complete() const { return left_behind.empty(); }
};

// Stops the running copies of the install folder (never this process), then removes the
// autostart entry, the entry among the installed programs, the desktop and program-menu
// shortcuts with the program-menu folder, and the files the install put into the install folder.
// When `own_program` is the installed settings tool, which a running program cannot delete on
// Windows, it is moved into a folder of the temporary folder that the next run of the program
// removes, as it removes stale payload folders. Throws StepFailure when the running copies
// cannot be listed (nothing is removed then); anything else that fails is in the outcome.
// Blocks the calling thread.
UninstallOutcome uninstall(const std::filesystem::path& own_program);

// The question asked before a windowed uninstall.
std::string uninstall_question();

// What the user is told once the uninstall has ended.
std::string uninstall_outcome_text(const UninstallOutcome& outcome);

}  // namespace tsly::installer
