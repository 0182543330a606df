#pragma once
// The window toolkit's part of the programs, declared once and defined by each toolkit
// (installer/qt/toolkit.cpp, installer/win32/toolkit.cpp): what it needs running before the
// payload is unpacked, and the window with its event loop. Main thread.

#include <memory>

#include "installer/window_content.hpp"

namespace tsly::installer {

// The toolkit for a program with windows: Qt's application with its Chinese texts and an end
// of the event loop on SIGTERM and SIGINT (so the payload folder is removed on the way out);
// COM and the common controls on Windows.
class WindowToolkit {
 public:
  // `argc` and `argv` must outlive the toolkit (Qt reads them).
  WindowToolkit(int& argc, char** argv);
  ~WindowToolkit();
  WindowToolkit(const WindowToolkit&) = delete;
  WindowToolkit& operator=(const WindowToolkit&) = delete;

  // Shows the window and runs the event loop until it is closed or the process is asked to
  // end; returns the exit status.
  int run(InstallerWindowSetup setup);
  int run(SettingsWindowSetup setup);

  // Message boxes without a window of the program's own (the uninstall's).
  std::unique_ptr<Dialogs> dialogs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The toolkit for a program without windows: what reading the carried payload needs (Qt's core
// application; nothing on Windows).
class HeadlessToolkit {
 public:
  HeadlessToolkit(int& argc, char** argv);
  ~HeadlessToolkit();
  HeadlessToolkit(const HeadlessToolkit&) = delete;
  HeadlessToolkit& operator=(const HeadlessToolkit&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsly::installer
