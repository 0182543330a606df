#include "installer/installer_model.hpp"

#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/failure.hpp"
#include "installer/status_page.hpp"

namespace tsly::installer {

// The install thread's way back to the model: tasks reach the window's thread only while the
// model exists.
struct InstallerModel::Link {
  std::mutex mutex;
  InstallerModel* model = nullptr;

  static void post(const std::shared_ptr<Link>& link, std::function<void(InstallerModel&)> task) {
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->model == nullptr) return;
    link->model->port_.post([link, task = std::move(task)] {
      InstallerModel* model;
      {
        std::lock_guard<std::mutex> inner(link->mutex);
        model = link->model;
      }
      if (model != nullptr) task(*model);
    });
  }
};

InstallerModel::InstallerModel(WindowPort& port, Dialogs& dialogs, InstallFn install_fn,
                               std::string initial_workspace)
    : port_(port),
      dialogs_(dialogs),
      install_fn_(std::move(install_fn)),
      link_(std::make_shared<Link>()),
      workspace_(std::move(initial_workspace)) {
  link_->model = this;
}

InstallerModel::~InstallerModel() {
  std::lock_guard<std::mutex> lock(link_->mutex);
  link_->model = nullptr;
}

std::string chooser_start(const std::string& entry) {
  const std::string text = trim_white_space(entry);
  std::filesystem::path folder;
  try {
    folder = text.empty() ? default_workspace() : resolve_user_path(text);
  } catch (const std::filesystem::filesystem_error&) {
    return text;  // an unreadable working folder: start where the entry says
  }
  std::error_code ec;
  while (!std::filesystem::is_directory(folder, ec) && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  return path_text(folder);
}

void browse_for_workspace(Dialogs& dialogs, WindowPort& port, std::string& workspace) {
  if (auto picked = dialogs.choose_folder("选择桥接工作目录", chooser_start(workspace))) {
    workspace = *picked;
    port.refresh();
  }
}

void InstallerModel::browse() {
  browse_for_workspace(dialogs_, port_, workspace_);
}

void InstallerModel::update_progress(int value, const std::string& label) {
  Link::post(link_, [value, label](InstallerModel& model) { model.show_progress(value, label); });
}

void InstallerModel::show_progress(int value, const std::string& label) {
  progress_ = value;
  status_ = label;
  port_.refresh();
}

void InstallerModel::do_install() {
  std::string workspace = trim_white_space(workspace_);
  if (workspace.empty()) {
    dialogs_.error(std::string(APP_NAME), "请选择工作目录");
    return;
  }
  install_enabled_ = false;
  progress_ = 0;
  status_ = "准备安装…";
  port_.refresh();
  // The thread owns copies of all it uses, so the window may close while it runs; the
  // program then ends without waiting for it.
  std::thread([link = link_, install_fn = install_fn_, workspace, startup = autostart_] {
    set_current_thread_name("tsly-installer");
    // One queued task per report, like the outcome's, so the loop shows every report before it.
    auto progress = [&link](int value, const std::string& label) {
      Link::post(link,
                 [value, label](InstallerModel& model) { model.show_progress(value, label); });
    };
    bool success = false;
    std::string result;
    try {
      result = path_text(install_fn(workspace, startup, progress));
      success = true;
    } catch (const std::exception& failure) {
      result = failure_text(failure, true);
    }
    Link::post(link, [success, result](InstallerModel& model) { model.finish(success, result); });
  }).detach();
}

namespace {

// The workspace as the success message shows it: the entry now, home-expanded and absolute.
std::string shown_workspace(const std::string& entry) {
  std::string text = trim_white_space(entry);
  try {
    return path_text(resolve_user_path(text));
  } catch (const std::filesystem::filesystem_error&) {
    return text;  // an unreadable working folder: show what the user typed
  }
}

}  // namespace

std::string install_success_text(const std::string& service, const std::string& workspace,
                                 const std::string& status_page) {
  return "安装完成。\n\n程序：" + service + "\n工作目录：" + workspace + "\n桥接状态页：" +
         status_page + "\n\n以后可从开始菜单中的“" + std::string(STATUS_SHORTCUT_NAME) +
         "”或桥接设置中的“查看桥接状态”打开桥接状态页。";
}

void InstallerModel::finish(bool success, const std::string& result) {
  install_enabled_ = true;
  if (success) {
    port_.refresh();
    dialogs_.info(std::string(APP_NAME),
                  install_success_text(result, shown_workspace(workspace_),
                                       status_page_url(load_existing_config())));
    port_.close_window();
    return;
  }
  progress_ = 0;
  status_ = "安装失败";
  port_.refresh();
  dialogs_.error(std::string(APP_NAME), result);
}

}  // namespace tsly::installer
