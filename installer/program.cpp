/*
 * Turns the command line into one Command and carries it out, with the process exit code as the
 * result. parse_command settles the mode first, and run_program then branches on it. Quiet runs
 * report a failure through a log file and the console, while windowed runs use dialogs. The two
 * windows share one path: toolkit, unpacked payload, existing config, then the toolkit's run,
 * which needs the payload folder to stay until it returns.
 */
#include "installer/program.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/control.hpp"
#include "installer/install.hpp"
#include "installer/payload_unpack.hpp"
#include "installer/settings_model.hpp"
#include "installer/status_page.hpp"
#include "installer/toolkit.hpp"
#include "installer/uninstall.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

const char* const USAGE =
    "usage: TSLY-Jianying-Bridge-Settings [--install] [--workspace PATH] [--no-autostart]\n"
    "                                     [--upload-limit KIB] [--bandwidth-schedule TEXT]\n"
    "       TSLY-Jianying-Bridge-Settings --install --quiet [--workspace PATH] [--no-autostart]\n"
    "                                     [--upload-limit KIB] [--bandwidth-schedule TEXT]\n"
    "       TSLY-Jianying-Bridge-Settings --uninstall [--quiet]\n"
    "       TSLY-Jianying-Bridge-Settings --configure\n"
    "       TSLY-Jianying-Bridge-Settings --status-page\n"
    "       TSLY-Jianying-Bridge-Settings --pause MINUTES | --pause-until-tomorrow | --resume\n";

bool wants_configure(const std::vector<std::string>& args) {
  // The size test must come first, since begin() + 1 is invalid for an empty list. The program's
  // own name in args[0] is never matched.
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--configure") != args.end();
}

