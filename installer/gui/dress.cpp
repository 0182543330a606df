/*
 * Gives a window its title, icon and heading font, passing UTF-8 strings through qt_text on their
 * way to Qt.
 */
#include "installer/gui/dress.hpp"

#include <QIcon>
#include <QWidget>

#include "common/files.hpp"

namespace tsly::installer {

void dress(QWidget* window, const std::string& title, const std::filesystem::path& icon) {
  window->setWindowTitle(qt_text(title));
  // With an error code, a path that cannot be examined leaves the icon unset instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_regular_file(icon, ec)) {
    window->setWindowIcon(QIcon(qt_text(path_text(icon))));
  }
}

QFont title_font() {
  QFont font(QStringLiteral("Segoe UI"), 14);
  font.setBold(true);
  return font;
}

}  // namespace tsly::installer
