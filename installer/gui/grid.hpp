#pragma once
// Grid placement as the windows describe it: a widget in a cell with its own padding on each
// side and a placement (west, east, centred, stretched) inside that cell.

class QGridLayout;
class QWidget;

namespace tsly::installer {

// Space around a widget inside its cell, in pixels.
struct Padding {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Where a widget sits inside its padded cell.
enum class Placement { West, East, Centre, WestToEast };

// Puts `widget` into `grid` at `row`/`column` spanning `span` columns, with `padding` and
// `placement`.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int span, Placement placement,
           Padding padding = {});

// A grid for a window frame: 20 pixels inside the frame on every side, no spacing between
// cells (each cell carries its own padding), and a window that keeps its size.
QGridLayout* make_frame_grid(QWidget* window);

// Width in pixels of an entry that holds `characters` average characters of its font.
int entry_width(const QWidget* entry, int characters);

}  // namespace tsly::installer
