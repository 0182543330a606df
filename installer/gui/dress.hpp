#pragma once
// What both windows share beyond the grid: the title with the optional window icon, the
// heading font, UTF-8 texts for Qt.

#include <QFont>
#include <QString>
#include <filesystem>
#include <string>

class QWidget;

namespace tsly::installer {

inline QString qt_text(const std::string& text) {
  return QString::fromStdString(text);
}

// Sets the window title and, when `icon` is an existing file, the window icon (else the
// toolkit's default stays).
void dress(QWidget* window, const std::string& title, const std::filesystem::path& icon);

// "Segoe UI", 14 point, bold: the heading of both windows.
QFont title_font();

}  // namespace tsly::installer
