// The Windows view of a window: the cells of its WindowContent as common controls, measured in
// the window's font and scaled by its DPI, laid out anew when the window moves to a monitor of
// another scaling; and the WindowPort's queue of tasks, which reach the window thread as posted
// messages.

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/win32.hpp"
#include "installer/win32/view.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <commctrl.h>

namespace tsly::installer::win32_view {

namespace {

// Builds one native window from a WindowContent and keeps its controls in step with the behaviour
// object inside it. The constructor creates the system window first, then the content, which needs
// that window for its dialogs and its port, then one control per cell; refresh() fills in the
// state before show() measures and places them. User input comes back through window_proc and
// handle() to on_command(), which calls the binding of the cell at the control's index. Tasks from
// post() wait in a locked queue until handle() runs them. Closing drops the behaviour object
// before the system window, and code that may run later checks for either being gone.
const wchar_t* const WINDOW_CLASS = L"TslyJianyingBridgeWindow";
// A queued task is waiting: one message per task, so they run in the order posted.
constexpr UINT WM_RUN_TASK = WM_APP + 1;
constexpr int PROGRAM_ICON = 1;
// There is no sizing border and no maximize box, so layout() alone decides the size. The same
// constant goes to AdjustWindowRectExForDpi, which must know the real frame to turn a client size
// into a window size.
constexpr DWORD STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// The static initialiser runs once per process, so further windows reuse the class. Its result is
// not checked here: without the class, CreateWindowExW in the constructor fails and throws.
void register_class() {
  static const bool registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    // Messages sent during CreateWindowExW get default handling, since no GridWindow pointer is
    // attached to the window yet.
    window_class.lpfnWndProc = DefWindowProcW;  // replaced per window once it is created
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    window_class.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&window_class) != 0;
  }();
  (void)registered;
}

