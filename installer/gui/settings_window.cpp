// The settings window: a Qt view over SettingsModel.

#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QWidget>

#include "installer/constants.hpp"
#include "installer/gui/dress.hpp"
#include "installer/gui/grid.hpp"
#include "installer/gui/windows.hpp"
#include "installer/gui/workspace_widgets.hpp"
#include "installer/settings_model.hpp"

namespace tsly::installer {

namespace {

// Has the same shape as the installer window but no progress to show: edits go to the model, and
// refresh copies back the workspace text and the autostart choice.
class SettingsWindow final : public QWidget, public WindowPort {
 public:
  // Dialogs are settled first, since the model takes a reference to either the caller's object or
  // the window's own. Passing null makes the window create and keep Qt's boxes.
  SettingsWindow(SettingsWindowSetup setup, Dialogs* dialogs)
      : own_dialogs_(dialogs == nullptr ? make_qt_dialogs(this) : nullptr),
        model_(std::make_unique<SettingsModel>(*this, dialogs ? *dialogs : *own_dialogs_,
                                               std::move(setup.initial_workspace))) {
    dress(this, std::string(APP_NAME) + " Settings", setup.icon);
    QGridLayout* grid = make_frame_grid(this);

    auto* title = new QLabel(QStringLiteral("桥接设置"));
    title->setObjectName("titleLabel");
    title->setFont(title_font());
    place(grid, title, 0, 0, 3, Placement::West, {0, 0, 0, 14});

    auto* hint =
        new QLabel(QStringLiteral("普通用户只需设置工作目录，平台连接信息由 Tessaly 自动配置"));
    hint->setObjectName("hintLabel");
    place(grid, hint, 1, 0, 3, Placement::West, {0, 0, 0, 12});

    // Shares row 2 with the entry and the browse button, which is why this grid has three columns
    // and the rows above span all of them.
    auto* prompt = new QLabel(QStringLiteral("工作目录"));
    prompt->setObjectName("workspaceLabel");
    place(grid, prompt, 2, 0, 1, Placement::West);

    workspace_ = make_workspace_widgets(54);
    place(grid, workspace_.entry, 2, 1, 1, Placement::Centre, {8, 4, 8, 4});
    place(grid, workspace_.browse, 2, 2, 1, Placement::Centre, {0, 4, 0, 4});
    place(grid, workspace_.autostart, 3, 0, 3, Placement::West, {0, 8, 0, 14});

    // A local is enough: refresh never changes this button, and the window's child tree owns it
    // once placed.
    auto* save = new QPushButton(QStringLiteral("保存并重启"));
    save->setObjectName("saveButton");
    place(grid, save, 4, 2, 1, Placement::East, {0, 4, 0, 0});

    connect_workspace_widgets(this, workspace_, *model_);
    connect(save, &QPushButton::clicked, this, [this] { model_->save(); });
    // Runs after the connections, so ticking the box here can emit toggled; that merely hands the
    // model the value it already holds.
    refresh();
  }

  // The model refers to this window and its dialogs, so it goes before either is torn down.
  ~SettingsWindow() override { model_.reset(); }

  // The queued connection carries the task to the window's thread and lets the caller go on
  // without waiting for it.
  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  }

  void refresh() override {
    show_workspace(workspace_, model_->workspace_text(), model_->autostart());
  }

  void close_window() override { QWidget::close(); }

 private:
  // Must stay declared above model_: it is built before the model and, by member order, would
  // outlive it.
  std::unique_ptr<Dialogs> own_dialogs_;
  std::unique_ptr<SettingsModel> model_;
  WorkspaceWidgets workspace_;
};

}  // namespace

// Callers see a plain QWidget; its virtual destructor lets the returned pointer destroy the whole
// window.
std::unique_ptr<QWidget> make_settings_window(SettingsWindowSetup setup, Dialogs* dialogs) {
  return std::make_unique<SettingsWindow>(std::move(setup), dialogs);
}

}  // namespace tsly::installer
