#pragma once
// The program's entry behind main: the installer window, the settings window ("--configure"),
// the service's status page in the browser ("--status-page"), the uninstall ("--uninstall"),
// the same install and uninstall without a window for deployment ("--quiet"), each over the
// unpacked payload where it needs one, and the pause and resume of the running service.
//
//   TSLY-Jianying-Bridge-Settings [--install] [--workspace PATH] [--no-autostart]
//                                 [--upload-limit KIB] [--bandwidth-schedule TEXT]
//   TSLY-Jianying-Bridge-Settings --install --quiet [--workspace PATH] [--no-autostart]
//                                 [--upload-limit KIB] [--bandwidth-schedule TEXT]
//   TSLY-Jianying-Bridge-Settings --uninstall [--quiet]
//   TSLY-Jianying-Bridge-Settings --configure
//   TSLY-Jianying-Bridge-Settings --status-page
//   TSLY-Jianying-Bridge-Settings --pause MINUTES | --pause-until-tomorrow | --resume

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/config_merge.hpp"

namespace tsly::installer {

// What the command line asks for.
struct Command {
  enum class Mode {
    install_window,
    configure,
    status_page,
    install_quiet,
    uninstall,
    uninstall_quiet,
    pause,
    resume,
    usage
  };
  Mode mode = Mode::install_window;
  std::optional<std::string> workspace;  // --workspace PATH (or --workspace=PATH)
  bool autostart = true;                 // false with --no-autostart
  // --upload-limit KIB and --bandwidth-schedule TEXT (or with "="), for the install.
  TransferChoices transfer;
  // Mode::pause: --pause MINUTES (or --pause=MINUTES); empty for --pause-until-tomorrow.
  std::optional<std::int64_t> pause_minutes;
  // Mode::usage: what was wrong with a value, said before the usage text; may be empty.
  std::string usage_reason;
};

// Reads `args` (the program's name first). "--pause", "--pause-until-tomorrow" and "--resume"
// stand alone: one of them and nothing else, MINUTES a whole number >= 1 (Mode::usage
// otherwise). Else "--configure" anywhere opens the settings window and anything else is
// ignored then; so does "--status-page" (without "--configure") for the status page; unknown
// arguments are ignored for the installer window too; with "--install", "--uninstall" or
// "--quiet" every argument must be one of the switches above (Mode::usage otherwise), "--quiet"
// needs "--install" or "--uninstall", and "--uninstall" takes no other switch but "--quiet".
// In every mode an empty PATH, a KIB that is not a whole number >= 0 and a TEXT that
// check_bandwidth_schedule refuses are usage errors.
Command parse_command(const std::vector<std::string>& args);

// The usage text printed for Mode::usage.
extern const char* const USAGE;

// Whether any argument after the program name is "--configure".
bool wants_configure(const std::vector<std::string>& args);

// Runs the program and returns its exit status: the windows until they close or the process
// is asked to end (the payload folder is removed either way); the status page 0 once the
// browser was asked to open it, else 1 after an error box saying why; the quiet modes 0 on success,
// 1 on failure (the failure in a log file of the temporary folder whose path goes to the starter's
// console); pause and resume as run_control_command says, on the starter's console; 2 for a
// usage error. Main thread.
int run_program(int argc, char** argv);

}  // namespace tsly::installer
