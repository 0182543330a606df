// The settings window: a native view over SettingsModel, in the Linux view's cells.

#include "installer/constants.hpp"
#include "installer/settings_model.hpp"
#include "installer/win32/grid_window.hpp"

namespace tsly::installer::win32_view {

namespace {

// Shows the settings form and ties it to a SettingsModel. Edits, check box clicks and button
// clicks come in through on_command() and are passed to the model at once, so save() needs no
// values from the window. refresh() carries the model's path and autostart choice back to the
// controls. Both check for a released model first.
class SettingsWindow final : public GridWindow {
 public:
  // The model is ready before the first add(), so a notification sent while the controls are being
  // made finds either a model or a handle that is still null and matches no branch.
  SettingsWindow(SettingsWindowSetup setup, Dialogs* dialogs, bool quit_on_close)
      : GridWindow(std::string(APP_NAME) + " Settings", quit_on_close),
        own_dialogs_(dialogs == nullptr ? make_system_dialogs(handle()) : nullptr),
        model_(std::make_unique<SettingsModel>(*this, dialogs ? *dialogs : *own_dialogs_,
                                               std::move(setup.initial_workspace))) {
    add({Control::Title, "桥接设置", 0, 0, 3, Placement::West, {0, 0, 0, 14}});
    add({Control::Label,
         "普通用户只需设置工作目录，平台连接信息由 Tessaly 自动配置",
         1,
         0,
         3,
         Placement::West,
         {0, 0, 0, 12}});
    add({Control::Label, "工作目录", 2, 0, 1, Placement::West});
    entry_ = add({Control::Edit, "", 2, 1, 1, Placement::Centre, {8, 4, 8, 4}, 54});
    browse_ = add({Control::Button, "浏览…", 2, 2, 1, Placement::Centre, {0, 4, 0, 4}});
    autostart_ = add({Control::Check,
                      "Windows 登录后自动启动桥接程序",
                      3,
                      0,
                      3,
                      Placement::West,
                      {0, 8, 0, 14}});
    save_ = add({Control::Button, "保存并重启", 4, 2, 1, Placement::East, {0, 4, 0, 0}});
    refresh();
    show();
    SetFocus(entry_);
  }

  // Releases the model while the dialogs and the base window still exist.
  ~SettingsWindow() override { model_.reset(); }

  void refresh() override {
    if (!model_) return;
    set_text(entry_, model_->workspace_text());
    SendMessageW(autostart_, BM_SETCHECK, model_->autostart() ? BST_CHECKED : BST_UNCHECKED, 0);
  }

 protected:
  void on_command(HWND control, int code) override {
    if (!model_) return;
    if (control == entry_ && code == EN_CHANGE) {
      model_->set_workspace_text(text_of(entry_));
    } else if (control == autostart_ && code == BN_CLICKED) {
      // The check box is asked for its state instead of flipping the model's, so the two cannot
      // drift apart.
      model_->set_autostart(SendMessageW(autostart_, BM_GETCHECK, 0, 0) == BST_CHECKED);
    } else if (control == browse_ && code == BN_CLICKED) {
      model_->browse();
    } else if (control == save_ && code == BN_CLICKED) {
      model_->save();
    }
  }

  // Leaves the window in place without a model; later events and refreshes then return at their
  // null checks.
  void drop_model() override { model_.reset(); }

 private:
  // Must stay above model_: members are built in this order and destroyed in reverse, and the
  // model is given a reference to these dialogs.
  std::unique_ptr<Dialogs> own_dialogs_;
  std::unique_ptr<SettingsModel> model_;
  HWND entry_ = nullptr, browse_ = nullptr, autostart_ = nullptr, save_ = nullptr;
};

}  // namespace

// The class is local to this file, so callers get it only through here, as a Window.
std::unique_ptr<Window> make_settings_window(SettingsWindowSetup setup, Dialogs* dialogs,
                                             bool quit_on_close) {
  return std::make_unique<SettingsWindow>(std::move(setup), dialogs, quit_on_close);
}

}  // namespace tsly::installer::win32_view
