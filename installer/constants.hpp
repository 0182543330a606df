#pragma once
// The installer's fixed names and places: the product name, the install folder and its file
// names, the default workspace, the autostart command line, and the stop of running copies.
// The places are read from the environment at each call; the program never changes it.

#include <filesystem>
#include <string>
#include <string_view>

namespace tsly::installer {

// Window and message-box titles, the autostart entry's name, shortcut names, the program-menu
// folder's name.
inline constexpr std::string_view APP_NAME = "TSLY Jianying Bridge";
// Who the installed programs list names as the publisher.
inline constexpr std::string_view PUBLISHER = "TSLY";

// The two programs without the platform's program suffix, and the scripts of the install folder
// without their language's suffix (script_file_name adds it).
inline constexpr std::string_view SERVICE_PROGRAM_NAME = "tsly-jianying-bridge";
inline constexpr std::string_view SETTINGS_PROGRAM_NAME = "TSLY-Jianying-Bridge-Settings";
inline constexpr std::string_view RUN_SCRIPT = "run-bridge";
inline constexpr std::string_view STOP_SCRIPT = "stop-bridge";
inline constexpr std::string_view UNINSTALL_SCRIPT = "uninstall-bridge";

inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view GUIDE_FILE = "JIANYING_BRIDGE_INSTALL.pdf";
inline constexpr std::string_view ICON_FILE = "tessaly-mark.ico";
inline constexpr std::string_view UNINSTALL_SHORTCUT_NAME = "卸载 TSLY 剪映桥接程序";
// The program-menu shortcut that opens the service's status page in the browser.
inline constexpr std::string_view STATUS_SHORTCUT_NAME = "TSLY 剪映桥接状态";
inline constexpr std::string_view OLD_GUIDE_SHORTCUT_NAME = "安装说明";

// The shortcut `name` (with the platform's shortcut suffix) in `folder`.
std::filesystem::path shortcut_path(const std::filesystem::path& folder, std::string_view name);

// SERVICE_PROGRAM_NAME with the platform's program suffix (".exe" on Windows).
std::string service_file_name();
// SETTINGS_PROGRAM_NAME with the platform's program suffix.
std::string settings_file_name();

// INSTALL_ROOT: LOCALAPPDATA\TSLY\JianyingBridge, or the home folder's TSLY\JianyingBridge
// when LOCALAPPDATA is unset or empty.
std::filesystem::path install_root();
std::filesystem::path installed_service();
std::filesystem::path installed_settings();
std::filesystem::path installed_config();

// DEFAULT_WORKSPACE: TSLY\JianyingBridge\workspace on drive D: (Windows) or in the home folder.
std::filesystem::path default_workspace();

// The service's command line for the autostart entry: the installed service and the installed
// config.json, each quoted, with "--config" between them.
std::string autostart_command_line();

// Stops every running copy of the service and of the settings tool whose command line names
// the install folder, never the calling process. Returns whether a copy of the service was
// among them (always true where the platform cannot tell). Throws std::system_error when the
// process query cannot be started; anything else that goes wrong is passed over.
bool stop_existing_bridge();

}  // namespace tsly::installer
