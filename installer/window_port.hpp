#pragma once
// What the windows' behaviour needs from a toolkit: a way onto the window's thread, a redraw,
// closing, and the message boxes and folder chooser. The Qt windows implement it; tests answer
// the boxes through their own Dialogs.

#include <functional>
#include <optional>
#include <string>

namespace tsly::installer {

// The toolkit view of one window, as its behaviour class sees it.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Queues `task` to run on the window's thread after the tasks queued before it. Any thread;
  // returns at once.
  virtual void post(std::function<void()> task) = 0;
  // The state changed: show texts, values and enabled states anew. Window thread.
  virtual void refresh() = 0;
  // Closes the window; the program ends when it was the last one. Window thread.
  virtual void close_window() = 0;
};

// Message boxes and the folder chooser; each call blocks until the user has answered. Window
// thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void error(const std::string& title, const std::string& text) = 0;
  virtual void info(const std::string& title, const std::string& text) = 0;
  // A question with the answers yes and no, no being the default; true for yes.
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
  // The folder the user picked, or nothing when cancelled.
  virtual std::optional<std::string> choose_folder(const std::string& title,
                                                   const std::string& start) = 0;
};

}  // namespace tsly::installer
