/*
 * Builds the fixed-size frame of a window and fills its grid. The grid has no spacing of its own;
 * place wraps a widget in a cell whose margins are the padding, so neighbours can have different
 * gaps.
 */
#include "installer/gui/grid.hpp"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

namespace tsly::installer {

void place(QGridLayout* grid, QWidget* widget, int row, int column, int span, Placement placement,
           Padding padding) {
  // The cell has no parent until the grid adopts it below. Its name comes from the widget, so
  // "browseButton" gives "browseButtonCell" when the name is set before this call.
  auto* cell = new QWidget;
  cell->setObjectName(widget->objectName() + "Cell");
  auto* layout = new QHBoxLayout(cell);
  layout->setContentsMargins(padding.left, padding.top, padding.right, padding.bottom);
  layout->setSpacing(0);
  Qt::Alignment alignment = Qt::AlignVCenter;
  switch (placement) {
    case Placement::West:
      alignment |= Qt::AlignLeft;
      break;
    case Placement::East:
      alignment |= Qt::AlignRight;
      break;
    case Placement::Centre:
      alignment |= Qt::AlignHCenter;
      break;
    // With no horizontal flag the layout stretches the widget across the cell's width.
    case Placement::WestToEast:
      break;
  }
  layout->addWidget(widget, 0, alignment);
  grid->addWidget(cell, row, column, 1, span);
}

QGridLayout* make_frame_grid(QWidget* window) {
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(0, 0, 0, 0);
  // Ties the window's size to its content: the user cannot resize it, but it follows a label that
  // grows.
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

int entry_width(const QWidget* entry, int characters) {
  QFontMetrics metrics(entry->font());
  int frame = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, entry);
  // With a digit 8 pixels wide and a frame of 1, 58 characters give 464 + 2 + 4 = 470 pixels.
  return metrics.horizontalAdvance(QLatin1Char('0')) * characters + 2 * frame + 4;
}

}  // namespace tsly::installer
