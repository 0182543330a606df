// Qt's message boxes and folder chooser behind the Dialogs seam.

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

#include "installer/gui/dress.hpp"
#include "installer/gui/windows.hpp"

namespace tsly::installer {

namespace {

// The calls block in an event loop of their own until the user answers, so tasks posted to the
// window can run while a box is open.
class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}

  void error(const std::string& title, const std::string& text) override {
    QMessageBox::critical(parent_, qt_text(title), qt_text(text));
  }

  void info(const std::string& title, const std::string& text) override {
    QMessageBox::information(parent_, qt_text(title), qt_text(text));
  }

  std::optional<std::string> choose_folder(const std::string& title,
                                           const std::string& start) override {
    QString folder = QFileDialog::getExistingDirectory(parent_, qt_text(title), qt_text(start));
    // Qt returns an empty string when the user cancels, which callers see as no value.
    if (folder.isEmpty()) return std::nullopt;
    // Qt answers with forward slashes; on Windows "D:/work" becomes "D:\work", elsewhere the text
    // is unchanged.
    return QDir::toNativeSeparators(folder).toStdString();
  }

 private:
  // Not owned. It is merely stored at construction, so a window may pass itself from its own
  // initialiser list.
  QWidget* parent_;
};

}  // namespace

std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent) {
  return std::make_unique<QtDialogs>(parent);
}

}  // namespace tsly::installer
