// The installer window: a Qt view over InstallerModel.

#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "installer/constants.hpp"
#include "installer/gui/dress.hpp"
#include "installer/gui/grid.hpp"
#include "installer/gui/windows.hpp"
#include "installer/gui/workspace_widgets.hpp"

namespace tsly::installer {

namespace {

// Draws the model's state and sends user input back to it. The model reaches the window through
// WindowPort, with post to get onto the window thread, refresh to redraw and close_window to end.
class InstallerWindow final : public QWidget, public WindowPort {
 public:
  // The model gets a reference to this window while the window is still being built. The widgets
  // come next, then the signal connections, and the first refresh comes last because it uses all
  // of them.
  InstallerWindow(InstallerWindowSetup setup, Dialogs* dialogs)
      : own_dialogs_(dialogs == nullptr ? make_qt_dialogs(this) : nullptr),
        model_(std::make_unique<InstallerModel>(*this, dialogs ? *dialogs : *own_dialogs_,
                                                std::move(setup.install),
                                                std::move(setup.initial_workspace))) {
    dress(this, std::string(APP_NAME), setup.icon);
    QGridLayout* grid = make_frame_grid(this);

    auto* title = new QLabel(QStringLiteral("安装 TSLY 剪映桥接程序"));
    title->setObjectName("titleLabel");
    title->setFont(title_font());
    place(grid, title, 0, 0, 2, Placement::West, {0, 0, 0, 14});

    auto* prompt = new QLabel(QStringLiteral("桥接工作目录（可修改）"));
    prompt->setObjectName("workspaceLabel");
    place(grid, prompt, 1, 0, 2, Placement::West);

    workspace_ = make_workspace_widgets(58);
    place(grid, workspace_.entry, 2, 0, 1, Placement::Centre, {0, 6, 8, 12});
    place(grid, workspace_.browse, 2, 1, 1, Placement::Centre, {0, 6, 0, 12});
    place(grid, workspace_.autostart, 3, 0, 2, Placement::West, {0, 0, 0, 14});

    bar_ = new QProgressBar;
    bar_->setObjectName("progressBar");
    bar_->setOrientation(Qt::Horizontal);
    // The scale matches the values install reports, from 5 to 100, so 50 fills half the bar.
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    bar_->setMinimumWidth(420);
    place(grid, bar_, 4, 0, 2, Placement::WestToEast, {0, 4, 0, 6});

    status_ = new QLabel;
    status_->setObjectName("statusLabel");
    place(grid, status_, 5, 0, 2, Placement::West, {0, 0, 0, 14});

    install_ = new QPushButton(QStringLiteral("安装"));
    install_->setObjectName("installButton");
    place(grid, install_, 6, 1, 1, Placement::East);

    connect_workspace_widgets(this, workspace_, *model_);
    connect(install_, &QPushButton::clicked, this, [this] { model_->do_install(); });
    refresh();
  }

  // Destroys the model while the dialogs and child widgets it works with still exist.
  ~InstallerWindow() override { model_.reset(); }

  // Queues the task to the window's thread, so a worker may call this. It returns before the task
  // has run, even on the window thread, and tasks still queued when the window is destroyed are
  // dropped by Qt.
  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  }

  // Needs the model and the widgets to exist, and touches widgets directly, so another thread must
  // come through post.
  void refresh() override {
    show_workspace(workspace_, model_->workspace_text(), model_->autostart());
    // The label first, so whoever watches the bar sees the label that goes with its value.
    status_->setText(qt_text(model_->status()));
    bar_->setValue(model_->progress());
    install_->setEnabled(model_->install_enabled());
  }

  // Closing hides the window without deleting it; the unique_ptr from the factory still owns it.
  void close_window() override { QWidget::close(); }

 private:
  // Null when the caller supplied the dialogs. It stands before model_ because members are
  // initialised in declaration order and the model is given a reference to it.
  std::unique_ptr<Dialogs> own_dialogs_;
  std::unique_ptr<InstallerModel> model_;
  WorkspaceWidgets workspace_;
  // The grid's parent widgets own these, so the raw pointers are never deleted here.
  QProgressBar* bar_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* install_ = nullptr;
};

}  // namespace

std::unique_ptr<QWidget> make_installer_window(InstallerWindowSetup setup, Dialogs* dialogs) {
  return std::make_unique<InstallerWindow>(std::move(setup), dialogs);
}

}  // namespace tsly::installer
