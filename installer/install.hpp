#pragma once
// The install procedure: payload check, stop of running copies, workspace, installed files,
// merged config.json, scripts, autostart entry, settings tool, shortcuts, service start.

#include <filesystem>
#include <functional>
#include <string>

#include "installer/failure.hpp"
#include "installer/payload.hpp"

namespace tsly::installer {

// Progress callback: a percentage and its label; called on the thread that runs `install`.
using ProgressFn = std::function<void(int value, const std::string& label)>;

// What an install copies from: the payload and the running installer program's own file,
// which becomes the settings tool.
struct InstallSources {
  Payload payload;
  std::filesystem::path own_program;
};

// Installs the service for the current user into install_root() with `workspace` (relative or
// beginning with "~" allowed; stored absolute) and the autostart entry written (`startup`) or
// removed, reporting 5, 15, 30, 50, 65, 75, 88, 92 and 100 with their labels through
// `progress` (may be empty). Returns the installed service program's path. Throws NotFound
// when a payload file is missing (nothing changed then), and StepFailure (a std::system_error)
// naming the step and its path when a later step fails; the steps done before stay done, and
// a service the install stopped is started again from the install folder when its program is
// there, which the failure's bridge state tells.
// Runs on the calling thread and blocks it; touches no window.
std::filesystem::path install(const InstallSources& sources, const std::string& workspace,
                              bool startup, const ProgressFn& progress = {});

// Copies `from` over `to` through a temporary file renamed into place, carrying content,
// permissions and modification time. Throws std::filesystem::filesystem_error, also when both
// name the same file (a file cannot be copied onto itself).
void copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tsly::installer
