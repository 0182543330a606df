#pragma once
// The review pictures of the two windows, once for every toolkit: which window is shown in
// which state and under which file name it is saved. The toolkit's installer-screenshots
// program (installer/qt/, installer/win32/) supplies the windows and the saving. Nothing is
// installed: the installer windows run stand-in installs that only report progress or fail.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "installer/window_content.hpp"

namespace tsly::installer {

// One window of the toolkit, shown. Window thread.
class ShownWindow {
 public:
  virtual ~ShownWindow() = default;
  // Presses the installer window's install button.
  virtual void click_install() = 0;
  // The installer window's progress bar value, 0 to 100.
  virtual int progress() = 0;
  // Whether a label of the window shows `text` now.
  virtual bool shows_label(const std::string& text) = 0;
  // Saves what the window shows as a PNG file at `file`; whether it was written.
  virtual bool save(const std::filesystem::path& file) = 0;
};

// What the pictures need of a toolkit. Window thread.
class ScreenshotToolkit {
 public:
  virtual ~ScreenshotToolkit() = default;
  // The windows over `setup`, shown; `dialogs` outlives them.
  virtual std::unique_ptr<ShownWindow> installer_window(InstallerWindowSetup setup,
                                                        Dialogs& dialogs) = 0;
  virtual std::unique_ptr<ShownWindow> settings_window(SettingsWindowSetup setup,
                                                       Dialogs& dialogs) = 0;
  // Runs the window thread's events until `condition` holds or 10 s have passed; whether it
  // held.
  virtual bool wait_for(const std::function<bool()>& condition) = 0;
  // Shows `box` as the program shows it, saves it as a PNG file at `file` and closes it;
  // whether it was written.
  virtual bool save_box(const SampleBox& box, const std::filesystem::path& file) = 0;
};

// Saves into `out` (created when missing) installer-ready.png, installer-installing.png (at
// 50 %), installer-failed.png, settings.png and one picture per sample_boxes() entry, named
// after it. `icon` is the windows' icon (empty for the toolkit's own). Returns whether every
// picture was written; each is tried either way. Window thread.
bool take_screenshots(ScreenshotToolkit& toolkit, const std::filesystem::path& out,
                      const std::filesystem::path& icon);

}  // namespace tsly::installer
