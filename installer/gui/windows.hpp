#pragma once
// The two Qt windows: thin views over InstallerModel and SettingsModel. Each window owns its
// behaviour object; message boxes and the folder chooser go through a Dialogs object (Qt's own
// boxes when none is given), which is how tests answer them. Window thread only.

#include <filesystem>
#include <memory>
#include <string>

#include "installer/installer_model.hpp"
#include "installer/window_port.hpp"

class QWidget;

namespace tsly::installer {

// What the installer window is built from.
struct InstallerWindowSetup {
  InstallFn install;
  std::string initial_workspace;
  std::filesystem::path icon;  // used when it is an existing file
};

// What the settings window is built from.
struct SettingsWindowSetup {
  std::string initial_workspace;
  std::filesystem::path icon;  // used when it is an existing file
};

// The installer window, not yet shown. `dialogs` must outlive it; null means Qt's boxes.
std::unique_ptr<QWidget> make_installer_window(InstallerWindowSetup setup,
                                               Dialogs* dialogs = nullptr);

// The settings window, not yet shown. `dialogs` must outlive it; null means Qt's boxes.
std::unique_ptr<QWidget> make_settings_window(SettingsWindowSetup setup,
                                              Dialogs* dialogs = nullptr);

// Message boxes and the folder chooser of Qt, modal over `parent`.
std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent);

}  // namespace tsly::installer
