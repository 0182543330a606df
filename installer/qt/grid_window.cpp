// The Qt view of a window: the cells of its WindowContent as widgets in a grid, each in a cell
// widget of its own that carries the padding and the placement.

#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include "common/files.hpp"
#include "installer/qt/windows.hpp"

namespace tsly::installer {

namespace {

// "Segoe UI", 14 point, bold: the heading of both windows.
QFont title_font() {
  QFont font(QStringLiteral("Segoe UI"), 14);
  font.setBold(true);
  return font;
}

// A grid for the window's frame: 20 pixels inside the frame on every side, no spacing between
// cells (each cell carries its own padding), and a window that keeps its size.
QGridLayout* make_frame_grid(QWidget* window) {
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* frame = new QWidget(window);
  frame->setObjectName("frame");
  outer->addWidget(frame);
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(20, 20, 20, 20);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  return grid;
}

// Puts `widget` into `grid` as `cell` describes: in a cell widget named after it with "Cell",
// padded and placed inside it.
void place(QGridLayout* grid, QWidget* widget, const Cell& cell) {
  auto* holder = new QWidget;
  holder->setObjectName(widget->objectName() + "Cell");
  auto* layout = new QHBoxLayout(holder);
  const Padding& padding = cell.padding;
  layout->setContentsMargins(padding.left, padding.top, padding.right, padding.bottom);
  layout->setSpacing(0);
  Qt::Alignment alignment = Qt::AlignVCenter;
  switch (cell.placement) {
    case Placement::West:
      alignment |= Qt::AlignLeft;
      break;
    case Placement::East:
      alignment |= Qt::AlignRight;
      break;
    case Placement::Centre:
      alignment |= Qt::AlignHCenter;
      break;
    case Placement::WestToEast:
      break;
  }
  layout->addWidget(widget, 0, alignment);
  grid->addWidget(holder, cell.row, cell.column, 1, cell.span);
}

// Width in pixels of an entry that holds `characters` average characters of its font.
int entry_width(const QWidget* entry, int characters) {
  QFontMetrics metrics(entry->font());
  int frame = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, entry);
  return metrics.horizontalAdvance(QLatin1Char('0')) * characters + 2 * frame + 4;
}

class GridWindow final : public QWidget, public WindowPort, private CellControls {
 public:
  using MakeContent = std::function<WindowContent(WindowPort&, Dialogs&)>;

  GridWindow(const MakeContent& make_content, const std::filesystem::path& icon, Dialogs* dialogs)
      : own_dialogs_(dialogs == nullptr ? make_qt_dialogs(this) : nullptr),
        content_(make_content(*this, dialogs ? *dialogs : *own_dialogs_)) {
    setWindowTitle(qt_text(content_.title));
    std::error_code ec;
    if (std::filesystem::is_regular_file(icon, ec)) {
      setWindowIcon(QIcon(qt_text(path_text(icon))));
    }
    QGridLayout* grid = make_frame_grid(this);
    for (const Cell& cell : content_.cells) {
      QWidget* widget = make_widget(cell);
      widget->setObjectName(qt_text(cell.name));
      if (cell.min_width > 0) widget->setMinimumWidth(cell.min_width);
      place(grid, widget, cell);
      widgets_.push_back(widget);
      // As in the Windows view, what a spanning cell needs beyond its columns widens the last
      // of them, so the columns before it keep the width of their own cells.
      if (cell.span > 1) grid->setColumnStretch(cell.column + cell.span - 1, 1);
    }
    add_keys();
    refresh();
  }

  // The behaviour object goes first; the widgets it was bound to after it.
  ~GridWindow() override { content_.behaviour.reset(); }

  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  }

  void refresh() override {
    if (content_.behaviour) show_state(content_.cells, *this);
  }

  void close_window() override { QWidget::close(); }

