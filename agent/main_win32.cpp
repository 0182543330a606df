// The entry point on Windows: the arguments as the system holds them, UTF-16, converted to
// UTF-8 once here, so a path in any script reaches the service unchanged whatever the system's
// code page. The program is windowed (no console at logon); it still writes to the standard
// streams its starter hands it.

#include "agent/main.hpp"
#include "common/win32.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(tsly::win32::narrow(argv[i]));
  return tsly::bridge_main(args);
}
