#include "installer/gui/program.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QMetaObject>
#include <QTranslator>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/shell.hpp"
#include "installer/config_merge.hpp"
#include "installer/gui/payload_unpack.hpp"
#include "installer/gui/windows.hpp"
#include "installer/install.hpp"

namespace tsly::installer {

bool wants_configure(const std::vector<std::string>& args) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--configure") != args.end();
}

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

}  // namespace

int run_program(int argc, char** argv) {
  const bool configure = wants_configure(std::vector<std::string>(argv, argv + argc));
  QApplication app(argc, argv);
  load_qt_translations();
  StopRequests stop_requests;
  UnpackedPayload unpacked;
  const Payload payload = unpacked.payload();
  const std::string initial = initial_workspace_text(load_existing_config());
  std::unique_ptr<QWidget> window;
  if (configure) {
    window = make_settings_window({initial, payload.icon()});
  } else {
    InstallSources sources{payload, own_program()};
    auto run_install = [sources](const std::string& workspace, bool startup,
                                 const ProgressFn& progress) {
      return install(sources, workspace, startup, progress);
    };
    window = make_installer_window({run_install, initial, payload.icon()});
  }
  window->show();
  return app.exec();
}

}  // namespace tsly::installer
