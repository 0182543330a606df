#pragma once
// The settings window's behaviour without a toolkit: the workspace entry, the upload limit in
// MB/s, the autostart choice, the save that rewrites config.json, writes or removes the
// autostart entry and restarts the service, and the button that opens the service's status
// page. Everything runs on the window's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_form.hpp"
#include "installer/window_port.hpp"

namespace tsly::installer {

// State and actions of the settings window. Window thread only.
class SettingsModel {
 public:
  SettingsModel(WindowPort& port, Dialogs& dialogs, std::string initial_workspace,
                std::string initial_upload_limit);

  const std::string& workspace_text() const { return workspace_; }
  void set_workspace_text(std::string text) { workspace_ = std::move(text); }
  // The upload limit entry, in MB/s (upload_limit_text's form); empty for no limit.
  const std::string& upload_limit() const { return upload_limit_; }
  void set_upload_limit(std::string text) { upload_limit_ = std::move(text); }
  bool autostart() const { return autostart_; }
  void set_autostart(bool on) { autostart_ = on; }

  // The browse button, as in the installer window.
  void browse();
  // "保存并重启": refuses an empty entry with "请选择工作目录", an upload limit that
  // upload_limit_kib does not take with UPLOAD_LIMIT_REFUSED, and with not_installed_text()
  // when the installed service program is missing (nothing changes then); otherwise creates the
  // workspace, rewrites `workspace_dir` (and `jianying_export_dir` when it followed the old
  // workspace) and `upload_limit_kib` in the installed config.json, writes or removes the autostart
  // entry, stops the running copies, starts the installed service, confirms and closes the window.
  // A failure shows what failed and where, then the system's detail, in an error box and leaves the
  // window open; steps done stay done.
  void save();
  // "查看桥接状态": opens the installed service's status page in the default browser
  // (open_status_page); when the service does not answer or the browser cannot be asked, says
  // so in an error box. The window stays open either way.
  void show_status_page();

 private:
  void save_steps(const std::string& entry, std::int64_t limit_kib);

  WindowPort& port_;
  Dialogs& dialogs_;
  std::string workspace_;
  std::string upload_limit_;
  bool autostart_ = true;
};

// The failure of a save on a system where the service is not installed: names the missing
// program and asks for the install.
std::string not_installed_text();

// The upload limit as the settings window shows it: `upload_limit_kib` of `config` in MB/s
// (1 MB/s = 1024 KiB/s), in the shortest plain decimal form that reads back to the same value
// (2048 gives "2", 512 "0.5", 100 "0.09765625"); empty for 0 and for a key that is missing or
// holds no whole number above 0.
std::string upload_limit_text(const Json& config);

// The KiB/s that the upload limit entry `text` stands for: empty or white space only gives 0;
// a plain decimal number of MB/s >= 0 ("2", "0.5", ".5", "3.", full-width digits and point
// too, white space around it allowed) gives it times 1024, rounded to the nearest whole KiB/s
// and at least 1 when the number is above 0 (so a small limit never becomes no limit). Nothing
// for any other text: signs, exponents, commas, units, or a number too large for the key.
std::optional<std::int64_t> upload_limit_kib(std::string_view text);

// The error box's text for an upload limit that upload_limit_kib does not take.
inline constexpr const char* UPLOAD_LIMIT_REFUSED =
    "回传限速须为不小于 0 的数字（单位 MB/s）。\n留空表示不限速。";

}  // namespace tsly::installer
