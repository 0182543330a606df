// installer-screenshots OUT_DIR: renders both windows offscreen to PNG files for review:
// installer-ready, installer-installing (50 %), installer-failed, settings. Nothing is
// installed: the installer window runs a stand-in install that only reports progress or fails.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "installer/config_merge.hpp"
#include "installer/qt/windows.hpp"

namespace {

using namespace tsly::installer;
namespace fs = std::filesystem;

// Answers every box at once and cancels the folder chooser.
class SilentDialogs final : public Dialogs {
 public:
  void error(const std::string&, const std::string&) override {}
  void info(const std::string&, const std::string&) override {}
  bool confirm(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> choose_folder(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

bool wait_for(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

bool save(QWidget* window, const fs::path& file) {
  window->show();
  QApplication::processEvents();
  bool saved = window->grab().save(QString::fromStdString(tsly::path_text(file)), "PNG");
  std::cout << (saved ? "wrote " : "could not write ") << tsly::path_text(file) << std::endl;
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: installer-screenshots OUT_DIR" << std::endl;
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  load_qt_translations();  // the boxes' buttons in Chinese, as the program shows them
  const fs::path out = tsly::path_from_text(argv[1]);
  fs::create_directories(out);
  const fs::path icon = fs::path(SOURCE_DIR) / "assets" / "tessaly-mark.ico";
  const std::string workspace = initial_workspace_text(tsly::Json::object());
  SilentDialogs dialogs;
  bool ok = true;

  auto never = [](const std::string&, bool, const ProgressFn&) -> fs::path { return {}; };
  auto ready = make_installer_window({never, workspace, icon}, &dialogs);
  ok &= save(ready.get(), out / "installer-ready.png");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto halfway = [released](const std::string&, bool, const ProgressFn& progress) -> fs::path {
    for (auto [value, label] : {std::pair{5, "正在检查安装文件…"},
                                {15, "正在停止旧版桥接程序…"},
                                {30, "正在准备工作目录…"},
                                {50, "正在复制桥接程序…"}}) {
      progress(value, label);
    }
    released.wait();
    return {};
  };
  auto installing = make_installer_window({halfway, workspace, icon}, &dialogs);
  installing->show();
  installing->findChild<QPushButton*>("installButton")->click();
  auto* bar = installing->findChild<QProgressBar*>("progressBar");
  ok &= wait_for([bar] { return bar->value() == 50; });
  ok &= save(installing.get(), out / "installer-installing.png");

  auto failing = [](const std::string&, bool, const ProgressFn& progress) -> fs::path {
    progress(5, "正在检查安装文件…");
    throw tsly::NotFound("安装包缺少桥接程序文件");
  };
  auto failed = make_installer_window({failing, workspace, icon}, &dialogs);
  failed->show();
  failed->findChild<QPushButton*>("installButton")->click();
  auto* status = failed->findChild<QLabel*>("statusLabel");
  ok &= wait_for([status] { return status->text() == QStringLiteral("安装失败"); });
  ok &= save(failed.get(), out / "installer-failed.png");

  auto settings = make_settings_window({workspace, icon}, &dialogs);
  ok &= save(settings.get(), out / "settings.png");

  for (const SampleBox& sample : sample_boxes()) {
    auto box = make_message_box(sample, nullptr);
    ok &= save(box.get(), out / (sample.name + ".png"));
  }

  release.set_value();
  return ok ? 0 : 1;
}
