#include "installer/uninstall.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "installer/constants.hpp"
#include "installer/failure.hpp"
#include "installer/payload.hpp"
#include "installer/scripts.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

namespace {

// Removes `file` when it is there; what fails goes into `left`.
void remove_file(const fs::path& file, std::vector<std::string>& left) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    left.push_back(path_text(file) + "（" + ec.message() + "）");
  }
}

// Takes the running program's own file out of the install folder. Linux deletes it at once;
// Windows refuses to delete a running program but lets it be moved on its volume, into a
// folder named like this run's payload folder, which the next run removes.
void remove_own_program(const fs::path& file, std::vector<std::string>& left) {
  std::error_code ec;
  if (fs::remove(file, ec) || !fs::exists(fs::symlink_status(file, ec))) return;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) {
    const fs::path folder =
        temp / path_from_text(payload_folder_prefix(current_process_id()) + "uninstall");
    fs::create_directories(folder, ec);
    if (!ec) fs::rename(file, folder / file.filename(), ec);
    if (!ec) return;
  }
  left.push_back(path_text(file) + "（" + ec.message() + "）");
}

}  // namespace

UninstallOutcome uninstall(const fs::path& own_program) {
  UninstallOutcome outcome;
  auto& left = outcome.left_behind;
  std::error_code ec;
  // Copies of earlier uninstalls and payload folders of runs that were stopped go first.
  if (fs::path temp = fs::temp_directory_path(ec); !ec) remove_stale_payload_folders(temp);

  run_step("无法停止安装目录中正在运行的桥接程序：" + path_text(install_root()),
           [] { stop_existing_bridge(); });
  try {
    remove_autostart(std::string(APP_NAME));
  } catch (const std::system_error& e) {
    left.push_back("登录后自动启动项“" + std::string(APP_NAME) + "”（" + e.what() + "）");
  }
  try {
    remove_uninstall_entry(std::string(APP_NAME));
  } catch (const std::system_error& e) {
    left.push_back("已安装程序列表中的“" + std::string(APP_NAME) + "”（" + e.what() + "）");
  }

  const std::string settings_name = std::string(APP_NAME) + " Settings";
  const fs::path desktop = desktop_dir();
  remove_file(shortcut_path(desktop, settings_name), left);
  remove_file(shortcut_path(desktop, APP_NAME), left);
  const fs::path menu = programs_menu_dir() / path_from_text(std::string(APP_NAME));
  for (std::string_view name : {std::string_view(settings_name), UNINSTALL_SHORTCUT_NAME,
                                STATUS_SHORTCUT_NAME, OLD_GUIDE_SHORTCUT_NAME}) {
    remove_file(shortcut_path(menu, name), left);
  }
  // Only when empty: anything the user put there stays.
  fs::remove(menu, ec);

  const fs::path root = install_root();
  for (const std::string& name : installed_file_names(script_language())) {
    const fs::path file = root / path_from_text(name);
    if (fs::exists(file, ec) && fs::exists(own_program, ec) &&
        fs::equivalent(file, own_program, ec)) {
      remove_own_program(file, left);
    } else {
      remove_file(file, left);
    }
  }
  return outcome;
}

std::string uninstall_question() {
  return "确定要卸载 TSLY 剪映桥接程序吗？\n\n将停止桥接程序，并删除它的程序文件、配置、快捷方式和"
         "登录后自动启动项。\n工作目录及其中的所有文件都会保留。";
}

std::string uninstall_outcome_text(const UninstallOutcome& outcome) {
  if (outcome.complete()) {
    return "TSLY 剪映桥接程序已卸载。\n\n工作目录及其中的所有文件都已保留。";
  }
  std::string text = "卸载未全部完成，以下项目未能删除，可稍后手动删除：\n";
  for (const std::string& item : outcome.left_behind) text += "\n" + item;
  return text;
}

}  // namespace tsly::installer
