#include "installer/program.hpp"

#include <algorithm>

#include "installer/config_merge.hpp"
#include "installer/install.hpp"
#include "installer/payload_unpack.hpp"
#include "installer/toolkit.hpp"

namespace tsly::installer {

bool wants_configure(const std::vector<std::string>& args) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--configure") != args.end();
}

int run_program(int argc, char** argv) {
  const bool configure = wants_configure(std::vector<std::string>(argv, argv + argc));
  WindowToolkit toolkit(argc, argv);
  UnpackedPayload unpacked;
  const Payload payload = unpacked.payload();
  const std::string initial = initial_workspace_text(load_existing_config());
  if (configure) return toolkit.run(SettingsWindowSetup{initial, payload.icon()});
  InstallSources sources{payload, own_program()};
  auto run_install = [sources](const std::string& workspace, bool startup,
                               const ProgressFn& progress) {
    return install(sources, workspace, startup, progress);
  };
  return toolkit.run(InstallerWindowSetup{run_install, initial, payload.icon()});
}

}  // namespace tsly::installer
