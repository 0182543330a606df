#include "installer/screenshots.hpp"

#include <future>
#include <optional>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "installer/config_merge.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

namespace {

// Answers every box at once and cancels the folder chooser.
class SilentDialogs final : public Dialogs {
 public:
  void error(const std::string&, const std::string&) override {}
  void info(const std::string&, const std::string&) override {}
  bool confirm(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> choose_folder(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace

bool take_screenshots(ScreenshotToolkit& toolkit, const fs::path& out, const fs::path& icon) {
  fs::create_directories(out);
  const std::string workspace = initial_workspace_text(Json::object());
  // Passed by reference to each window, so it is declared before them and destroyed after them.
  SilentDialogs dialogs;
  bool ok = true;

  {
    // Only fills the setup's place: the button isn't clicked in this block, so it isn't called.
    auto never = [](const std::string&, bool, const ProgressFn&) -> fs::path { return {}; };
    auto ready = toolkit.installer_window({never, workspace, icon}, dialogs);
    ok &= ready->save(out / "installer-ready.png");
  }
  // The install stops halfway until every picture is taken; its window stays until then.
  std::promise<void> release;
  // A shared_future can be copied, as a lambda stored in a std::function must be; a plain future
  // can only be moved.
  std::shared_future<void> released = release.get_future().share();
  auto halfway = [released](const std::string&, bool, const ProgressFn& progress) -> fs::path {
    for (auto [value, label] : {std::pair{5, "正在检查安装文件…"},
                                {15, "正在停止旧版桥接程序…"},
                                {30, "正在准备工作目录…"},
                                {50, "正在复制桥接程序…"}}) {
      progress(value, label);
    }
    // Holds the install's own thread with 50 as the last value reported, while this thread goes on
    // taking pictures.
    released.wait();
    return {};
  };
  auto installing = toolkit.installer_window({halfway, workspace, icon}, dialogs);
  installing->click_install();
  // Progress arrives through the event queue after the click returns, so the bar has to be
  // awaited: 5, 15 and 30 may pass before 50 ends the wait.
  ok &= toolkit.wait_for([&] { return installing->progress() == 50; });
  ok &= installing->save(out / "installer-installing.png");

  {
    auto failing = [](const std::string&, bool, const ProgressFn& progress) -> fs::path {
      progress(5, "正在检查安装文件…");
      throw NotFound("安装包缺少桥接程序文件");
    };
    auto failed = toolkit.installer_window({failing, workspace, icon}, dialogs);
    failed->click_install();
    // Waits for the label, since the exception is thrown on the install's thread and shows up in
    // the window later.
    ok &= toolkit.wait_for([&] { return failed->shows_label("安装失败"); });
    ok &= failed->save(out / "installer-failed.png");
  }
  {
    // An upload limit set, so the picture shows the row with a value in it.
    auto settings = toolkit.settings_window({workspace, icon, true, "2"}, dialogs);
    ok &= settings->save(out / "settings.png");
  }
  for (const SampleBox& sample : sample_boxes()) {
    ok &= toolkit.save_box(sample, out / path_from_text(sample.name + ".png"));
  }
  // Lets the held install return before `installing` is destroyed at the end of the function.
  release.set_value();
  return ok;
}

}  // namespace tsly::installer