// Whether the system has a font family of this name.
bool font_exists(const wchar_t* face) {
  LOGFONTW wanted{};
  // At most LF_FACESIZE - 1 characters are copied into a zeroed structure, so the name stays
  // terminated even when it is cut.
  wanted.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(wanted.lfFaceName, face, LF_FACESIZE - 1);
  bool found = false;
  HDC dc = GetDC(nullptr);
  // The callback is called only for a match and returns 0 to stop at the first one. It captures
  // nothing, as a C callback must, so the result travels through the LPARAM.
  EnumFontFamiliesExW(
      dc, &wanted,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
        *reinterpret_cast<bool*>(found) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  return found;
}

// CellControls is a private base: outside code cannot drive the controls directly, and only
// refresh() hands this object to show_state. The object lives on after its system window has
// closed; hwnd_ is null from then on.
class GridWindow final : public Window, public WindowPort, private CellControls {
 public:
  using MakeContent = std::function<WindowContent(WindowPort&, Dialogs&)>;

  GridWindow(const MakeContent& make_content, Dialogs* dialogs, bool quit_on_close);
  ~GridWindow() override;
  GridWindow(const GridWindow&) = delete;
  GridWindow& operator=(const GridWindow&) = delete;

  HWND handle() const override { return hwnd_; }
  void post(std::function<void()> task) override;
  void refresh() override;
  void close_window() override;

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  // Adds the control of `cell`; its command id is its index and 100.
  HWND add(const Cell& cell);
  // Lays the grid out at the window's DPI, centres the window on its monitor and shows it.
  void show();
  // A control sent WM_COMMAND with `code` (a click, an entry's change): its cell's binding.
  void on_command(HWND control, int code);
  void make_fonts();
  void set_icons();
  SIZE measure(size_t index) const;
  SIZE layout();  // places the controls; returns the client size
  // Scales a length given at 96 DPI and rounds to the nearest pixel: px(20) is 20 at 96 DPI, 25 at
  // 120 and 30 at 144.
  int px(int value) const { return MulDiv(value, static_cast<int>(dpi_), 96); }

  void show_text(size_t cell, const std::string& text) override;
  void show_checked(size_t cell, bool checked) override;
  void show_value(size_t cell, int value) override;
  void show_enabled(size_t cell, bool enabled) override;

  static std::string text_of(HWND control);

  // Set to null in WM_DESTROY, which tells post() and the destructor that there is no window left
  // to use.
  HWND hwnd_ = nullptr;
  bool quit_on_close_;
  UINT dpi_ = 96;
  HFONT font_ = nullptr, title_font_ = nullptr;
  HICON big_icon_ = nullptr, small_icon_ = nullptr;
  // Filled only when the caller passed no dialogs. It is declared before content_, so it is
  // destroyed after it and the content's reference to the dialogs stays valid.
  std::unique_ptr<Dialogs> own_dialogs_;
  // Cells and controls_ run in parallel: cell i owns controls_[i] and command id i + 100. Adding,
  // removing or reordering cells after construction would break that mapping.
  WindowContent content_;
  std::vector<HWND> controls_;  // by cell index
  // Guards tasks_ alone; the other members are used without it.
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
};

// `dialogs` may be null, which selects the system's boxes; otherwise it must outlive the window,
// because the content keeps working with it. Throws when the window or one of its controls cannot
// be created.
GridWindow::GridWindow(const MakeContent& make_content, Dialogs* dialogs, bool quit_on_close)
    : quit_on_close_(quit_on_close) {
  register_class();
  hwnd_ = CreateWindowExW(0, WINDOW_CLASS, L"", STYLE, CW_USEDEFAULT, CW_USEDEFAULT, 100, 100,
                          nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd_ == nullptr) throw win32::failure("cannot create the window", GetLastError());
  // The pointer is stored before window_proc is installed, so the procedure finds its object from
  // its first message on.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&GridWindow::window_proc));
  // Read before the fonts and icons are made, since both are sized from dpi_.
  dpi_ = GetDpiForWindow(hwnd_);
  make_fonts();
  set_icons();
  // The system's boxes need the window as their owner, so the content comes after it.
  if (dialogs == nullptr) own_dialogs_ = make_system_dialogs(hwnd_);
  // While make_content runs, content_ is still empty, so a refresh() called from there does
  // nothing.
  content_ = make_content(*this, dialogs ? *dialogs : *own_dialogs_);
  SetWindowTextW(hwnd_, win32::widen(content_.title).c_str());
  for (const Cell& cell : content_.cells) add(cell);
  // The state is filled in before show(), so the layout measures the texts that will really be
  // seen.
  refresh();
  show();
  // The first entry takes the keyboard focus.
  for (size_t i = 0; i < content_.cells.size(); ++i) {
    if (content_.cells[i].control == Control::Edit) {
      SetFocus(controls_[i]);
      break;
    }
  }
}

GridWindow::~GridWindow() {
  // The behaviour object ends while the window and controls still exist. After WM_CLOSE it is
  // already gone and this does nothing.
  content_.behaviour.reset();
  if (hwnd_ != nullptr) {
    // Detaching first sends the messages of DestroyWindow to the default procedure. WM_DESTROY
    // therefore does not reach handle(), and destroying the object posts no quit message even with
    // quit_on_close_ set.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  // Fonts are deleted after the controls that draw with them. This also runs when the user closed
  // the window earlier, as WM_CLOSE does not free them.
  for (HGDIOBJ object : {static_cast<HGDIOBJ>(font_), static_cast<HGDIOBJ>(title_font_)}) {
    if (object != nullptr) DeleteObject(object);
  }
  for (HICON icon : {big_icon_, small_icon_}) {
    if (icon != nullptr) DestroyIcon(icon);
  }
}

void GridWindow::post(std::function<void()> task) {
  {
    // The task is in the queue before its message is posted, so the handler of that message finds
    // it.
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  // A window that is gone runs nothing more; its queue goes with it.
  if (HWND hwnd = hwnd_) PostMessageW(hwnd, WM_RUN_TASK, 0, 0);
}

void GridWindow::close_window() {
  // The caller is inside a handler of this window: the window goes once it has returned.
  ShowWindow(hwnd_, SW_HIDE);
  // Posted messages arrive in order, so tasks posted to this window before this call still run
  // ahead of the close.
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

HWND GridWindow::add(const Cell& cell) {
  const wchar_t* window_class = WC_STATICW;
  DWORD style = WS_CHILD | WS_VISIBLE;
  DWORD ex_style = 0;
  switch (cell.control) {
    case Control::Title:
    case Control::Label:
      // SS_NOPREFIX shows an ampersand as it is instead of underlining the next letter;
      // SS_ENDELLIPSIS shortens a text that is wider than its control.
      style |= SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS;
      break;
    case Control::Edit:
      window_class = WC_EDITW;
      style |= WS_TABSTOP | ES_AUTOHSCROLL;
      ex_style = WS_EX_CLIENTEDGE;
      break;
    case Control::Button:
      window_class = WC_BUTTONW;
      // This only draws the button as the default. Enter finds it through DM_GETDEFID, which
      // compares the same name.
      style |=
          WS_TABSTOP | (cell.name == content_.default_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
      break;
    case Control::Check:
      window_class = WC_BUTTONW;
      style |= WS_TABSTOP | BS_AUTOCHECKBOX;
      break;
    case Control::Progress:
      window_class = PROGRESS_CLASSW;
      break;
  }
  // The size of controls_ is the index this control is about to get, so the fourth cell has id
  // 103. Starting at 100 keeps clear of IDOK (1) and IDCANCEL (2), which the dialog keys send.
  const int id = static_cast<int>(controls_.size()) + 100;
  // Position and size are placeholders until layout() sets them.
  HWND control = CreateWindowExW(
      ex_style, window_class, win32::widen(cell.text).c_str(), style, 0, 0, 10, 10, hwnd_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (control == nullptr) throw win32::failure("cannot create a control", GetLastError());
  SendMessageW(control, WM_SETFONT,
               reinterpret_cast<WPARAM>(cell.control == Control::Title ? title_font_ : font_),
               FALSE);
  // show_value() passes its value unscaled, so callers give a percentage from 0 to 100.
  if (cell.control == Control::Progress) SendMessageW(control, PBM_SETRANGE32, 0, 100);
  controls_.push_back(control);
  return control;
}

// Does nothing once the behaviour object is gone, as the cells' bindings have nothing to read from
// then.
void GridWindow::refresh() {
  if (content_.behaviour) show_state(content_.cells, *this);
}

void GridWindow::show_text(size_t cell, const std::string& text) {
  // Writing to an entry raises EN_CHANGE and moves the caret to the start. Skipping an equal text
  // keeps a refresh during typing from disturbing the user or calling `edited` again.
  if (text_of(controls_[cell]) != text) SetWindowTextW(controls_[cell], win32::widen(text).c_str());
}

void GridWindow::show_checked(size_t cell, bool checked) {
  // BM_SETCHECK sends no BN_CLICKED, so unlike a text this can be set again without calling the
  // binding.
  SendMessageW(controls_[cell], BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void GridWindow::show_value(size_t cell, int value) {
  SendMessageW(controls_[cell], PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

void GridWindow::show_enabled(size_t cell, bool enabled) {
  EnableWindow(controls_[cell], enabled);
}

void GridWindow::on_command(HWND control, int code) {
  // Controls can still send notifications while the window is being torn down; the bindings must
  // not be called then.
  if (!content_.behaviour) return;
  const auto found = std::find(controls_.begin(), controls_.end(), control);
  // A control still being created is not in the list yet, so what it sends is ignored.
  if (found == controls_.end()) return;
  const Cell& cell = content_.cells[static_cast<size_t>(found - controls_.begin())];
  switch (cell.control) {
    case Control::Edit:
      if (code == EN_CHANGE && cell.bind.edited) cell.bind.edited(text_of(control));
      break;
    case Control::Check:
      if (code == BN_CLICKED && cell.bind.toggled) {
        // An automatic check box changes its mark before it notifies, so this reads the new state.
        cell.bind.toggled(SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED);
      }
      break;
    case Control::Button:
      if (code == BN_CLICKED && cell.bind.clicked) cell.bind.clicked();
      break;
    default:
      break;
  }
}

void GridWindow::show() {
  const SIZE client = layout();
  // The client area starts at 0,0, so the adjusted frame has a negative left and top; the window
  // size is the difference of its edges.
  RECT frame{0, 0, client.cx, client.cy};
  AdjustWindowRectExForDpi(&frame, STYLE, FALSE, 0, dpi_);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  const RECT& work = monitor.rcWork;
  // Centres in the work area, which leaves out the taskbar: a 600 pixel window in a 1920 pixel
  // area starts 660 from its left. A window larger than the area starts at its edge, so the title
  // bar stays reachable.
  SetWindowPos(hwnd_, nullptr, work.left + std::max(0L, (work.right - work.left - width) / 2),
               work.top + std::max(0L, (work.bottom - work.top - height) / 2), width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
}

std::string GridWindow::text_of(HWND control) {
  // The reported length may be more than the real one, so the buffer takes it plus the terminator
  // and is then cut to the number of characters copied.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return win32::narrow(text);
}

// Called once before any control exists, when the loop has nothing to do, and again at each change
// of scaling.
void GridWindow::make_fonts() {
  // The system's message font at this DPI; Chinese text in Microsoft YaHei UI where the system
  // has it, else the system's own fallback for the message font.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_);
  LOGFONTW body = metrics.lfMessageFont;
  static const bool has_yahei = font_exists(L"Microsoft YaHei UI");
  if (has_yahei) wcscpy(body.lfFaceName, L"Microsoft YaHei UI");
  body.lfQuality = CLEARTYPE_QUALITY;
  LOGFONTW title = body;
  // A negative height asks for a character height without the internal leading. 14 points give -19
  // at 96 DPI and -28 at 144.
  title.lfHeight = -MulDiv(14, static_cast<int>(dpi_), 72);
  title.lfWeight = FW_BOLD;
  HFONT old_font = font_, old_title = title_font_;
  font_ = CreateFontIndirectW(&body);
  title_font_ = CreateFontIndirectW(&title);
  for (size_t i = 0; i < controls_.size(); ++i) {
    SendMessageW(
        controls_[i], WM_SETFONT,
        reinterpret_cast<WPARAM>(content_.cells[i].control == Control::Title ? title_font_ : font_),
        TRUE);
  }
  // The old fonts go only after the controls have been given the new ones, because a control does
  // not own its font and would go on drawing with a deleted one.
  if (old_font != nullptr) DeleteObject(old_font);
  if (old_title != nullptr) DeleteObject(old_title);
}

void GridWindow::set_icons() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  auto load = [&](int width_metric, int height_metric) {
    // Loaded without LR_SHARED, so these handles belong to this object and have to be destroyed by
    // it.
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(PROGRAM_ICON), IMAGE_ICON,
                                         GetSystemMetricsForDpi(width_metric, dpi_),
                                         GetSystemMetricsForDpi(height_metric, dpi_), 0));
  };
  HICON big = load(SM_CXICON, SM_CYICON), small = load(SM_CXSMICON, SM_CYSMICON);
  if (big != nullptr) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small != nullptr)
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  // The window was given the new icons above, so it no longer uses these.
  for (HICON old : {big_icon_, small_icon_}) {
    if (old != nullptr) DestroyIcon(old);
  }
  big_icon_ = big;
  small_icon_ = small;
}

// Returns the size a control wants in pixels without its padding, using the text the control shows
// now, not the one its cell began with.
SIZE GridWindow::measure(size_t index) const {
  const Cell& cell = content_.cells[index];
  HDC dc = GetDC(hwnd_);
  HGDIOBJ old = SelectObject(dc, cell.control == Control::Title ? title_font_ : font_);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  auto extent = [&](const std::wstring& text) {
    // An empty text has no width but keeps the line height, so a label that is filled later
    // already has its room.
    SIZE size{0, metrics.tmHeight};
    if (!text.empty())
      GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
  };
  const SIZE text = extent(win32::widen(text_of(controls_[index])));
  SIZE size{};
  switch (cell.control) {
    case Control::Title:
    case Control::Label:
      size = text;
      break;
    case Control::Edit: {
      const SIZE zero = extent(L"0");
      // With a zero 7 pixels wide, an entry of 40 characters is 280 + 8 = 288 pixels wide at 96
      // DPI; the addition makes room for its border and inner margins.
      size = {zero.cx * cell.characters + px(2 * 2 + 4), metrics.tmHeight + px(8)};
      break;
    }
    case Control::Button:
      // Short captions get the common width: at 96 DPI a text of 30 pixels gives 80, one of 70
      // gives 94.
      size = {std::max<LONG>(text.cx + px(24), px(80)), metrics.tmHeight + px(12)};
      break;
    case Control::Check: {
      const int box = GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi_);
      size = {box + px(6) + text.cx, std::max<LONG>(box, metrics.tmHeight) + px(4)};
      break;
    }
    case Control::Progress:
      size = {0, px(20)};
      break;
  }
  size.cx = std::max<LONG>(size.cx, px(cell.min_width));
  // The device context's own font goes back in before release, so that font_ is not left selected
  // when it is deleted later.
  SelectObject(dc, old);
  ReleaseDC(hwnd_, dc);
  return size;
}

// Measures the cells, derives column widths and row heights, then places the controls. Rows and
// columns without cells take no space. It moves controls only; the callers size the window from
// the result.
SIZE GridWindow::layout() {
  const int margin = px(20);
  int columns = 0, rows = 0;
  const std::vector<Cell>& cells = content_.cells;
  for (const Cell& cell : cells) {
    columns = std::max(columns, cell.column + cell.span);
    rows = std::max(rows, cell.row + 1);
  }
  std::vector<SIZE> sizes;
  for (size_t i = 0; i < cells.size(); ++i) sizes.push_back(measure(i));
  auto outer_width = [&](size_t i) {
    return static_cast<int>(sizes[i].cx) + px(cells[i].padding.left) + px(cells[i].padding.right);
  };
  // Column widths from the cells of one column, then widened where a spanning cell needs more.
  std::vector<int> widths(static_cast<size_t>(columns), 0), heights(static_cast<size_t>(rows), 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    if (cell.span == 1) widths[cell.column] = std::max(widths[cell.column], outer_width(i));
    // Every cell counts towards the height of its row, spanning ones too, since a cell covers one
    // row only.
    heights[cell.row] = std::max<int>(heights[cell.row],
                                      sizes[i].cy + px(cell.padding.top) + px(cell.padding.bottom));
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    int spanned = 0;
    for (int c = cell.column; c < cell.column + cell.span; ++c) spanned += widths[c];
    // The missing width goes to the last spanned column: columns of 50 and 80 under a cell needing
    // 160 become 50 and 110. Later cells see the widened value, so the same lack is not added
    // twice.
    if (outer_width(i) > spanned) widths[cell.column + cell.span - 1] += outer_width(i) - spanned;
  }
  // The sum of the first `index` lengths is where that row or column starts; passing the full
  // count gives the total.
  auto offset = [](const std::vector<int>& lengths, int index) {
    int sum = 0;
    for (int k = 0; k < index; ++k) sum += lengths[k];
    return sum;
  };
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    const int left = margin + offset(widths, cell.column) + px(cell.padding.left);
    // A spanning cell gets the columns it covers together, less its own padding.
    const int inner = offset(widths, cell.column + cell.span) - offset(widths, cell.column) -
                      px(cell.padding.left) - px(cell.padding.right);
    const int top = margin + offset(heights, cell.row) + px(cell.padding.top);
    const int inner_height = heights[cell.row] - px(cell.padding.top) - px(cell.padding.bottom);
    int width = std::min<int>(sizes[i].cx, inner), x = left;
    switch (cell.placement) {
      case Placement::West:
        // A label whose text changes spans its cell, so that every text fits without a new
        // layout; its text still begins on the left.
        if (cell.control == Control::Label && cell.bind.text) width = inner;
        break;
      case Placement::East:
        x = left + inner - width;
        break;
      case Placement::Centre:
        x = left + (inner - width) / 2;
        break;
      case Placement::WestToEast:
        width = inner;
        break;
    }
    // Shorter controls are centred in their row: a label 20 high in a space of 36 starts 8 lower,
    // which lines it up with the entry or button beside it.
    const int y = top + (inner_height - sizes[i].cy) / 2;
    SetWindowPos(controls_[i], nullptr, x, y, width, sizes[i].cy, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return {2 * margin + offset(widths, columns), 2 * margin + offset(heights, rows)};
}

LRESULT CALLBACK GridWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* window = reinterpret_cast<GridWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    // WM_NCDESTROY is the last message of a window; clearing the pointer ends its tie to the
    // object.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  return window->handle(hwnd, message, wparam, lparam);
}

LRESULT GridWindow::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_RUN_TASK: {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        // A message without a task is harmless.
        if (tasks_.empty()) return 0;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs outside the lock, so a task may call post() itself; the mutex is not recursive and
      // would deadlock otherwise.
      task();
      return 0;
    }
    case DM_GETDEFID:
      // The dialog keys of the message loop (IsDialogMessage): Enter presses this button.
      for (size_t i = 0; i < content_.cells.size(); ++i) {
        if (content_.cells[i].name == content_.default_button) {
          // The id must follow the numbering of add(): cell 5 answers 105.
          return MAKELRESULT(static_cast<WORD>(i + 100), DC_HASDEFID);
        }
      }
      return 0;
    case WM_COMMAND: {
      HWND control = reinterpret_cast<HWND>(lparam);
      const int id = LOWORD(wparam);
      // No control has the id IDCANCEL, so the dialog keys send it without a control handle.
      if (control == nullptr && id == IDCANCEL) {
        // Escape.
        if (content_.behaviour && content_.escape_closes && content_.escape_closes()) {
          PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        return 0;
      }
      // The id is checked against the list before it becomes an index, so a foreign id is not
      // looked up.
      if (control == nullptr && id >= 100 && static_cast<size_t>(id - 100) < controls_.size()) {
        control = controls_[id - 100];  // Enter on the default button
      }
      // Enter names the button by id even when it is disabled, so that is checked here. The high
      // word is 0 for such a command, which equals BN_CLICKED and makes it act as a click.
      if (control != nullptr && IsWindowEnabled(control)) on_command(control, HIWORD(wparam));
      return 0;
    }
    case WM_DPICHANGED: {
      // Fonts, icons and sizes anew for the new scaling; the place the system suggests.
      dpi_ = HIWORD(wparam);
      // These steps read dpi_, so it is updated first; the fonts come before layout(), which
      // measures with them.
      make_fonts();
      set_icons();
      const SIZE client = layout();
      RECT frame{0, 0, client.cx, client.cy};
      AdjustWindowRectExForDpi(&frame, STYLE, FALSE, 0, dpi_);
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // Only the position is taken from the suggestion. Its size is a scaled guess, while the
      // frame computed above fits the text measured in the new fonts.
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, frame.right - frame.left,
                   frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      // The behaviour object goes before the system window.
      content_.behaviour.reset();
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // The object may outlive the window, so the handle is dropped before anyone can use it
      // again.
      hwnd_ = nullptr;
      if (quit_on_close_) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

std::unique_ptr<Window> make_installer_window(InstallerWindowSetup setup, Dialogs* dialogs,
                                              bool quit_on_close) {
  // The content is made inside the constructor, so the reference to `setup` is still valid there,
  // and as it is called just once the setup can be moved out.
  return std::make_unique<GridWindow>(
      [&setup](WindowPort& port, Dialogs& boxes) {
        return installer_window_content(std::move(setup), port, boxes);
      },
      dialogs, quit_on_close);
}

// Works like make_installer_window with the settings content. A null `dialogs` selects the
// system's boxes, and `quit_on_close` ends the thread's message loop when the user closes the
// window.
std::unique_ptr<Window> make_settings_window(SettingsWindowSetup setup, Dialogs* dialogs,
                                             bool quit_on_close) {
  return std::make_unique<GridWindow>(
      [&setup](WindowPort& port, Dialogs& boxes) {
        return settings_window_content(std::move(setup), port, boxes);
      },
      dialogs, quit_on_close);
}

}  // namespace tsly::installer::win32_view