 private:
  // Enter presses the default button, Escape closes the window when the content allows it.
  void add_keys() {
    for (std::size_t i = 0; i < content_.cells.size(); ++i) {
      if (content_.cells[i].name != content_.default_button) continue;
      auto* button = qobject_cast<QPushButton*>(widgets_[i]);
      if (button == nullptr) continue;
      button->setDefault(true);
      for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, button, [button] {
          if (button->isEnabled()) button->click();
        });
      }
    }
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, [this] {
      if (content_.behaviour && content_.escape_closes && content_.escape_closes()) close();
    });
  }

  // The widget of `cell`, its user actions connected to the cell's bindings.
  QWidget* make_widget(const Cell& cell) {
    const Binding* bind = &cell.bind;
    switch (cell.control) {
      case Control::Title:
      case Control::Label: {
        auto* label = new QLabel(qt_text(cell.text));
        if (cell.control == Control::Title) label->setFont(title_font());
        return label;
      }
      case Control::Edit: {
        auto* entry = new QLineEdit(qt_text(cell.text));
        entry->setFixedWidth(entry_width(entry, cell.characters));
        if (bind->edited) {
          connect(entry, &QLineEdit::textEdited, this, [this, bind](const QString& text) {
            if (content_.behaviour) bind->edited(text.toStdString());
          });
        }
        return entry;
      }
      case Control::Button: {
        auto* button = new QPushButton(qt_text(cell.text));
        if (bind->clicked) {
          connect(button, &QPushButton::clicked, this, [this, bind] {
            if (content_.behaviour) bind->clicked();
          });
        }
        return button;
      }
      case Control::Check: {
        auto* check = new QCheckBox(qt_text(cell.text));
        if (bind->toggled) {
          connect(check, &QCheckBox::toggled, this, [this, bind](bool on) {
            if (content_.behaviour) bind->toggled(on);
          });
        }
        return check;
      }
      case Control::Progress: {
        auto* bar = new QProgressBar;
        bar->setOrientation(Qt::Horizontal);
        bar->setRange(0, 100);
        bar->setTextVisible(false);
        return bar;
      }
    }
    return new QWidget;
  }

  void show_text(std::size_t cell, const std::string& text) override {
    const QString shown = qt_text(text);
    if (auto* entry = qobject_cast<QLineEdit*>(widgets_[cell])) {
      // Left alone when it already holds the text, so the cursor stays where it is.
      if (entry->text() != shown) entry->setText(shown);
    } else if (auto* label = qobject_cast<QLabel*>(widgets_[cell])) {
      label->setText(shown);
    }
  }

  void show_checked(std::size_t cell, bool checked) override {
    if (auto* check = qobject_cast<QCheckBox*>(widgets_[cell])) check->setChecked(checked);
  }

  void show_value(std::size_t cell, int value) override {
    if (auto* bar = qobject_cast<QProgressBar*>(widgets_[cell])) bar->setValue(value);
  }

  void show_enabled(std::size_t cell, bool enabled) override {
    widgets_[cell]->setEnabled(enabled);
  }

  std::unique_ptr<Dialogs> own_dialogs_;
  WindowContent content_;
  std::vector<QWidget*> widgets_;  // by cell index; owned by their cell widgets
};

}  // namespace

std::unique_ptr<QWidget> make_installer_window(InstallerWindowSetup setup, Dialogs* dialogs) {
  const std::filesystem::path icon = setup.icon;
  return std::make_unique<GridWindow>(
      [&setup](WindowPort& port, Dialogs& boxes) {
        return installer_window_content(std::move(setup), port, boxes);
      },
      icon, dialogs);
}

std::unique_ptr<QWidget> make_settings_window(SettingsWindowSetup setup, Dialogs* dialogs) {
  const std::filesystem::path icon = setup.icon;
  return std::make_unique<GridWindow>(
      [&setup](WindowPort& port, Dialogs& boxes) {
        return settings_window_content(std::move(setup), port, boxes);
      },
      icon, dialogs);
}

}  // namespace tsly::installer
