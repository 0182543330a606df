// TSLY-Jianying-Bridge-Settings: installs the service, or with "--configure" changes its
// settings.

#include "installer/program.hpp"

int main(int argc, char** argv) {
  return tsly::installer::run_program(argc, argv);
}
