// Bringing the work to the editor: start Jianying when it is not running and open the folder
// of the handoff's source.

#include <system_error>

#include "agent/service.hpp"
#include "common/files.hpp"
#include "common/os.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {
constexpr const char* EDITOR_IMAGE_NAME = "JianyingPro.exe";
}  // namespace

bool BridgeService::is_jianying_running() const {
  return process_image_running(EDITOR_IMAGE_NAME);
}

std::string BridgeService::launch_jianying(const std::optional<fs::path>& source_path) const {
  if (config_.jianying_executable.empty()) return "not_configured";
  fs::path executable = expand_home(config_.jianying_executable);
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
