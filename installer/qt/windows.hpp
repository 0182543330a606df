#pragma once
// The two windows in Qt: the installer and settings windows' WindowContent rendered as Qt
// widgets. Each window owns its behaviour object; message boxes and the folder chooser go
// through a Dialogs object (Qt's own boxes when none is given), which is how tests answer them.
// Window thread only.

#include <QString>
#include <memory>
#include <string>

#include "installer/window_content.hpp"

class QWidget;
class QMessageBox;

namespace tsly::installer {

// Our texts are UTF-8.
inline QString qt_text(const std::string& text) {
  return QString::fromStdString(text);
}

// The installer window, not yet shown. `dialogs` must outlive it; null means Qt's boxes.
std::unique_ptr<QWidget> make_installer_window(InstallerWindowSetup setup,
                                               Dialogs* dialogs = nullptr);

// The settings window, not yet shown. `dialogs` must outlive it; null means Qt's boxes.
std::unique_ptr<QWidget> make_settings_window(SettingsWindowSetup setup,
                                              Dialogs* dialogs = nullptr);

// Message boxes and the folder chooser of Qt, modal over `parent`.
std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent);

// The message box of `box` as the program shows it (title APP_NAME, text breakable at path
// separators and wrapped, its icon and buttons), not yet shown.
std::unique_ptr<QMessageBox> make_message_box(const SampleBox& box, QWidget* parent);

// Loads Qt's own Chinese texts (message-box buttons, the folder chooser) from Qt's
// translations folder into the running application. Returns whether they were found.
bool load_qt_translations();

}  // namespace tsly::installer
