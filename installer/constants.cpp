/*
 * Builds the installer's file names and paths and stops running copies. The installed paths all
 * start from install_root, so the autostart entry and the process stop refer to the same folder.
 */
#include "installer/constants.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

std::string service_file_name() {
  return std::string(SERVICE_PROGRAM_NAME) + std::string(executable_suffix());
}

std::string settings_file_name() {
  return std::string(SETTINGS_PROGRAM_NAME) + std::string(executable_suffix());
}

fs::path shortcut_path(const fs::path& folder, std::string_view name) {
  // The suffix is added to the text before conversion, so a dot in the name is not mistaken for an
  // extension.
  return folder / path_from_text(std::string(name) + std::string(shortcut_suffix()));
}

fs::path install_root() {
  std::string local = env_or_empty("LOCALAPPDATA");
  fs::path base = local.empty() ? home_dir() : path_from_text(local);
  return base / "TSLY" / "JianyingBridge";
}

fs::path installed_service() {
  return install_root() / service_file_name();
}

fs::path installed_settings() {
  return install_root() / settings_file_name();
}

fs::path installed_config() {
  return install_root() / CONFIG_FILE;
}

fs::path default_workspace() {
  return media_root() / "TSLY" / "JianyingBridge" / "workspace";
}

std::string autostart_command_line() {
  // Quoted because the install folder can lie under a user folder whose name contains blanks.
  return quote_command_argument(path_text(installed_service())) + " --config " +
         quote_command_argument(path_text(installed_config()));
}

bool stop_existing_bridge() {
  std::vector<std::string> stopped =
      stop_processes({service_file_name(), settings_file_name()}, path_text(install_root()));
  // Stopping only the settings tool gives false: the result concerns the service alone.
  return std::find(stopped.begin(), stopped.end(), service_file_name()) != stopped.end();
}

}  // namespace tsly::installer
