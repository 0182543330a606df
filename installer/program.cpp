#include "installer/program.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/install.hpp"
#include "installer/payload_unpack.hpp"
#include "installer/status_page.hpp"
#include "installer/toolkit.hpp"
#include "installer/uninstall.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

const char* const USAGE =
    "usage: TSLY-Jianying-Bridge-Settings [--install] [--workspace PATH] [--no-autostart]\n"
    "       TSLY-Jianying-Bridge-Settings --install --quiet [--workspace PATH] [--no-autostart]\n"
    "       TSLY-Jianying-Bridge-Settings --uninstall [--quiet]\n"
    "       TSLY-Jianying-Bridge-Settings --configure\n"
    "       TSLY-Jianying-Bridge-Settings --status-page\n";

bool wants_configure(const std::vector<std::string>& args) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--configure") != args.end();
}

Command parse_command(const std::vector<std::string>& args) {
  Command command;
  bool install = false, uninstall = false, quiet = false, unknown = false;
  bool other_switch = false;  // a switch "--uninstall" does not take
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--install") {
      install = true;
    } else if (arg == "--uninstall") {
      uninstall = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--no-autostart") {
      command.autostart = false;
      other_switch = true;
    } else if (arg == "--workspace" && i + 1 < args.size()) {
      command.workspace = args[++i];
      other_switch = true;
    } else if (arg.starts_with("--workspace=")) {
      command.workspace = arg.substr(std::string("--workspace=").size());
      other_switch = true;
    } else if (arg != "--configure" && arg != "--status-page") {
      unknown = true;
    }
  }
  const bool strict = install || uninstall || quiet;
  using Mode = Command::Mode;
  const bool status_page = std::find(args.begin() + std::min<std::size_t>(1, args.size()),
                                     args.end(), "--status-page") != args.end();
  if (wants_configure(args) && !strict) {
    command.mode = Mode::configure;
  } else if (status_page && !strict) {
    command.mode = Mode::status_page;
  } else if (strict &&
             (unknown || wants_configure(args) || status_page ||
              (quiet && !install && !uninstall) || (uninstall && (install || other_switch)))) {
    command.mode = Mode::usage;
  } else if (uninstall) {
    command.mode = quiet ? Mode::uninstall_quiet : Mode::uninstall;
  } else {
    command.mode = quiet ? Mode::install_quiet : Mode::install_window;
  }
  if (command.workspace && command.workspace->empty()) command.mode = Mode::usage;
  return command;
}

namespace {

// A quiet run's failure: written to a log file of the temporary folder, whose path goes to the
// starter's console with the failure itself.
void report_quiet_failure(const std::string& what, const std::vector<std::string>& steps,
                          const std::string& failure) {
  attach_parent_console();
  std::error_code ec;
  const fs::path log =
      fs::temp_directory_path(ec) / path_from_text("tsly-jianying-bridge-" + what + "-" +
                                                   std::to_string(current_process_id()) + ".log");
  std::string text = std::string(APP_NAME) + " " + what + " failed\n";
  for (const std::string& step : steps) text += step + "\n";
  text += "\n" + failure + "\n";
  std::string written;
  for (char c : text) {
    if (c == '\n') {
      written += line_end();
    } else {
      written += c;
    }
  }
  bool logged = false;
  if (!ec) {
    try {
      write_file_atomic(log, written);
      logged = true;
    } catch (const std::exception&) {
    }
  }
  std::cerr << std::string(APP_NAME) << ": " << what << " failed";
  if (logged) std::cerr << "; details in " << path_text(log);
  std::cerr << "\n" << failure << std::endl;
}

int quiet_install(int& argc, char** argv, const Command& command) {
  HeadlessToolkit toolkit(argc, argv);
  UnpackedPayload unpacked;
  const std::string workspace =
      command.workspace.value_or(initial_workspace_text(load_existing_config()));
  std::vector<std::string> steps{"workspace: " + workspace,
                                 std::string("autostart: ") + (command.autostart ? "yes" : "no")};
  try {
    install({unpacked.payload(), own_program()}, workspace, command.autostart,
            [&steps](int value, const std::string& label) {
              steps.push_back(std::to_string(value) + "% " + label);
            });
  } catch (const std::exception& failure) {
    report_quiet_failure("install", steps, failure_text(failure, true));
    return 1;
  }
  return 0;
}

int quiet_uninstall() {
  try {
    const UninstallOutcome outcome = uninstall(own_program());
    if (outcome.complete()) return 0;
    report_quiet_failure("uninstall", {}, uninstall_outcome_text(outcome));
  } catch (const std::exception& failure) {
    report_quiet_failure("uninstall", {}, failure_text(failure, true));
  }
  return 1;
}

int windowed_uninstall(int& argc, char** argv) {
  WindowToolkit toolkit(argc, argv);
  const std::unique_ptr<Dialogs> dialogs = toolkit.dialogs();
  const std::string title(APP_NAME);
  if (!dialogs->confirm(title, uninstall_question())) return 0;
  try {
    const UninstallOutcome outcome = uninstall(own_program());
    if (outcome.complete()) {
      dialogs->info(title, uninstall_outcome_text(outcome));
      return 0;
    }
    dialogs->error(title, uninstall_outcome_text(outcome));
  } catch (const std::exception& failure) {
    dialogs->error(title, failure_text(failure, false));
  }
  return 1;
}

}  // namespace

int run_program(int argc, char** argv) {
  const Command command = parse_command(program_arguments(argc, argv));
  switch (command.mode) {
    case Command::Mode::usage:
      attach_parent_console();
      std::cerr << USAGE;
      return 2;
    case Command::Mode::install_quiet:
      return quiet_install(argc, argv, command);
    case Command::Mode::uninstall_quiet:
      return quiet_uninstall();
    case Command::Mode::uninstall:
      return windowed_uninstall(argc, argv);
    case Command::Mode::status_page:
      if (const std::optional<std::string> refusal = open_status_page()) {
        WindowToolkit toolkit(argc, argv);
        toolkit.dialogs()->error(std::string(APP_NAME), *refusal);
        return 1;
      }
      return 0;
    case Command::Mode::configure:
    case Command::Mode::install_window:
      break;
  }
  WindowToolkit toolkit(argc, argv);
  UnpackedPayload unpacked;
  const Payload payload = unpacked.payload();
  const std::string initial = initial_workspace_text(load_existing_config());
  if (command.mode == Command::Mode::configure) {
    return toolkit.run(
        SettingsWindowSetup{initial, payload.icon(), autostart_present(std::string(APP_NAME))});
  }
  InstallSources sources{payload, own_program()};
  auto run_install = [sources](const std::string& workspace, bool startup,
                               const ProgressFn& progress) {
    return install(sources, workspace, startup, progress);
  };
  return toolkit.run(InstallerWindowSetup{run_install, command.workspace.value_or(initial),
                                          payload.icon(), command.autostart});
}

}  // namespace tsly::installer
