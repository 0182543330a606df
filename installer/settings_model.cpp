#include "installer/settings_model.hpp"

#include <filesystem>
#include <stdexcept>

#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/installer_model.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

SettingsModel::SettingsModel(WindowPort& port, Dialogs& dialogs, std::string initial_workspace)
    : port_(port), dialogs_(dialogs), workspace_(std::move(initial_workspace)) {}

void SettingsModel::browse() {
  if (auto picked = dialogs_.choose_folder("选择桥接工作目录", chooser_start(workspace_))) {
    workspace_ = *picked;
    port_.refresh();
  }
}

void SettingsModel::save() {
  std::string entry = trim_white_space(workspace_);
  if (entry.empty()) {
    dialogs_.error(std::string(APP_NAME), "请选择工作目录");
    return;
  }
  try {
    save_steps(entry);
  } catch (const std::exception& failure) {
    dialogs_.error(std::string(APP_NAME), failure.what());
    return;
  }
  dialogs_.info(std::string(APP_NAME), "桥接设置已保存，桥接程序已重新启动");
  port_.close_window();
}

void SettingsModel::save_steps(const std::string& entry) {
  const fs::path workspace = resolve_user_path(entry);
  fs::create_directories(workspace);
  for (const char* sub : {"handoffs", "exports", "logs"}) fs::create_directories(workspace / sub);

  const fs::path config = installed_config();
  Json merged = merge_settings_config(load_existing_config(config), path_text(workspace),
                                      path_text(workspace / "exports"));
  // The install folder is not created here: without an install there is nothing to restart.
  write_json_file(config, merged);

  if (autostart_) {
    write_autostart(std::string(APP_NAME), autostart_command_line());
  } else {
    remove_autostart(std::string(APP_NAME));
  }

  stop_existing_bridge();
  const fs::path service = installed_service();
  std::error_code ec;
  if (fs::is_regular_file(service, ec)) {
    start_detached(service, {"--config", path_text(config)}, {});
  }
}

}  // namespace tsly::installer
