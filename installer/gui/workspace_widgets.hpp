#pragma once
// The widgets both windows show for the same choices: the workspace entry, its browse button
// and the autostart check, wired to the window's behaviour object and redrawn from it. Window
// thread only.

#include <QCheckBox>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <string>

namespace tsly::installer {

// Named "workspaceEntry", "browseButton" and "autostartCheck" (tests find them by these names);
// owned by the layout they are placed in.
struct WorkspaceWidgets {
  QLineEdit* entry = nullptr;
  QPushButton* browse = nullptr;
  QCheckBox* autostart = nullptr;
};

// The three widgets, not yet placed; the entry is as wide as `entry_characters` average
// characters of its font.
WorkspaceWidgets make_workspace_widgets(int entry_characters);

// Shows `workspace` in the entry (left alone when it already holds it, so the cursor stays)
// and the autostart choice.
void show_workspace(const WorkspaceWidgets& widgets, const std::string& workspace, bool autostart);

// Typing, ticking and the browse button go to `model` (InstallerModel or SettingsModel), which
// must outlive the widgets' signals; `context` ends the connections when it is destroyed.
template <typename Model>
void connect_workspace_widgets(QObject* context, const WorkspaceWidgets& widgets, Model& model) {
  QObject::connect(widgets.entry, &QLineEdit::textEdited, context,
                   [&model](const QString& text) { model.set_workspace_text(text.toStdString()); });
  QObject::connect(widgets.autostart, &QCheckBox::toggled, context,
                   [&model](bool on) { model.set_autostart(on); });
  QObject::connect(widgets.browse, &QPushButton::clicked, context, [&model] { model.browse(); });
}

}  // namespace tsly::installer
