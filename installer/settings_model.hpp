#pragma once
// The settings window's behaviour without a toolkit: the workspace entry, the autostart choice,
// the save that rewrites config.json, writes or removes the autostart entry and restarts the
// service, and the button that opens the service's status page. Everything runs on the window's
// thread.

#include <string>

#include "installer/window_port.hpp"

namespace tsly::installer {

// State and actions of the settings window. Window thread only.
class SettingsModel {
 public:
  SettingsModel(WindowPort& port, Dialogs& dialogs, std::string initial_workspace);

  const std::string& workspace_text() const { return workspace_; }
  void set_workspace_text(std::string text) { workspace_ = std::move(text); }
  bool autostart() const { return autostart_; }
  void set_autostart(bool on) { autostart_ = on; }

  // The browse button, as in the installer window.
  void browse();
  // "保存并重启": refuses an empty entry with "请选择工作目录", and with not_installed_text()
  // when the installed service program is missing (nothing changes then); otherwise creates the
  // workspace, rewrites `workspace_dir` (and `jianying_export_dir` when it followed the old
  // workspace) in the installed config.json, writes or removes the autostart entry, stops the
  // running copies, starts the installed service, confirms and closes the window. A failure
  // shows what failed and where, then the system's detail, in an error box and leaves the
  // window open; steps done stay done.
  void save();
  // "查看桥接状态": opens the installed service's status page in the default browser
  // (open_status_page); when the service does not answer or the browser cannot be asked, says
  // so in an error box. The window stays open either way.
  void show_status_page();

 private:
  void save_steps(const std::string& entry);

  WindowPort& port_;
  Dialogs& dialogs_;
  std::string workspace_;
  bool autostart_ = true;
};

// The failure of a save on a system where the service is not installed: names the missing
// program and asks for the install.
std::string not_installed_text();

}  // namespace tsly::installer
