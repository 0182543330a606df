#include "tests/fuzz/fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "agent/service.hpp"
#include "common/files.hpp"

namespace tsly::fuzz {

namespace fs = std::filesystem;

namespace {

struct Scratch {
  Scratch() {
    std::random_device random;
    path = fs::temp_directory_path() / ("bridge-fuzz-" + std::to_string(random()));
    fs::create_directories(path / "xdg");
    // The token key lives below XDG_CONFIG_HOME; the fuzzers never touch the user's own.
    setenv("XDG_CONFIG_HOME", (path / "xdg").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

const fs::path& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

BridgeService& scratch_service() {
  // Never destroyed: request threads of the HTTP target may still use it at exit.
  static BridgeService* const service = [] {
    BridgeConfig config;
    config.workspace_dir = path_text(scratch_dir() / "outer" / "workspace");
    return new BridgeService(config);
  }();
  return *service;
}

void require(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace tsly::fuzz
