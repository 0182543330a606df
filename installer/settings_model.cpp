#include "installer/settings_model.hpp"

#include <filesystem>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/failure.hpp"
#include "installer/install.hpp"
#include "installer/installer_model.hpp"
#include "installer/status_page.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

SettingsModel::SettingsModel(WindowPort& port, Dialogs& dialogs, std::string initial_workspace)
    : port_(port), dialogs_(dialogs), workspace_(std::move(initial_workspace)) {}

void SettingsModel::browse() {
  browse_for_workspace(dialogs_, port_, workspace_);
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
    dialogs_.error(std::string(APP_NAME), failure_text(failure, false));
    return;
  }
  dialogs_.info(std::string(APP_NAME), "桥接设置已保存，桥接程序已重新启动");
  port_.close_window();
}

void SettingsModel::show_status_page() {
  if (const std::optional<std::string> refusal = open_status_page()) {
    dialogs_.error(std::string(APP_NAME), *refusal);
  }
}

void SettingsModel::save_steps(const std::string& entry) {
  // Without an installed service there is nothing to configure or restart. Checked before
  // anything changes: the default workspace lies inside the install folder on some systems, so
  // making it would make the install folder too.
  const fs::path service = installed_service();
  std::error_code ec;
  if (!fs::is_regular_file(service, ec)) throw NotFound(not_installed_text());

  auto in = [](const char* sentence, const fs::path& where) {
    return std::string(sentence) + path_text(where);
  };
  const fs::path workspace = prepare_workspace(entry);

  const fs::path config = installed_config();
  Json merged = merge_settings_config(load_existing_config(config), path_text(workspace),
                                      path_text(workspace / "exports"));
  run_step(in("无法写入桥接配置：", config), [&] { write_json_file(config, merged); });

  run_step("无法更改登录后自动启动项“" + std::string(APP_NAME) + "”", [&] {
    if (autostart_) {
      write_autostart(std::string(APP_NAME), autostart_command_line());
    } else {
      remove_autostart(std::string(APP_NAME));
    }
  });

  run_step("无法停止安装目录中正在运行的桥接程序：" + path_text(install_root()),
           [] { stop_existing_bridge(); });
  try {
    run_step("无法启动桥接程序：端口已被其他程序占用", [&] { ensure_port_free(merged); });
    run_step(in("无法启动桥接程序：", service), [&] {
      start_detached(service, {"--config", path_text(config)}, {});
    });
  } catch (const StepFailure& failure) {
    StepFailure told = failure;
    told.set_bridge_state(BRIDGE_NOT_RUNNING);
    throw told;
  }
}

std::string not_installed_text() {
  return "桥接程序尚未安装：找不到 " + path_text(installed_service()) + "。请先运行安装程序。";
}

}  // namespace tsly::installer