namespace {

// Whether args[i] is the switch `name` with a value, as "NAME VALUE" or "NAME=VALUE". `value`
// gets the value, and i moves past a value in the next argument; a NAME without a value
// leaves `value` empty.
bool is_switch(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
               std::optional<std::string>& value) {
  const std::string& arg = args[i];
  value.reset();
  if (arg == name) {
    // The next argument is taken whatever it looks like: in "--workspace --quiet" the workspace
    // becomes "--quiet" and quiet stays unset.
    if (i + 1 < args.size()) value = args[++i];
    return true;
  }
  // Requiring "=" right after the name keeps "--pause-until-tomorrow" from matching "--pause".
  // "--pause=30" yields "30", and "--pause=" yields an empty text rather than no value.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// A whole number written in ASCII digits alone that fits in 64 signed bits.
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // from_chars alone would accept "-5" and would stop quietly at the "x" of "5x"; this loop
  // refuses both. What remains for the error check below is overflow, such as 9223372036854775808.
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

Command parse_command(const std::vector<std::string>& args) {
  Command command;
  bool install = false, uninstall = false, quiet = false, unknown = false;
  bool other_switch = false;  // a switch "--uninstall" does not take
  bool bad_value = false;     // a switch's value that it does not take
  int controls = 0;           // "--pause", "--pause-until-tomorrow", "--resume"
  bool resume = false;
  bool not_control = false;  // an argument besides them
  std::optional<std::string> value;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (is_switch(args, i, "--pause", value)) {
      ++controls;
      command.pause_minutes = whole_number(value);
      // "--pause" as the last argument, "--pause x" and "--pause 0" all end here as bad values.
      if (!command.pause_minutes || *command.pause_minutes < 1) bad_value = true;
      continue;
    }
    if (arg == "--pause-until-tomorrow" || arg == "--resume") {
      ++controls;
      // A later control switch overwrites this, which does no harm: with two of them `controls` is
      // 2 and the mode becomes usage.
      resume = arg == "--resume";
      continue;
    }
    // Reached by every argument that is no control switch, known or not, so "--pause 30 --quiet"
    // is refused.
    not_control = true;
    if (arg == "--install") {
      install = true;
    } else if (arg == "--uninstall") {
      uninstall = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--no-autostart") {
      command.autostart = false;
      other_switch = true;
    } else if (is_switch(args, i, "--workspace", value) && value) {
      command.workspace = *value;
      other_switch = true;
    } else if (is_switch(args, i, "--upload-limit", value) && value) {
      command.transfer.upload_limit_kib = whole_number(value);
      // Zero passes here, unlike for "--pause"; only text that is no whole number or does not fit
      // is refused.
      if (!command.transfer.upload_limit_kib) bad_value = true;
      other_switch = true;
    } else if (is_switch(args, i, "--bandwidth-schedule", value) && value) {
      if (std::optional<std::string> wrong = check_bandwidth_schedule(*value)) {
        bad_value = true;
        // run_program prints this reason ahead of the usage text.
        command.usage_reason = *wrong;
      }
      command.transfer.bandwidth_schedule = *value;
      other_switch = true;
    } else if (arg != "--configure" && arg != "--status-page") {
      // Also reached by "--workspace", "--upload-limit" or "--bandwidth-schedule" as the last
      // argument, because without a value their branches above fail.
      unknown = true;
    }
  }
  using Mode = Command::Mode;
  if (controls > 0) {
    const bool alone = controls == 1 && !not_control && !bad_value;
    // "--pause-until-tomorrow" also becomes Mode::pause. It differs from "--pause 30" only in that
    // the loop leaves pause_minutes unset for it.
    command.mode = !alone ? Mode::usage : resume ? Mode::resume : Mode::pause;
    return command;
  }
  // Naming an action or "--quiet" makes stray arguments an error: "--install --foo" gives usage,
  // while "--foo" alone is ignored and opens the install window.
  const bool strict = install || uninstall || quiet;
  const bool status_page = std::find(args.begin() + std::min<std::size_t>(1, args.size()),
                                     args.end(), "--status-page") != args.end();
  // Tested before the status page, so "--configure" wins when both are given.
  if (wants_configure(args) && !strict) {
    command.mode = Mode::configure;
  } else if (status_page && !strict) {
    command.mode = Mode::status_page;
  } else if (strict &&
             (unknown || wants_configure(args) || status_page ||
              (quiet && !install && !uninstall) || (uninstall && (install || other_switch)))) {
    // Besides stray arguments, this refuses "--quiet" without an action, and "--uninstall"
    // together with "--install" or an install option such as "--no-autostart".
    command.mode = Mode::usage;
  } else if (uninstall) {
    command.mode = quiet ? Mode::uninstall_quiet : Mode::uninstall;
  } else {
    command.mode = quiet ? Mode::install_quiet : Mode::install_window;
  }
  // Comes last so that it overrides whichever mode was chosen: "--workspace=" or a bad limit gives
  // usage even beside "--configure".
  if ((command.workspace && command.workspace->empty()) || bad_value) command.mode = Mode::usage;
  return command;
}

namespace {

// A quiet run's failure: written to a log file of the temporary folder, whose path goes to the
// starter's console with the failure itself.
void report_quiet_failure(const std::string& what, const std::vector<std::string>& steps,
                          const std::string& failure) {
  // Must precede the std::cerr output below, which is meant for the starter's console.
  attach_parent_console();
  std::error_code ec;
  const fs::path log =
      fs::temp_directory_path(ec) / path_from_text("tsly-jianying-bridge-" + what + "-" +
                                                   std::to_string(current_process_id()) + ".log");
  std::string text = std::string(APP_NAME) + " " + what + " failed\n";
  for (const std::string& step : steps) text += step + "\n";
  text += "\n" + failure + "\n";
  std::string written;
  // Converts line ends over the whole text, so breaks inside a step or the failure message are
  // converted as well.
  for (char c : text) {
    if (c == '\n') {
      written += line_end();
    } else {
      written += c;
    }
  }
  bool logged = false;
  // `ec` still holds the result of the temporary folder lookup. When that or the write fails, the
  // failure goes to the console alone, without a log path.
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
  // The toolkit has to be started before UnpackedPayload is built. Reverse destruction then
  // removes the payload folder while the toolkit still exists.
  HeadlessToolkit toolkit(argc, argv);
  UnpackedPayload unpacked;
  const std::string workspace =
      command.workspace.value_or(initial_workspace_text(load_existing_config()));
  std::vector<std::string> steps{"workspace: " + workspace,
                                 std::string("autostart: ") + (command.autostart ? "yes" : "no")};
  try {
    install(
        {unpacked.payload(), own_program()}, workspace, command.autostart,
        [&steps](int value, const std::string& label) {
          // install calls this on the current thread before it returns, so capturing `steps` by
          // reference needs no lock. The list is used only in a failure's log.
          steps.push_back(std::to_string(value) + "% " + label);
        },
        command.transfer);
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
    // An uninstall that finishes incomplete without throwing is reported like an exception, and
    // both exit with 1.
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
  // Declining the question is a normal end, hence 0 and not the failure code.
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
      if (!command.usage_reason.empty()) std::cerr << command.usage_reason << "\n";
      std::cerr << USAGE;
      return 2;
    case Command::Mode::install_quiet:
      return quiet_install(argc, argv, command);
    case Command::Mode::uninstall_quiet:
      return quiet_uninstall();
    case Command::Mode::uninstall:
      return windowed_uninstall(argc, argv);
    case Command::Mode::pause:
    case Command::Mode::resume:
      attach_parent_console();
      return run_control_command(command.mode == Command::Mode::resume
                                     ? resume_request()
                                     : pause_request(command.pause_minutes),
                                 std::cerr);
    case Command::Mode::status_page:
      if (const std::optional<std::string> refusal = open_status_page()) {
        // The toolkit is started only to show the refusal; a page that opens needs no window.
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
  // Keep this alive until toolkit.run returns: `payload` holds only paths into the folder that its
  // destructor removes.
  UnpackedPayload unpacked;
  const Payload payload = unpacked.payload();
  const Json config = load_existing_config();
  const std::string initial = initial_workspace_text(config);
  if (command.mode == Command::Mode::configure) {
    // The workspace shown comes from the existing config alone; a "--workspace" given beside
    // "--configure" has no effect.
    return toolkit.run(SettingsWindowSetup{initial, payload.icon(),
                                           autostart_present(std::string(APP_NAME)),
                                           upload_limit_text(config)});
  }
  InstallSources sources{payload, own_program()};
  // Captures copies, not references, because the install thread holds its own copy of this
  // function and can still be running after the window closes.
  auto run_install = [sources, transfer = command.transfer](
                         const std::string& workspace, bool startup, const ProgressFn& progress) {
    return install(sources, workspace, startup, progress, transfer);
  };
  return toolkit.run(InstallerWindowSetup{run_install, command.workspace.value_or(initial),
                                          payload.icon(), command.autostart});
}

}  // namespace tsly::installer
