#include "installer/settings_model.hpp"

#include <charconv>
#include <cmath>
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

SettingsModel::SettingsModel(WindowPort& port, Dialogs& dialogs, std::string initial_workspace,
                             std::string initial_upload_limit)
    : port_(port),
      dialogs_(dialogs),
      workspace_(std::move(initial_workspace)),
      upload_limit_(std::move(initial_upload_limit)) {}

void SettingsModel::browse() {
  browse_for_workspace(dialogs_, port_, workspace_);
}

void SettingsModel::save() {
  std::string entry = trim_white_space(workspace_);
  if (entry.empty()) {
    dialogs_.error(std::string(APP_NAME), "请选择工作目录");
    return;
  }
  const std::optional<std::int64_t> limit = upload_limit_kib(upload_limit_);
  if (!limit) {
    dialogs_.error(std::string(APP_NAME), UPLOAD_LIMIT_REFUSED);
    return;
  }
  try {
    save_steps(entry, *limit);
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

void SettingsModel::save_steps(const std::string& entry, std::int64_t limit_kib) {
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
  const Json merged = apply_transfer_choices(
      merge_settings_config(load_existing_config(config), path_text(workspace),
                            path_text(workspace / "exports")),
      {.upload_limit_kib = limit_kib});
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

namespace {

constexpr double KIB_PER_MB = 1024.0;
// The largest limit the entry takes, in KiB/s: every whole number up to it is exact as a double,
// so the MB/s text of a stored value reads back to the same KiB.
constexpr double LARGEST_KIB = 9007199254740992.0;  // 2^53

// `text` with full-width digits and the full-width full stop as their ASCII forms, as a
// Chinese input method may type them.
std::string ascii_digits(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+FF10..U+FF19 are EF BC 90..99; U+FF0E is EF BC 8E.
    if (i + 2 < text.size() && text[i] == '\xEF' && text[i + 1] == '\xBC') {
      const unsigned char last = static_cast<unsigned char>(text[i + 2]);
      if (last >= 0x90 && last <= 0x99) {
        out += static_cast<char>('0' + (last - 0x90));
        i += 2;
        continue;
      }
      if (last == 0x8E) {
        out += '.';
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string upload_limit_text(const Json& config) {
  const auto it = config.find("upload_limit_kib");
  if (it == config.end() || !it->is_number_integer()) return "";
  const std::int64_t kib = it->get<std::int64_t>();
  if (kib <= 0) return "";
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(kib) / KIB_PER_MB,
                    std::chars_format::fixed);
  if (error != std::errc()) return "";
  return std::string(buffer, end);
}

std::optional<std::int64_t> upload_limit_kib(std::string_view text) {
  const std::string number = ascii_digits(trim_white_space(text));
  if (number.empty()) return 0;
  std::size_t digits = 0, points = 0;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || points > 1) return std::nullopt;
  // from_chars wants a digit before the point.
  const std::string plain = number.front() == '.' ? "0" + number : number;
  double mb = 0;
  const auto [end, error] =
      std::from_chars(plain.data(), plain.data() + plain.size(), mb, std::chars_format::fixed);
  if (error != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
  const double kib = std::round(mb * KIB_PER_MB);
  if (!(kib <= LARGEST_KIB)) return std::nullopt;
  if (kib == 0 && mb > 0) return 1;
  return static_cast<std::int64_t>(kib);
}

}  // namespace tsly::installer
