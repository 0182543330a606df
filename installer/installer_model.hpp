#pragma once
// The installer window's behaviour without a toolkit: the workspace entry, the autostart
// choice, progress and status, the install button, and the install thread "tsly-installer"
// whose reports and outcome reach the window's thread as queued tasks.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "installer/install.hpp"
#include "installer/window_port.hpp"

namespace tsly::installer {

// Runs one install: workspace text, autostart flag, progress callback; returns the installed
// service path or throws. The real one is `install` with the program's sources.
using InstallFn = std::function<std::filesystem::path(const std::string&, bool, const ProgressFn&)>;

// State and actions of the installer window. Every member runs on the window's thread except
// update_progress. Destroying it while an install runs lets that install go on unobserved.
class InstallerModel {
 public:
  InstallerModel(WindowPort& port, Dialogs& dialogs, InstallFn install_fn,
                 std::string initial_workspace);
  ~InstallerModel();
  InstallerModel(const InstallerModel&) = delete;
  InstallerModel& operator=(const InstallerModel&) = delete;

  const std::string& workspace_text() const { return workspace_; }
  void set_workspace_text(std::string text) { workspace_ = std::move(text); }
  bool autostart() const { return autostart_; }
  void set_autostart(bool on) { autostart_ = on; }
  int progress() const { return progress_; }
  const std::string& status() const { return status_; }
  bool install_enabled() const { return install_enabled_; }

  // The browse button: the folder chooser "选择桥接工作目录" from chooser_start(entry); a
  // picked folder replaces the entry's text.
  void browse();
  // The install button: refuses an empty entry with "请选择工作目录"; otherwise disables the
  // button, shows "准备安装…" and starts the install thread.
  void do_install();
  // Queues the progress bar value and status label to the window's thread. Any thread.
  void update_progress(int value, const std::string& label);
  // The outcome: on success an information box, then the window closes; on failure the bar at
  // 0, "安装失败" and an error box with `result` (failure_text with the kind). The button is
  // enabled again either way.
  void finish(bool success, const std::string& result);

 private:
  struct Link;
  void show_progress(int value, const std::string& label);
  WindowPort& port_;
  Dialogs& dialogs_;
  InstallFn install_fn_;
  std::shared_ptr<Link> link_;
  std::string workspace_;
  bool autostart_ = true;
  int progress_ = 0;
  std::string status_ = "准备安装";
  bool install_enabled_ = true;
};

// The text of the installer's success box: the installed program, the workspace, and the status
// page's address with where it can be opened later.
std::string install_success_text(const std::string& service, const std::string& workspace,
                                 const std::string& status_page);

// The browse button of both windows: the folder chooser "选择桥接工作目录" from
// chooser_start(workspace); a picked folder replaces `workspace` and the window is redrawn.
void browse_for_workspace(Dialogs& dialogs, WindowPort& port, std::string& workspace);

// The folder the chooser starts from: the folder the entry names (the default workspace when
// it is empty), home-expanded and absolute, or its nearest existing parent folder.
std::string chooser_start(const std::string& entry);

}  // namespace tsly::installer
