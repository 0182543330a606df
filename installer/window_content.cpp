/*
 * Describes both windows as data, so that a view can draw them without knowing the models. Each
 * content function creates a model, wires its getters and actions into Binding callbacks, and
 * returns them in a list of cells together with shared ownership of the model. show_state() then
 * reads those callbacks and pushes the current values to whatever implements CellControls.
 * sample_boxes() stands apart and supplies example message boxes with their texts.
 */
#include "installer/window_content.hpp"

#include "common/errors.hpp"
#include "common/version.hpp"
#include "installer/constants.hpp"
#include "installer/failure.hpp"
#include "installer/install.hpp"
#include "installer/settings_model.hpp"
#include "installer/status_page.hpp"
#include "installer/uninstall.hpp"

namespace tsly::installer {

namespace {

// The cells both windows show for the same choices: the workspace entry, its browse button and
// the autostart check.
struct WorkspaceBindings {
  // Each Binding has only the callbacks its cell needs; show_state() passes over the ones left
  // unset.
  Binding entry, browse, autostart;
};

// `Model` is InstallerModel or SettingsModel.
template <typename Model>
WorkspaceBindings workspace_bindings(Model& model) {
  // The callbacks hold a plain reference to the model and do not keep it alive. They may be called
  // only while the WindowContent, or another owner of the model, still exists.
  WorkspaceBindings bind;
  bind.entry.text = [&model] { return model.workspace_text(); };
  bind.entry.edited = [&model](const std::string& text) { model.set_workspace_text(text); };
  bind.browse.clicked = [&model] { model.browse(); };
  bind.autostart.checked = [&model] { return model.autostart(); };
  bind.autostart.toggled = [&model](bool on) { model.set_autostart(on); };
  return bind;
}

// Shared so that the two windows word the same choice alike.
constexpr const char* BROWSE = "浏览…";
constexpr const char* AUTOSTART = "Windows 登录后自动启动桥接程序";

}  // namespace

WindowContent installer_window_content(InstallerWindowSetup setup, WindowPort& port,
                                       Dialogs& dialogs) {
  // Only these two members are moved out of setup, so initial_autostart can still be read below.
  auto model = std::make_shared<InstallerModel>(port, dialogs, std::move(setup.install),
                                                std::move(setup.initial_workspace));
  // Refers to the model itself and not to the shared pointer, so the callbacks stay valid after
  // the pointer is moved into the result.
  InstallerModel& m = *model;
  // Set before the content is returned, so the first show_state() already shows the caller's
  // choice.
  m.set_autostart(setup.initial_autostart);
  const WorkspaceBindings ws = workspace_bindings(m);
  Binding progress, status, install;
  progress.value = [&m] { return m.progress(); };
  status.text = [&m] { return m.status(); };
  install.enabled = [&m] { return m.install_enabled(); };
  install.clicked = [&m] { m.do_install(); };
  using enum Control;
  using enum Placement;
  // Numbers after the text are row, column and columns spanned. The name after the model repeats
  // that of the install cell, so rename both together; the last callback gives the same answer as
  // that cell's enabled binding.
  return {
      std::string(APP_NAME),
      {
          {Title, "titleLabel", "安装 TSLY 剪映桥接程序", 0, 0, 2, West, {0, 0, 0, 14}},
          {Label, "workspaceLabel", "桥接工作目录（可修改）", 1, 0, 2, West},
          {Edit, "workspaceEntry", "", 2, 0, 1, Centre, {0, 6, 8, 12}, 58, 0, ws.entry},
          {Button, "browseButton", BROWSE, 2, 1, 1, Centre, {0, 6, 0, 12}, 0, 0, ws.browse},
          {Check, "autostartCheck", AUTOSTART, 3, 0, 2, West, {0, 0, 0, 14}, 0, 0, ws.autostart},
          {Progress, "progressBar", "", 4, 0, 2, WestToEast, {0, 4, 0, 6}, 0, 420, progress},
          {Label, "statusLabel", "", 5, 0, 2, West, {0, 0, 0, 14}, 0, 0, status},
          {Button, "installButton", "安装", 6, 1, 1, East, {}, 0, 0, install},
      },
      std::move(model),
      "installButton",
      [&m] { return m.install_enabled(); }};
}

WindowContent settings_window_content(SettingsWindowSetup setup, WindowPort& port,
                                      Dialogs& dialogs) {
  auto model = std::make_shared<SettingsModel>(port, dialogs, std::move(setup.initial_workspace),
                                               std::move(setup.initial_upload_limit));
  // As in the installer's content, the callbacks capture this reference, and the returned content
  // keeps the model alive.
  SettingsModel& m = *model;
  m.set_autostart(setup.initial_autostart);
  const WorkspaceBindings ws = workspace_bindings(m);
  Binding limit, save, status;
  // The limit travels as text both ways, so an empty entry, meaning no limit, needs no special
  // number.
  limit.text = [&m] { return m.upload_limit(); };
  limit.edited = [&m](const std::string& text) { m.set_upload_limit(text); };
  save.clicked = [&m] { m.save(); };
  status.clicked = [&m] { m.show_status_page(); };
  const char* hint = "普通用户只需设置工作目录，平台连接信息由 Tessaly 自动配置";
  // Which build this is, for support.
  const std::string version = std::string("版本 ") + build_version();
  using enum Control;
  using enum Placement;
  // The save cell has no enabled binding, so show_state() never touches its enabled state; this
  // matches the last callback, which is always true.
  return {
      std::string(APP_NAME) + " Settings",
      // Four columns: the labels; the upload limit's entry; its unit, which together with the
      // entry's column is as wide as the workspace entry; the buttons.
      {
          {Title, "titleLabel", "桥接设置", 0, 0, 4, West, {0, 0, 0, 14}},
          {Label, "hintLabel", hint, 1, 0, 4, West, {0, 0, 0, 12}},
          {Label, "workspaceLabel", "工作目录", 2, 0, 1, West},
          {Edit, "workspaceEntry", "", 2, 1, 2, Centre, {8, 4, 8, 4}, 54, 0, ws.entry},
          {Button, "browseButton", BROWSE, 2, 3, 1, Centre, {0, 4, 0, 4}, 0, 0, ws.browse},
          {Label, "uploadLimitLabel", "回传限速", 3, 0, 1, West},
          {Edit, "uploadLimitEntry", "", 3, 1, 1, West, {8, 4, 6, 4}, 8, 0, limit},
          {Label, "uploadLimitUnit", "MB/s，留空表示不限速", 3, 2, 1, West, {0, 4, 0, 4}},
          {Check, "autostartCheck", AUTOSTART, 4, 0, 4, West, {0, 8, 0, 14}, 0, 0, ws.autostart},
          {Button, "statusButton", "查看桥接状态", 5, 0, 3, West, {0, 4, 0, 0}, 0, 0, status},
          {Button, "saveButton", "保存并重启", 5, 3, 1, East, {0, 4, 0, 0}, 0, 0, save},
          {Label, "versionLabel", version, 6, 0, 4, West, {0, 12, 0, 0}},
      },
      std::move(model),
      "saveButton",
      [] { return true; }};
}

// Failure texts come from failure_text() applied to made-up errors, so a change in its wording
// shows up in the samples too.
std::vector<SampleBox> sample_boxes() {
  using Kind = SampleBox::Kind;
  // The space and the Chinese characters in this path show how the boxes cope with such a folder.
  const std::string root = "C:\\Users\\编辑部 小王\\AppData\\Local\\TSLY\\JianyingBridge";
  const std::string workspace = "D:\\TSLY\\JianyingBridge\\workspace";
  // Pairs the step that failed with its cause; the bridge state set next is a further input to the
  // text.
  StepFailure no_drive("无法创建工作目录：" + workspace, DriveMissing("D:"));
  no_drive.set_bridge_state(BRIDGE_NOT_RUNNING);
  StepFailure denied("无法写入桥接配置：" + root + "\\config.json",
                     std::system_error(std::make_error_code(std::errc::permission_denied),
                                       "cannot write " + root + "\\config.json"));
  denied.set_bridge_state(BRIDGE_RESTARTED);
  StepFailure port("无法启动桥接程序：端口已被其他程序占用",
                   PortInUse("port 18787 on 127.0.0.1 is in use by another program"));
  port.set_bridge_state(BRIDGE_NOT_RUNNING);
  // One file left behind is the only difference from the default outcome used for
  // box-uninstall-done.
  UninstallOutcome partial;
  partial.left_behind.push_back(root + "\\tsly-jianying-bridge.exe（Access is denied.）");
  return {
      {"box-install-done", Kind::info,
       install_success_text(root + "\\tsly-jianying-bridge.exe",
                            "C:\\Users\\编辑部 小王\\TSLY\\JianyingBridge\\workspace",
                            status_page_url(Json::object()))},
      {"box-install-no-drive", Kind::error, failure_text(no_drive, true)},
      {"box-install-port", Kind::error, failure_text(port, true)},
      {"box-install-payload", Kind::error, failure_text(NotFound("安装包缺少桥接程序文件"), true)},
      {"box-install-empty", Kind::error, "请选择工作目录"},
      {"box-settings-saved", Kind::info, "桥接设置已保存，桥接程序已重新启动"},
      {"box-settings-denied", Kind::error, failure_text(denied, false)},
      {"box-settings-not-installed", Kind::error, not_installed_text()},
      {"box-settings-upload-limit", Kind::error, UPLOAD_LIMIT_REFUSED},
      {"box-status-not-running", Kind::error,
       status_page_not_running_text(status_page_url(Json::object()))},
      {"box-uninstall-confirm", Kind::confirm, uninstall_question()},
      {"box-uninstall-done", Kind::info, uninstall_outcome_text(UninstallOutcome{})},
      {"box-uninstall-partial", Kind::error, uninstall_outcome_text(partial)},
  };
}

// The index given to controls is the cell's position in the list, so an implementation must keep
// its controls in the same order as the cells.
void show_state(const std::vector<Cell>& cells, CellControls& controls) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].bind.text) controls.show_text(i, cells[i].bind.text());
    if (cells[i].bind.checked) controls.show_checked(i, cells[i].bind.checked());
  }
  // A pass of its own, so that every text is in place before a value moves. In the installer the
  // bar is cell 5 and its status label cell 6; a single pass would show the new value beside the
  // old label.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].bind.value) controls.show_value(i, cells[i].bind.value());
  }
  // Last, so a button changes state only after the texts and values that go with it are shown.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].bind.enabled) controls.show_enabled(i, cells[i].bind.enabled());
  }
}

}  // namespace tsly::installer
