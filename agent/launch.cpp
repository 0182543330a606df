// Bringing the work to the editor: start Jianying when it is not running and open the folder
// of the handoff's source.

#include "agent/launch.hpp"

#include <system_error>

#include "agent/config.hpp"
#include "common/files.hpp"
#include "common/os.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {
constexpr const char* EDITOR_IMAGE_NAME = "JianyingPro.exe";
}  // namespace

bool is_jianying_running() {
  return process_image_running(EDITOR_IMAGE_NAME);
}

std::string launch_jianying(const BridgeConfig& config,
                            const std::optional<fs::path>& source_path) {
  if (config.jianying_executable.empty()) return "not_configured";
  fs::path executable = expand_home(config.jianying_executable);
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec)) return "not_configured";
  try {
    bool running = is_jianying_running();
    if (!running) {
      start_detached(executable, {}, fs::absolute(executable).parent_path());
    }
    if (source_path) open_folder_in_file_manager(source_path->parent_path());
    return running ? "already_running" : "launched";
  } catch (const std::system_error&) {
    return "launch_failed";
  }
}

}  // namespace tsly
