// The Qt part of the programs: the application objects, Qt's Chinese texts, the end of the
// event loop on a stop request, and the window's event loop.

#include "installer/toolkit.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QMetaObject>
#include <QTranslator>
#include <QWidget>
#include <mutex>
#include <system_error>

#include "common/shell.hpp"
#include "installer/qt/windows.hpp"

namespace tsly::installer {

bool load_qt_translations() {
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

namespace {

// Ends the event loop when the process is asked to end, so that the payload folder is removed
// on the way out. The request arrives on a thread of its own; the loop's end is queued to the
// application only while it exists.
class StopRequests {
 public:
  StopRequests() {
    try {
      watch_stop_requests([state = state_] {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->app != nullptr) {
          QMetaObject::invokeMethod(state->app, &QCoreApplication::quit, Qt::QueuedConnection);
        }
      });
    } catch (const std::system_error&) {
      // The program works without the watch; a signal then ends it without the clean-up, and
      // the next start removes the folder it leaves.
    }
  }
  ~StopRequests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->app = nullptr;
  }
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct State {
    std::mutex mutex;
    QCoreApplication* app = QCoreApplication::instance();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

int show_and_run(std::unique_ptr<QWidget> window) {
  window->show();
  return QApplication::exec();
}

}  // namespace

struct WindowToolkit::Impl {
  explicit Impl(int& argc, char** argv) : app(argc, argv) { load_qt_translations(); }
  QApplication app;
  StopRequests stop_requests;  // after the application, which it needs
};

WindowToolkit::WindowToolkit(int& argc, char** argv) : impl_(std::make_unique<Impl>(argc, argv)) {}

WindowToolkit::~WindowToolkit() = default;

int WindowToolkit::run(InstallerWindowSetup setup) {
  return show_and_run(make_installer_window(std::move(setup)));
}

int WindowToolkit::run(SettingsWindowSetup setup) {
  return show_and_run(make_settings_window(std::move(setup)));
}

std::unique_ptr<Dialogs> WindowToolkit::dialogs() {
  return make_qt_dialogs(nullptr);
}

struct HeadlessToolkit::Impl {
  explicit Impl(int& argc, char** argv) : app(argc, argv) {}
  QCoreApplication app;
};

HeadlessToolkit::HeadlessToolkit(int& argc, char** argv)
    : impl_(std::make_unique<Impl>(argc, argv)) {}

HeadlessToolkit::~HeadlessToolkit() = default;

}  // namespace tsly::installer
