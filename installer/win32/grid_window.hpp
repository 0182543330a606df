#pragma once
// The frame both windows share: a fixed-size top-level window holding common controls in a
// grid of padded cells (as the Linux view describes them), measured in the window's font and
// scaled by its DPI, laid out anew when the window moves to a monitor of another scaling; and
// the WindowPort's queue of tasks, which reach the window thread as posted messages.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "installer/win32/view.hpp"

namespace tsly::installer::win32_view {

// Space around a control inside its cell, in pixels at 96 DPI.
struct Padding {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Where a control sits inside its padded cell.
enum class Placement { West, East, Centre, WestToEast };

enum class Control { Title, Label, Edit, Button, Check, Progress };

// One control in the grid. `characters` is an entry's width in average characters,
// `min_width` a smallest width in pixels at 96 DPI.
struct Cell {
  Control control;
  std::string text;
  int row = 0, column = 0, span = 1;
  Placement placement = Placement::West;
  Padding padding;
  int characters = 0;
  int min_width = 0;
};

class GridWindow : public Window, public WindowPort {
 public:
  GridWindow(const std::string& title, bool quit_on_close);
  ~GridWindow() override;
  GridWindow(const GridWindow&) = delete;
  GridWindow& operator=(const GridWindow&) = delete;

  HWND handle() const override { return hwnd_; }
  void post(std::function<void()> task) override;
  void close_window() override;

 protected:
  // Adds the control of `cell`; its command id is its index. Before show().
  HWND add(const Cell& cell);
  // Lays the grid out at the window's DPI, centres the window on its monitor and shows it.
  void show();
  // A button was clicked or an entry's text changed: `control` is what add() returned.
  virtual void on_command(HWND control, int code) = 0;
  // Ends the behaviour object before the system window goes.
  virtual void drop_model() = 0;

  static std::string text_of(HWND control);
  static void set_text(HWND control, const std::string& text);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void make_fonts();
  void set_icons();
  SIZE measure(size_t index) const;
  SIZE layout();  // places the controls; returns the client size
  int px(int value) const { return MulDiv(value, static_cast<int>(dpi_), 96); }

  HWND hwnd_ = nullptr;
  bool quit_on_close_;
  UINT dpi_ = 96;
  HFONT font_ = nullptr, title_font_ = nullptr;
  HICON big_icon_ = nullptr, small_icon_ = nullptr;
  std::vector<Cell> cells_;
  std::vector<HWND> controls_;
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace tsly::installer::win32_view
