// The program's entry on Windows: the installer window, or with "--configure" the settings
// window, each over the payload unpacked from the program's resources.

#include "installer/gui/program.hpp"

#include <algorithm>
#include <vector>

#include "common/win32.hpp"
#include "installer/config_merge.hpp"
#include "installer/gui/payload_unpack.hpp"
#include "installer/install.hpp"
#include "installer/win32/view.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <commctrl.h>

namespace tsly::installer {

bool wants_configure(const std::vector<std::string>& args) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--configure") != args.end();
}

int run_program(int argc, char** argv) {
  const bool configure = wants_configure(std::vector<std::string>(argv, argv + argc));
  win32::ComScope com;
  win32_view::start_ui();
  UnpackedPayload unpacked;
  const Payload payload = unpacked.payload();
  const std::string initial = initial_workspace_text(load_existing_config());
  std::unique_ptr<win32_view::Window> window;
  if (configure) {
    window = win32_view::make_settings_window({initial});
  } else {
    InstallSources sources{payload, own_program()};
    auto run_install = [sources](const std::string& workspace, bool startup,
                                 const ProgressFn& progress) {
      return install(sources, workspace, startup, progress);
    };
    window = win32_view::make_installer_window({run_install, initial});
  }
  return win32_view::run_message_loop();
}

namespace win32_view {

void start_ui() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
}

int run_message_loop() {
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Tab and Shift+Tab move between the controls, as in a dialog.
    HWND top = GetAncestor(message.hwnd, GA_ROOT);
    if (top != nullptr && IsDialogMessageW(top, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace win32_view

}  // namespace tsly::installer
