// The installer window: a native view over InstallerModel, in the Linux view's cells.

#include "installer/constants.hpp"
#include "installer/win32/grid_window.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <commctrl.h>

namespace tsly::installer::win32_view {

namespace {

// Builds the install form from native controls and keeps them in step with an InstallerModel. What
// the user does arrives in on_command(), which turns it into a call on the model; refresh() goes
// the other way and copies the model's state into the controls. The constructor adds the controls,
// then fills, shows and focuses them in that order. Both directions do nothing once the model has
// been released.
class InstallerWindow final : public GridWindow {
 public:
  // The base is built first, so its handle() can own the system dialogs made here when the caller
  // passes none. Those dialogs must exist before the model, which is given a reference either to
  // them or to the caller's.
  InstallerWindow(InstallerWindowSetup setup, Dialogs* dialogs, bool quit_on_close)
      : GridWindow(std::string(APP_NAME), quit_on_close),
        own_dialogs_(dialogs == nullptr ? make_system_dialogs(handle()) : nullptr),
        model_(std::make_unique<InstallerModel>(*this, dialogs ? *dialogs : *own_dialogs_,
                                                std::move(setup.install),
                                                std::move(setup.initial_workspace))) {
    add({Control::Title, "安装 TSLY 剪映桥接程序", 0, 0, 2, Placement::West, {0, 0, 0, 14}});
    add({Control::Label, "桥接工作目录（可修改）", 1, 0, 2, Placement::West});
    entry_ = add({Control::Edit, "", 2, 0, 1, Placement::Centre, {0, 6, 8, 12}, 58});
    browse_ = add({Control::Button, "浏览…", 2, 1, 1, Placement::Centre, {0, 6, 0, 12}});
    autostart_ = add({Control::Check,
                      "Windows 登录后自动启动桥接程序",
                      3,
                      0,
                      2,
                      Placement::West,
                      {0, 0, 0, 14}});
    bar_ = add({Control::Progress, "", 4, 0, 2, Placement::WestToEast, {0, 4, 0, 6}, 0, 420});
    // Across the window, so that every status text fits without a new layout.
    status_ = add({Control::Label, "", 5, 0, 2, Placement::WestToEast, {0, 0, 0, 14}});
    install_ = add({Control::Button, "安装", 6, 1, 1, Placement::East});
    // Filled before show(), so the window first appears with the model's path, check mark and
    // button state.
    refresh();
    show();
    SetFocus(entry_);
  }

  ~InstallerWindow() override { model_.reset(); }

  void refresh() override {
    if (!model_) return;
    set_text(entry_, model_->workspace_text());
    SendMessageW(autostart_, BM_SETCHECK, model_->autostart() ? BST_CHECKED : BST_UNCHECKED, 0);
    // The label first, so whoever watches the bar sees the label that goes with its value.
    set_text(status_, model_->status());
    SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(model_->progress()), 0);
    EnableWindow(install_, model_->install_enabled());
  }

 protected:
  // Events are told apart by control handle and notification code together; a pair not listed here
  // is ignored.
  void on_command(HWND control, int code) override {
    if (!model_) return;
    if (control == entry_ && code == EN_CHANGE) {
      model_->set_workspace_text(text_of(entry_));
    } else if (control == autostart_ && code == BN_CLICKED) {
      model_->set_autostart(SendMessageW(autostart_, BM_GETCHECK, 0, 0) == BST_CHECKED);
    } else if (control == browse_ && code == BN_CLICKED) {
      model_->browse();
    } else if (control == install_ && code == BN_CLICKED) {
      model_->do_install();
    }
  }

  // From here on refresh() and on_command() return early, and the destructor's own reset finds
  // nothing left to do.
  void drop_model() override { model_.reset(); }

 private:
  // Declared before model_, so it is built earlier and destroyed later; stays null when the caller
  // supplied dialogs.
  std::unique_ptr<Dialogs> own_dialogs_;
  std::unique_ptr<InstallerModel> model_;
  HWND entry_ = nullptr, browse_ = nullptr, autostart_ = nullptr, bar_ = nullptr, status_ = nullptr,
       install_ = nullptr;
};

}  // namespace

std::unique_ptr<Window> make_installer_window(InstallerWindowSetup setup, Dialogs* dialogs,
                                              bool quit_on_close) {
  return std::make_unique<InstallerWindow>(std::move(setup), dialogs, quit_on_close);
}

}  // namespace tsly::installer::win32_view
