#pragma once
// The program's entry behind main: the installer window, or with "--configure" the settings
// window, each over the unpacked payload.

#include <string>
#include <vector>

namespace tsly::installer {

// Whether any argument after the program name is "--configure".
bool wants_configure(const std::vector<std::string>& args);

// Runs the program: builds the window, runs the event loop until it closes, returns the exit
// status. Main thread.
int run_program(int argc, char** argv);

}  // namespace tsly::installer
