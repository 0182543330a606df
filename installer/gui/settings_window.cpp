// The settings window: a Qt view over SettingsModel.

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QWidget>

#include "installer/constants.hpp"
#include "installer/gui/dress.hpp"
#include "installer/gui/grid.hpp"
#include "installer/gui/windows.hpp"
#include "installer/settings_model.hpp"

namespace tsly::installer {

namespace {

class SettingsWindow final : public QWidget, public WindowPort {
 public:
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

    auto* prompt = new QLabel(QStringLiteral("工作目录"));
    prompt->setObjectName("workspaceLabel");
    place(grid, prompt, 2, 0, 1, Placement::West);

    entry_ = new QLineEdit;
    entry_->setObjectName("workspaceEntry");
    entry_->setFixedWidth(entry_width(entry_, 54));
    place(grid, entry_, 2, 1, 1, Placement::Centre, {8, 4, 8, 4});

    auto* browse = new QPushButton(QStringLiteral("浏览…"));
    browse->setObjectName("browseButton");
    place(grid, browse, 2, 2, 1, Placement::Centre, {0, 4, 0, 4});

    autostart_ = new QCheckBox(QStringLiteral("Windows 登录后自动启动桥接程序"));
    autostart_->setObjectName("autostartCheck");
    place(grid, autostart_, 3, 0, 3, Placement::West, {0, 8, 0, 14});

    auto* save = new QPushButton(QStringLiteral("保存并重启"));
    save->setObjectName("saveButton");
    place(grid, save, 4, 2, 1, Placement::East, {0, 4, 0, 0});

    connect(entry_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->set_workspace_text(text.toStdString()); });
    connect(autostart_, &QCheckBox::toggled, this, [this](bool on) { model_->set_autostart(on); });
    connect(browse, &QPushButton::clicked, this, [this] { model_->browse(); });
    connect(save, &QPushButton::clicked, this, [this] { model_->save(); });
    refresh();
  }

  ~SettingsWindow() override { model_.reset(); }

  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  }

  void refresh() override {
    QString workspace = qt_text(model_->workspace_text());
    if (entry_->text() != workspace) entry_->setText(workspace);
    autostart_->setChecked(model_->autostart());
  }

  void close_window() override { QWidget::close(); }

 private:
  std::unique_ptr<Dialogs> own_dialogs_;
  std::unique_ptr<SettingsModel> model_;
  QLineEdit* entry_ = nullptr;
  QCheckBox* autostart_ = nullptr;
};

}  // namespace

std::unique_ptr<QWidget> make_settings_window(SettingsWindowSetup setup, Dialogs* dialogs) {
  return std::make_unique<SettingsWindow>(std::move(setup), dialogs);
}

}  // namespace tsly::installer
