#include "installer/gui/program.hpp"

#include <QApplication>
#include <QWidget>
#include <algorithm>

#include "installer/config_merge.hpp"
#include "installer/gui/payload_unpack.hpp"
#include "installer/gui/windows.hpp"
#include "installer/install.hpp"

namespace tsly::installer {

bool wants_configure(const std::vector<std::string>& args) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--configure") != args.end();
}

int run_program(int argc, char** argv) {
  const bool configure = wants_configure(std::vector<std::string>(argv, argv + argc));
  QApplication app(argc, argv);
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
