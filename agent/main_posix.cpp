// The entry point where arguments are UTF-8 bytes already.

#include "agent/main.hpp"

int main(int argc, char** argv) {
  return tsly::bridge_main(std::vector<std::string>(argv, argv + argc));
}
