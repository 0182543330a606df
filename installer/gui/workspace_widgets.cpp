/*
 * Creates the workspace controls shared by both windows and redraws them from the model's values.
 * The caller places them in a layout, which gives them an owner, and connects them separately.
 */
#include "installer/gui/workspace_widgets.hpp"

#include "installer/gui/dress.hpp"
#include "installer/gui/grid.hpp"

namespace tsly::installer {

WorkspaceWidgets make_workspace_widgets(int entry_characters) {
  WorkspaceWidgets widgets;
  widgets.entry = new QLineEdit;
  widgets.entry->setObjectName("workspaceEntry");
  // Measured from the entry's font at this moment; a later font change would not alter the width.
  widgets.entry->setFixedWidth(entry_width(widgets.entry, entry_characters));
  widgets.browse = new QPushButton(QStringLiteral("浏览…"));
  widgets.browse->setObjectName("browseButton");
  widgets.autostart = new QCheckBox(QStringLiteral("Windows 登录后自动启动桥接程序"));
  widgets.autostart->setObjectName("autostartCheck");
  return widgets;
}

void show_workspace(const WorkspaceWidgets& widgets, const std::string& workspace, bool autostart) {
  const QString text = qt_text(workspace);
  // setText does not emit textEdited, so a redraw is not reported to the model as typing.
  if (widgets.entry->text() != text) widgets.entry->setText(text);
  widgets.autostart->setChecked(autostart);
}

}  // namespace tsly::installer
