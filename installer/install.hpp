#pragma once
// The install procedure: payload check, stop of running copies, workspace, installed files,
// merged config.json, scripts, autostart entry, settings tool, shortcuts, service start.

#include <filesystem>
#include <functional>
#include <string>

#include "common/json_form.hpp"
#include "common/shell.hpp"
#include "installer/config_merge.hpp"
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
// beginning with "~" allowed; stored absolute), the given `transfer` values in config.json
// (apply_transfer_choices, after the install's merge) and the autostart entry written
// (`startup`) or removed, reporting 5, 15, 30, 50, 65, 75, 88, 92 and 100 with their labels through
// `progress` (may be empty). Returns the installed service program's path. Throws NotFound
// when a payload file is missing (nothing changed then), and StepFailure (a std::system_error)
// naming the step and its path when a later step fails; the steps done before stay done, and
// a service the install stopped is started again from the install folder when its program is
// there, which the failure's bridge state tells.
// Runs on the calling thread and blocks it; touches no window.
std::filesystem::path install(const InstallSources& sources, const std::string& workspace,
                              bool startup, const ProgressFn& progress = {},
                              const TransferChoices& transfer = {});

// Creates `folder` with any missing parents. A drive this computer does not have fails with
// DriveMissing, and a file standing where one of the folders should be with
// std::errc::not_a_directory naming that file, before anything is created; other failures are
// std::filesystem::filesystem_error.
void create_folder_tree(const std::filesystem::path& folder);

// The workspace of an install or a settings save: resolves `entry` (relative or beginning with
// "~" allowed) to an absolute folder, creates it with its "handoffs", "exports" and "logs"
// folders (create_folder_tree) and returns it. A failure is a StepFailure "无法创建工作目录："
// followed by the entry when it cannot be resolved, else by the resolved folder.
std::filesystem::path prepare_workspace(const std::string& entry);

// Another program listens on the service's port. The text stands alone: the system's text for
// this code is "Unknown error" on Windows.
class PortInUse : public std::system_error {
 public:
  explicit PortInUse(std::string text);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Whether something accepts a TCP connection at `address` (an IPv4 or IPv6 address literal,
// without brackets) and `port`. One attempt; false for a text that is no address.
bool accepts_connection(const std::string& address, std::uint16_t port);

// Makes sure no other program listens where the service of `config` (a config.json object)
// will: its listen_host (a wildcard host is tried on 127.0.0.1) and listen_port, with the
// defaults where unset. Throws std::errc::address_in_use naming the
// port (PortInUse) when something still accepts a connection there 3 s on. Call after the
// running copies are stopped.
void ensure_port_free(const Json& config);

// The entry among the installed programs (Apps & features) for the present install folder:
// name, version, publisher, icon (`icon`, else the settings tool), install folder, the native
// uninstall with and without a window, no modify or repair, and the installed files' size in
// KiB.
UninstallEntry uninstall_entry(const std::filesystem::path& icon);

// Copies `from` over `to` through a temporary file renamed into place, carrying content,
// permissions and modification time. Throws std::filesystem::filesystem_error, also when both
// name the same file (a file cannot be copied onto itself).
void copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tsly::installer
