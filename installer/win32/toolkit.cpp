// The Windows part of the programs: COM and the common controls, and the window's message loop.

#include "installer/toolkit.hpp"

#include "common/win32.hpp"
#include "installer/win32/view.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <commctrl.h>

namespace tsly::installer {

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

bool pump_messages_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

}  // namespace win32_view

struct WindowToolkit::Impl {
  Impl() { win32_view::start_ui(); }
  win32::ComScope com;
};

WindowToolkit::WindowToolkit(int&, char**) : impl_(std::make_unique<Impl>()) {}

WindowToolkit::~WindowToolkit() = default;

int WindowToolkit::run(InstallerWindowSetup setup) {
  auto window = win32_view::make_installer_window(std::move(setup));
  return win32_view::run_message_loop();
}

int WindowToolkit::run(SettingsWindowSetup setup) {
  auto window = win32_view::make_settings_window(std::move(setup));
  return win32_view::run_message_loop();
}

std::unique_ptr<Dialogs> WindowToolkit::dialogs() {
  return win32_view::make_system_dialogs(nullptr);
}

struct HeadlessToolkit::Impl {};

HeadlessToolkit::HeadlessToolkit(int&, char**) : impl_(std::make_unique<Impl>()) {}

HeadlessToolkit::~HeadlessToolkit() = default;

}  // namespace tsly::installer
