#pragma once
// The program's entry behind main: the installer window, or with "--configure" the settings
// window, each over the unpacked payload.

#include <string>
#include <vector>

namespace tsly::installer {

// Whether any argument after the program name is "--configure".
bool wants_configure(const std::vector<std::string>& args);

// Loads Qt's own Chinese texts (message-box buttons, the folder chooser) from Qt's
// translations folder into the running application. Returns whether they were found.
bool load_qt_translations();

// Runs the program: builds the window, runs the event loop until it closes or SIGTERM or
// SIGINT ends it (the payload folder is removed either way), returns the exit status. Main
// thread.
int run_program(int argc, char** argv);

}  // namespace tsly::installer
