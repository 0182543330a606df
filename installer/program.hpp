#pragma once
// The program's entry behind main: the installer window, or with "--configure" the settings
// window, each over the unpacked payload, in the toolkit the program was built with.

#include <string>
#include <vector>

namespace tsly::installer {

// Whether any argument after the program name is "--configure".
bool wants_configure(const std::vector<std::string>& args);

// Runs the program: starts the toolkit, unpacks the payload, shows the window and runs the
// event loop until it closes or the process is asked to end (the payload folder is removed
// either way); returns the exit status. Main thread.
int run_program(int argc, char** argv);

}  // namespace tsly::installer
