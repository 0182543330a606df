// installer-screenshots OUT_DIR: renders both windows and the message boxes offscreen to PNG
// files for review, as installer/screenshots.hpp lists them. Nothing is installed.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <iostream>

#include "common/files.hpp"
#include "installer/qt/windows.hpp"
#include "installer/screenshots.hpp"

namespace {

using namespace tsly::installer;
namespace fs = std::filesystem;

// Used for windows and message boxes alike. Calling show() on a window that is already visible
// changes nothing, so QtWindow can pass its own.
bool save_widget(QWidget* window, const fs::path& file) {
  window->show();
  // Delivers the pending show and layout events and any queued refresh, so the picture has the
  // current state.
  QApplication::processEvents();
  // The widget paints itself into the pixmap, which needs no real screen and leaves out the title
  // bar. save() gives false when the file can't be written.
  bool saved = window->grab().save(QString::fromStdString(tsly::path_text(file)), "PNG");
  std::cout << (saved ? "wrote " : "could not write ") << tsly::path_text(file) << std::endl;
  return saved;
}

// Finds controls by object name, which the grid window takes from the cell names, so a renamed
// cell must be renamed here too.
class QtWindow final : public ShownWindow {
 public:
  explicit QtWindow(std::unique_ptr<QWidget> widget) : widget_(std::move(widget)) {
    widget_->show();
  }
  void click_install() override { widget_->findChild<QPushButton*>("installButton")->click(); }
  int progress() override { return widget_->findChild<QProgressBar*>("progressBar")->value(); }
  bool shows_label(const std::string& text) override {
    // The whole label text has to match; a label that merely contains `text` doesn't count.
    for (const QLabel* label : widget_->findChildren<QLabel*>()) {
      if (label->text() == qt_text(text)) return true;
    }
    return false;
  }
  bool save(const fs::path& file) override { return save_widget(widget_.get(), file); }

 private:
  std::unique_ptr<QWidget> widget_;
};

class QtScreenshots final : public ScreenshotToolkit {
 public:
  std::unique_ptr<ShownWindow> installer_window(InstallerWindowSetup setup,
                                                Dialogs& dialogs) override {
    return std::make_unique<QtWindow>(make_installer_window(std::move(setup), &dialogs));
  }
  std::unique_ptr<ShownWindow> settings_window(SettingsWindowSetup setup,
                                               Dialogs& dialogs) override {
    return std::make_unique<QtWindow>(make_settings_window(std::move(setup), &dialogs));
  }
  // Tests the condition before the clock, so one that already holds returns true at once, without
  // handling events. Otherwise it gives up after 10 seconds.
  bool wait_for(const std::function<bool()>& condition) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The event loop isn't running here, so progress queued from the install's thread reaches
      // the widgets only through this call.
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  bool save_box(const SampleBox& box, const fs::path& file) override {
    // The temporary box lives until the end of this statement, long enough to be drawn.
    return save_widget(make_message_box(box, nullptr).get(), file);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: installer-screenshots OUT_DIR" << std::endl;
    return 2;
  }
  // Has to come before QApplication, which chooses its platform plugin on construction. A value
  // already set in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Needs the application object to exist. The result is ignored: without the translations the
  // pictures are still taken, with Qt's untranslated button texts.
  load_qt_translations();  // the boxes' buttons in Chinese, as the program shows them
  QtScreenshots toolkit;
  const fs::path icon = fs::path(SOURCE_DIR) / "assets" / "tessaly-mark.ico";
  return take_screenshots(toolkit, tsly::path_from_text(argv[1]), icon) ? 0 : 1;
}
