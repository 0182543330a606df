// Qt's message boxes and folder chooser behind the Dialogs seam.

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>

#include "installer/qt/windows.hpp"
#include "installer/text_rules.hpp"

namespace tsly::installer {

namespace {

QString qt_text(const std::string& text) {
  return QString::fromStdString(text);
}

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}

  void error(const std::string& title, const std::string& text) override {
    show(QMessageBox::Critical, title, text);
  }

  void info(const std::string& title, const std::string& text) override {
    show(QMessageBox::Information, title, text);
  }

  bool confirm(const std::string& title, const std::string& text) override {
    QMessageBox box(QMessageBox::Question, qt_text(title), qt_text(breakable(text)),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  }

  std::optional<std::string> choose_folder(const std::string& title,
                                           const std::string& start) override {
    QString folder = QFileDialog::getExistingDirectory(parent_, qt_text(title), qt_text(start));
    if (folder.isEmpty()) return std::nullopt;
    return QDir::toNativeSeparators(folder).toStdString();
  }

 private:
  // A box whose text wraps, long paths included, instead of being cut off at the box's
  // greatest width.
  void show(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
    QMessageBox box(icon, qt_text(title), qt_text(breakable(text)), QMessageBox::Ok, parent_);
    box.setTextFormat(Qt::PlainText);
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      label->setWordWrap(true);
    }
    box.exec();
  }

  QWidget* parent_;
};

}  // namespace

std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent) {
  return std::make_unique<QtDialogs>(parent);
}

}  // namespace tsly::installer
