#pragma once
// The two windows on Windows: the installer and settings windows' WindowContent rendered as
// common controls in its grid of padded cells, sized by the window's DPI. Window thread only,
// but for WindowPort::post.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/win32.hpp"
#include "installer/window_content.hpp"

namespace tsly::installer::win32_view {

// A window on the screen. Destroying it destroys the system window.
class Window {
 public:
  virtual ~Window() = default;
  virtual HWND handle() const = 0;
};

// The windows, shown, with the program's own icon (a setup's icon is not used). `dialogs` must
// outlive the window; null means the system's boxes and folder chooser, owned by the window. With
// `quit_on_close` the message loop ends when the window is closed.
std::unique_ptr<Window> make_installer_window(InstallerWindowSetup setup,
                                              Dialogs* dialogs = nullptr,
                                              bool quit_on_close = true);
std::unique_ptr<Window> make_settings_window(SettingsWindowSetup setup, Dialogs* dialogs = nullptr,
                                             bool quit_on_close = true);

// Message boxes by MessageBoxW and the folder chooser by IFileOpenDialog, owned by `owner`.
std::unique_ptr<Dialogs> make_system_dialogs(HWND owner);

// The common controls for the calling thread (the window thread); call once before the first
// window. COM is set up by the program's toolkit part (toolkit.cpp).
void start_ui();

// Runs the message loop until the last window asked for it to end; returns its exit code.
int run_message_loop();

// Runs the calling thread's messages until `condition` holds, checking after each batch and at
// least every 20 ms, or until `limit` has passed; whether it held. For what drives a window from
// its own thread (the screenshots, tests).
bool pump_messages_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace tsly::installer::win32_view
