#include "installer/install.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/config_fields.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/loopback.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "common/version.hpp"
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

void create_folder_tree(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_root_name() && !fs::exists(folder.root_path(), ec)) {
    throw DriveMissing(path_text(folder.root_name()));
  }
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    const fs::file_status status = fs::status(partial, ec);
    if (!fs::exists(status)) break;
    if (!fs::is_directory(status)) {
      throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                              "a file stands where a folder should be: " + path_text(partial));
    }
  }
  fs::create_directories(folder);
}

fs::path prepare_workspace(const std::string& entry) {
  const fs::path workspace =
      run_step("无法创建工作目录：" + entry, [&] { return resolve_user_path(entry); });
  run_step("无法创建工作目录：" + path_text(workspace), [&] {
    create_folder_tree(workspace);
    for (const char* sub : {"handoffs", "exports", "logs"}) create_folder_tree(workspace / sub);
  });
  return workspace;
}

PortInUse::PortInUse(std::string text)
    : std::system_error(std::make_error_code(std::errc::address_in_use)), text_(std::move(text)) {}

bool accepts_connection(const std::string& address, std::uint16_t port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return false;
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  probe.connect({ip, port}, ec);
  return !ec;
}

void ensure_port_free(const Json& config) {
  const auto [host, port] = listen_place(config);
  if (port > 65535) return;  // the service reports a port it cannot use itself
  const HostKind listening = host_kind(host);
  // A host name: the service resolves it, and reports what it cannot use.
  if (listening.address.empty()) return;
  const std::string probed = listening.every_address ? "127.0.0.1" : listening.address;
  // A service stopped a moment ago may still hold its port briefly (seen under Wine).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (accepts_connection(probed, static_cast<std::uint16_t>(port))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw PortInUse("port " + std::to_string(port) + " on " + host +
                      " is in use by another program");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

void write_script(const fs::path& path, const std::string& text) {
  write_file_atomic(path, text);
  if (script_language() == ScriptLanguage::PosixShell) {
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
}

void remove_if_present(const fs::path& file) {
  if (exists_at(file)) fs::remove(file);
}

}  // namespace

UninstallEntry uninstall_entry(const fs::path& icon) {
  const fs::path root = install_root();
  std::uintmax_t bytes = 0;
  for (const std::string& name : installed_file_names(script_language())) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(root / path_from_text(name), ec);
    if (!ec) bytes += size;
  }
  const std::string settings = quote_command_argument(path_text(installed_settings()));
  return {std::string(APP_NAME),
          {{"DisplayName", std::string(APP_NAME)},
           {"DisplayVersion", build_version()},
           {"Publisher", std::string(PUBLISHER)},
           {"DisplayIcon", path_text(icon.empty() ? installed_settings() : icon)},
           {"InstallLocation", path_text(root)},
           {"UninstallString", settings + " --uninstall"},
           {"QuietUninstallString", settings + " --uninstall --quiet"}},
          {{"NoModify", 1},
           {"NoRepair", 1},
           {"EstimatedSize", static_cast<std::uint32_t>((bytes + 1023) / 1024)}}};
}

