#pragma once
// What the installer and settings windows show, once for every toolkit: the title and a grid of
// padded cells (control, object name, text, place, padding, width) bound to the window's
// behaviour object. The Qt view (installer/qt/) and the Windows view (installer/win32/) render
// it; neither holds a text or a cell of its own.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/installer_model.hpp"
#include "installer/window_port.hpp"

namespace tsly::installer {

// Space around a control inside its cell, in pixels (at 96 DPI on Windows).
struct Padding {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Where a control sits inside its padded cell: at its own width on the left, on the right or
// centred, or stretched across the cell.
enum class Placement { West, East, Centre, WestToEast };

// The kind of control a cell holds. A title is a label in the heading font.
enum class Control { Title, Label, Edit, Button, Check, Progress };

// What of the behaviour object a control shows and what the user's actions on it call. Empty
// members are not bound: the control keeps its fixed text, is enabled, does nothing.
struct Binding {
  std::function<std::string()> text;               // Label, Edit: the text shown now
  std::function<bool()> checked;                   // Check
  std::function<int()> value;                      // Progress: 0 to 100
  std::function<bool()> enabled;                   // Button
  std::function<void(const std::string&)> edited;  // Edit: the user changed the text
  std::function<void(bool)> toggled;               // Check: the user ticked or unticked it
  std::function<void()> clicked;                   // Button
};

// One control in the window's grid, spanning `span` columns from `column` in `row`.
struct Cell {
  Control control;
  // The control's object name in the Qt view, which tests find it by ("workspaceEntry"); its
  // cell is named the same with "Cell" after it.
  std::string name;
  std::string text;  // the fixed text; a bound text replaces it
  int row = 0, column = 0, span = 1;
  Placement placement = Placement::West;
  Padding padding;
  int characters = 0;  // Edit: the width in average characters of its font
  int min_width = 0;   // the smallest width in pixels (at 96 DPI on Windows)
  Binding bind;
};

// A window as a toolkit renders it: the title, the cells in the order of the keyboard focus,
// and the behaviour object the bindings call, owned here. Window thread only.
struct WindowContent {
  std::string title;
  std::vector<Cell> cells;
  std::shared_ptr<void> behaviour;
  // The button Enter presses, by its name.
  std::string default_button;
  // Whether Escape closes the window now (not while an install runs).
  std::function<bool()> escape_closes;
};

// What the installer window is built from.
struct InstallerWindowSetup {
  InstallFn install;
  std::string initial_workspace;
  // The window icon when it is an existing file (Qt; the Windows view shows the program's own
  // icon).
  std::filesystem::path icon;
  bool initial_autostart = true;
};

// What the settings window is built from.
struct SettingsWindowSetup {
  std::string initial_workspace;
  std::filesystem::path icon;  // as in InstallerWindowSetup
  // Whether the autostart entry is there now: the check box shows what the system holds.
  bool initial_autostart = true;
  // The upload limit entry's first text: upload_limit_text of the installed config.json.
  std::string initial_upload_limit;
};

// The installer window over a new InstallerModel, and the settings window over a new
// SettingsModel. `port` and `dialogs` must outlive the content. Window thread.
WindowContent installer_window_content(InstallerWindowSetup setup, WindowPort& port,
                                       Dialogs& dialogs);
WindowContent settings_window_content(SettingsWindowSetup setup, WindowPort& port,
                                      Dialogs& dialogs);

// One message box of the program, as the screenshots show it.
struct SampleBox {
  std::string name;  // the picture's file name without ".png"
  enum class Kind { info, error, confirm } kind;
  std::string text;
};

// A box of every kind the two windows and the uninstall show, with their real texts over
// sample paths: the install's success and failures, the save's, the uninstall's question and
// outcomes. The title of each is APP_NAME.
std::vector<SampleBox> sample_boxes();

// A toolkit's controls of a rendered window, by cell index.
class CellControls {
 public:
  virtual ~CellControls() = default;
  virtual void show_text(std::size_t cell, const std::string& text) = 0;
  virtual void show_checked(std::size_t cell, bool checked) = 0;
  virtual void show_value(std::size_t cell, int value) = 0;
  virtual void show_enabled(std::size_t cell, bool enabled) = 0;
};

// Shows every bound value of `cells` on `controls`: texts and checks first, then values, then
// enabled states, so that whoever watches a value (the progress bar) sees the texts that go
// with it. Window thread.
void show_state(const std::vector<Cell>& cells, CellControls& controls);

}  // namespace tsly::installer
