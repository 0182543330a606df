// tsly-jianying-bridge: the background service. Parses the command line and runs.

#include "agent/main.hpp"

#include <CLI/CLI.hpp>

#include "agent/config.hpp"
#include "agent/serve.hpp"
#include "common/files.hpp"
#include "common/version.hpp"

namespace tsly {

int bridge_main(const std::vector<std::string>& args) {
  CLI::App app{BRIDGE_NAME, "tsly-jianying-bridge"};
  std::string config_path;
  app.add_option(
      "--config", config_path,
      "path of config.json (default: " + path_text(default_root() / "config.json") + ")");
  // CLI11 takes the arguments without the program name, last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  std::filesystem::path path =
      config_path.empty() ? default_root() / "config.json" : path_from_text(config_path);
  return run_bridge(path);
}

}  // namespace tsly