namespace {

// Whether the bridge runs after a failed install, as the user is told. A service that the
// install stopped is started again from the program in the install folder, whichever copy
// that is by now, so a failed install does not leave the user without a bridge.
std::string restart_after_failure(bool stopped) {
  std::error_code ec;
  if (!stopped || !fs::is_regular_file(installed_service(), ec)) return BRIDGE_NOT_RUNNING;
  try {
    start_detached(installed_service(), {"--config", path_text(installed_config())}, {});
  } catch (const std::system_error&) {
    return BRIDGE_NOT_RUNNING;
  }
  return BRIDGE_RESTARTED;
}

// The steps after the stop of running copies: install folder, workspace, files, scripts,
// autostart entry, settings tool, shortcuts and the start of the service.
void install_files(const InstallSources& sources, const std::string& workspace, bool startup,
                   const TransferChoices& transfer,
                   const std::function<void(int, const char*)>& report) {
  const ScriptLanguage language = script_language();
  const fs::path root = install_root();
  const fs::path service = installed_service();
  const fs::path config = installed_config();
  const std::string root_text = path_text(root);
  auto in = [](const char* sentence, const fs::path& where) {
    return std::string(sentence) + path_text(where);
  };

  run_step(in("无法创建安装目录：", root), [&] { create_folder_tree(root); });

  report(30, "正在准备工作目录…");
  const fs::path workspace_dir = prepare_workspace(workspace);

  report(50, "正在复制桥接程序…");
  run_step(in("无法复制桥接程序到：", service),
           [&] { copy_replacing(sources.payload.service_program(), service); });
  const Json merged = apply_transfer_choices(
      merge_install_config(load_existing_config(config), path_text(workspace_dir),
                           path_text(workspace_dir / "exports")),
      transfer);

  report(65, "正在写入桥接配置…");
  run_step(in("无法写入桥接配置：", config), [&] { write_json_file(config, merged); });
  run_step(in("无法复制安装说明到：", root / GUIDE_FILE),
           [&] { copy_replacing(sources.payload.guide(), root / GUIDE_FILE); });
  auto script = [&](std::string_view name, const std::string& text) {
    const fs::path path = root / script_file_name(name, language);
    run_step(in("无法写入脚本：", path), [&] { write_script(path, text); });
    return path;
  };
  script(UNINSTALL_SCRIPT, uninstall_script(language, root_text));

  report(75, "正在创建启动文件…");
  script(RUN_SCRIPT, run_script(language, path_text(service), path_text(config)));
  script(STOP_SCRIPT, stop_script(language, root_text));
  if (startup) {
    run_step("无法写入登录后自动启动项“" + std::string(APP_NAME) + "”",
             [&] { write_autostart(std::string(APP_NAME), autostart_command_line()); });
  } else {
    try {
      remove_autostart(std::string(APP_NAME));
    } catch (const std::system_error&) {
      // A removal that fails leaves an entry the user can delete; the install goes on.
    }
  }

  report(88, "正在创建桥接设置入口…");
  run_step(in("无法复制桥接设置程序到：", installed_settings()),
           [&] { copy_replacing(sources.own_program, installed_settings()); });
  // The shortcuts show the mark icon, kept in the install folder since the payload folder goes
  // away with the installer.
  fs::path icon = root / ICON_FILE;
  try {
    copy_replacing(sources.payload.icon(), icon);
  } catch (const std::system_error&) {
    icon.clear();  // the shortcuts then show the desktop's own icon
  }
  const Shortcut settings_shortcut{installed_settings(), {}, "--configure", icon};
  const std::string settings_name = std::string(APP_NAME) + " Settings";
  const fs::path desktop = desktop_dir();
  run_step(in("无法删除旧的桌面快捷方式：", shortcut_path(desktop, APP_NAME)),
           [&] { remove_if_present(shortcut_path(desktop, APP_NAME)); });
  try {
    Shortcut on_desktop = settings_shortcut;
    on_desktop.file = shortcut_path(desktop, settings_name);
    write_shortcut(on_desktop);
  } catch (const std::exception&) {
    // A missing desktop folder or a failed shortcut does not stop the install.
  }
  try {
    const fs::path menu = programs_menu_dir() / path_from_text(std::string(APP_NAME));
    fs::create_directories(menu);
    remove_if_present(shortcut_path(menu, OLD_GUIDE_SHORTCUT_NAME));
    // The settings window is found in the program menu too, also without a desktop folder.
    Shortcut in_menu = settings_shortcut;
    in_menu.file = shortcut_path(menu, settings_name);
    write_shortcut(in_menu);
    // The uninstall is the settings program's own: no script host, nothing for a script policy
    // to refuse.
    write_shortcut({installed_settings(), shortcut_path(menu, UNINSTALL_SHORTCUT_NAME),
                    "--uninstall", icon.empty() ? installed_settings() : icon});
    // The status page through the settings program, which reads the page's address from
    // config.json when it is opened and says so when the service is not running.
    write_shortcut({installed_settings(), shortcut_path(menu, STATUS_SHORTCUT_NAME),
                    "--status-page", icon.empty() ? installed_settings() : icon});
  } catch (const std::exception&) {
    // The program-menu entries are a convenience: any failure ends this block and nothing else.
  }

  run_step("无法写入已安装程序列表中的“" + std::string(APP_NAME) + "”",
           [&] { write_uninstall_entry(uninstall_entry(icon)); });

  report(92, "正在启动桥接程序…");
  run_step("无法启动桥接程序：端口已被其他程序占用", [&] { ensure_port_free(merged); });
  // The service is started as the run script would start it, without a script host: no console
  // window, nothing for a script policy to refuse.
  run_step(in("无法启动桥接程序：", service), [&] {
    start_detached(service, {"--config", path_text(config)}, {});
  });
}

}  // namespace

fs::path install(const InstallSources& sources, const std::string& workspace, bool startup,
                 const ProgressFn& progress, const TransferChoices& transfer) {
  auto report = [&progress](int value, const char* label) {
    if (progress) progress(value, label);
  };

  report(5, "正在检查安装文件…");
  std::error_code ec;
  if (!fs::is_regular_file(sources.payload.service_program(), ec)) {
    throw NotFound("安装包缺少桥接程序文件");
  }
  if (!fs::is_regular_file(sources.payload.guide(), ec)) throw NotFound("安装包缺少安装说明 PDF");

  report(15, "正在停止旧版桥接程序…");
  const bool stopped =
      run_step("无法停止安装目录中正在运行的桥接程序：" + path_text(install_root()),
               [] { return stop_existing_bridge(); });
  try {
    install_files(sources, workspace, startup, transfer, report);
  } catch (const StepFailure& failure) {
    StepFailure told = failure;
    told.set_bridge_state(restart_after_failure(stopped));
    throw told;
  } catch (const std::exception& failure) {
    StepFailure told("安装未完成", failure);
    told.set_bridge_state(restart_after_failure(stopped));
    throw told;
  }

  report(100, "安装完成");
  return installed_service();
}

}  // namespace tsly::installer
