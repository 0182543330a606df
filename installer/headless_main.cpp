// installer-headless: the install procedure without a window, over the payload embedded as in
// the settings program (Qt resources on Linux, RCDATA resources on Windows), for benchmarks and
// end-to-end tests. Not shipped.
//
//   installer-headless install WORKSPACE [--no-autostart]   prints the installed service path
//   installer-headless stop                                 stops copies in the install folder

#include <iostream>
#include <string>

#include "common/files.hpp"
#include "installer/constants.hpp"
#include "installer/failure.hpp"
#include "installer/install.hpp"
#include "installer/payload_unpack.hpp"
#include "installer/toolkit.hpp"

int main(int argc, char** argv) {
  using namespace tsly::installer;
  HeadlessToolkit toolkit(argc, argv);
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "stop" && argc == 2) {
      stop_existing_bridge();
      return 0;
    }
    if (command == "install" &&
        (argc == 3 || (argc == 4 && std::string(argv[3]) == "--no-autostart"))) {
      UnpackedPayload unpacked;
      std::filesystem::path service =
          install({unpacked.payload(), own_program()}, argv[2], argc == 3);
      std::cout << tsly::path_text(service) << std::endl;
      return 0;
    }
  } catch (const std::exception& failure) {
    std::cerr << failure_text(failure, true) << std::endl;
    return 1;
  }
  std::cerr << "usage: installer-headless install WORKSPACE [--no-autostart] | stop" << std::endl;
  return 2;
}
