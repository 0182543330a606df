// Qt's message boxes and folder chooser behind the Dialogs seam.

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>

#include "installer/constants.hpp"
#include "installer/qt/windows.hpp"
#include "installer/text_rules.hpp"

namespace tsly::installer {

// Builds the box but leaves showing it to the caller, which owns it through the returned pointer
// even when `parent` is set. The title starts as APP_NAME, and QtDialogs::show replaces it with
// its own.
std::unique_ptr<QMessageBox> make_message_box(const SampleBox& box, QWidget* parent) {
  const QMessageBox::Icon icon = box.kind == SampleBox::Kind::info    ? QMessageBox::Information
                                 : box.kind == SampleBox::Kind::error ? QMessageBox::Critical
                                                                      : QMessageBox::Question;
  const QMessageBox::StandardButtons buttons =
      box.kind == SampleBox::Kind::confirm ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok;
  // A box whose text wraps, long paths included, instead of being cut off at the box's
  // greatest width.
  auto shown = std::make_unique<QMessageBox>(icon, qt_text(std::string(APP_NAME)),
                                             qt_text(breakable(box.text)), buttons, parent);
  // Qt would otherwise guess the format and could render a message that looks like HTML as markup.
  shown->setTextFormat(Qt::PlainText);
  // Qt gives its text label this internal object name. If the lookup finds nothing, the box still
  // works, just without the forced wrapping.
  if (auto* label = shown->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    label->setWordWrap(true);
  }
  // Enter then answers No, so agreeing takes a deliberate choice.
  if (box.kind == SampleBox::Kind::confirm) shown->setDefaultButton(QMessageBox::No);
  return shown;
}

namespace {

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}

  void error(const std::string& title, const std::string& text) override {
    show(SampleBox::Kind::error, title, text);
  }

  void info(const std::string& title, const std::string& text) override {
    show(SampleBox::Kind::info, title, text);
  }

  bool confirm(const std::string& title, const std::string& text) override {
    // Closing the box or pressing Escape counts as No, because only the Yes button gives true.
    return show(SampleBox::Kind::confirm, title, text) == QMessageBox::Yes;
  }

  std::optional<std::string> choose_folder(const std::string& title,
                                           const std::string& start) override {
    QString folder = QFileDialog::getExistingDirectory(parent_, qt_text(title), qt_text(start));
    // Qt returns an empty string when the chooser is cancelled.
    if (folder.isEmpty()) return std::nullopt;
    // Qt separates folders with "/" on every platform; on Windows "C:/a/b" becomes "C:\a\b" here.
    return QDir::toNativeSeparators(folder).toStdString();
  }

 private:
  int show(SampleBox::Kind kind, const std::string& title, const std::string& text) {
    auto box = make_message_box({"", kind, text}, parent_);
    box->setWindowTitle(qt_text(title));
    // Blocks in a nested event loop until the box is answered, so tasks posted to the window still
    // run meanwhile. The result is the value of the button pressed.
    return box->exec();
  }

  QWidget* parent_;
};

}  // namespace

std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent) {
  return std::make_unique<QtDialogs>(parent);
}

}  // namespace tsly::installer
