#pragma once
// The service's command line, shared by the platforms' entry points (main_posix.cpp,
// main_win32.cpp), which only turn the system's arguments into UTF-8.

#include <string>
#include <vector>

namespace tsly {

// Parses `args` (UTF-8, the program name first) and runs the service; the exit status.
int bridge_main(const std::vector<std::string>& args);

}  // namespace tsly
