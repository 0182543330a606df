#include "installer/install.hpp"

#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/scripts.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

void copy_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) {
    throw fs::filesystem_error("cannot copy a file onto itself", from, to,
                               std::make_error_code(std::errc::file_exists));
  }
  fs::path temp = to;
  temp += ".part-" + std::to_string(current_process_id());
  try {
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing);
    fs::last_write_time(temp, fs::last_write_time(from));
    // A rename replaces a program that is still mapped by a running process on Linux; on
    // Windows it fails while the target runs, as a copy would.
    fs::rename(temp, to);
  } catch (const fs::filesystem_error&) {
    fs::remove(temp, ec);
    throw;
  }
}

std::string failure_kind(const std::exception& failure) {
  if (dynamic_cast<const NotFound*>(&failure)) return "NotFound";
  if (dynamic_cast<const InvalidInput*>(&failure)) return "InvalidInput";
  if (dynamic_cast<const AlreadyExists*>(&failure)) return "AlreadyExists";
  if (dynamic_cast<const std::system_error*>(&failure)) return "SystemError";
  return "Error";
}

namespace {

void write_script(const fs::path& path, const std::string& text) {
  write_file_atomic(path, text);
  if (script_language() == ScriptLanguage::PosixShell) {
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
}

fs::path shortcut_path(const fs::path& folder, std::string_view name) {
  return folder / path_from_text(std::string(name) + std::string(shortcut_suffix()));
}

void remove_if_present(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) fs::remove(file);
}

}  // namespace

fs::path install(const InstallSources& sources, const std::string& workspace, bool startup,
                 const ProgressFn& progress) {
  auto report = [&progress](int value, const char* label) {
    if (progress) progress(value, label);
  };
  const ScriptLanguage language = script_language();
  const fs::path root = install_root();
  const fs::path service = installed_service();
  const fs::path config = installed_config();
  const std::string root_text = path_text(root);

  report(5, "正在检查安装文件…");
  const fs::path payload_service = sources.payload.service_program();
  const fs::path payload_guide = sources.payload.guide();
  std::error_code ec;
  if (!fs::is_regular_file(payload_service, ec)) throw NotFound("安装包缺少桥接程序文件");
  if (!fs::is_regular_file(payload_guide, ec)) throw NotFound("安装包缺少安装说明 PDF");

  report(15, "正在停止旧版桥接程序…");
  stop_existing_bridge();
  fs::create_directories(root);

  const fs::path workspace_dir = resolve_user_path(workspace);
  report(30, "正在准备工作目录…");
  fs::create_directories(workspace_dir);
  for (const char* sub : {"handoffs", "exports", "logs"})
    fs::create_directories(workspace_dir / sub);

  report(50, "正在复制桥接程序…");
  copy_replacing(payload_service, service);
  Json merged = merge_install_config(load_existing_config(config), path_text(workspace_dir),
                                     path_text(workspace_dir / "exports"));

  report(65, "正在写入桥接配置…");
  write_json_file(config, merged);
  copy_replacing(payload_guide, root / GUIDE_FILE);
  write_script(root / script_file_name("uninstall-bridge", language),
               uninstall_script(language, root_text));

  report(75, "正在创建启动文件…");
  const fs::path run_script_path = root / script_file_name("run-bridge", language);
  write_script(run_script_path, run_script(language, path_text(service), path_text(config)));
  write_script(root / script_file_name("stop-bridge", language), stop_script(language, root_text));
  if (startup) {
    write_autostart(std::string(APP_NAME), autostart_command_line());
  } else {
    try {
      remove_autostart(std::string(APP_NAME));
    } catch (const std::system_error&) {
      // A removal that fails leaves an entry the user can delete; the install goes on.
    }
  }

  report(88, "正在创建桥接设置入口…");
  copy_replacing(sources.own_program, installed_settings());
  const fs::path desktop = desktop_dir();
  remove_if_present(shortcut_path(desktop, APP_NAME));
  try {
    write_shortcut({installed_settings(),
                    shortcut_path(desktop, std::string(APP_NAME) + " Settings"), "--configure",
                    service});
  } catch (const std::exception&) {
    // A missing desktop folder or a failed shortcut does not stop the install.
  }
  try {
    const fs::path menu = programs_menu_dir() / path_from_text(std::string(APP_NAME));
    fs::create_directories(menu);
    remove_if_present(shortcut_path(menu, OLD_GUIDE_SHORTCUT_NAME));
    ScriptCommand uninstall = script_command(root / script_file_name("uninstall-bridge", language));
    write_shortcut({uninstall.program, shortcut_path(menu, UNINSTALL_SHORTCUT_NAME),
                    uninstall.arguments, installed_settings()});
  } catch (const std::exception&) {
    // The Start-menu entry is a convenience: any failure ends this block and nothing else.
  }

  report(92, "正在启动桥接程序…");
  start_script_detached(run_script_path);

  report(100, "安装完成");
  return service;
}

}  // namespace tsly::installer
