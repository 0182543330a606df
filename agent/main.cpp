// tsly-jianying-bridge: the background service. Parses the command line and runs.

#include <CLI/CLI.hpp>

#include "agent/config.hpp"
#include "agent/serve.hpp"
#include "agent/version.hpp"
#include "common/files.hpp"

int main(int argc, char** argv) {
  CLI::App app{tsly::BRIDGE_NAME, "tsly-jianying-bridge"};
  std::string config_path;
  app.add_option("--config", config_path,
                 "path of config.json (default: " +
                     tsly::path_text(tsly::default_root() / "config.json") + ")");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  std::filesystem::path path = config_path.empty() ? tsly::default_root() / "config.json"
                                                   : tsly::path_from_text(config_path);
  return tsly::run_bridge(path);
}
