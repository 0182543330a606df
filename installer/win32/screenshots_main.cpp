// installer-screenshots OUT_DIR on Windows: shows both windows one after the other and saves
// what the screen shows of each as PNG for review: installer-ready, installer-installing (50 %),
// installer-failed, settings. Nothing is installed: the installer window runs a stand-in
// install that only reports progress or fails. Not shipped.

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/win32.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/win32/png.hpp"
#include "installer/win32/view.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <commctrl.h>

namespace {

using namespace tsly::installer;
using namespace tsly::installer::win32_view;
namespace fs = std::filesystem;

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

// Runs the window thread's messages until `condition` holds or 10 s have passed.
bool pump_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

// The child control of `window` of `window_class` showing `text`.
HWND child(HWND window, const wchar_t* window_class, const wchar_t* text) {
  return FindWindowExW(window, nullptr, window_class, text);
}

// Saves what the screen shows inside the frame of `hwnd`; hides the window afterwards unless it
// is a message box, which its owner closes.
bool save_hwnd(HWND hwnd, const fs::path& file, bool hide_after) {
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  RedrawWindow(hwnd, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  // Let the display catch up with the painting before reading it back.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  pump_until([&] { return std::chrono::steady_clock::now() > settle; });
  RECT frame;
  GetWindowRect(hwnd, &frame);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, frame.left, frame.top, SRCCOPY);
  GdiFlush();
  std::vector<std::uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  const auto* bgra = static_cast<const std::uint8_t*>(bits);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    rgb[3 * i] = bgra[4 * i + 2];
    rgb[3 * i + 1] = bgra[4 * i + 1];
    rgb[3 * i + 2] = bgra[4 * i];
  }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | (hide_after ? SWP_HIDEWINDOW : 0));
  const bool saved = write_png(file, width, height, rgb);
  std::cout << (saved ? "wrote " : "could not write ") << tsly::path_text(file) << " (" << width
            << "x" << height << ")" << std::endl;
  return saved;
}

bool save(const Window& window, const fs::path& file) {
  return save_hwnd(window.handle(), file, true);
}

// Shows each sample box as the program does (the system's message box) and saves it from a
// second thread while the box waits for its answer, then answers it.
bool save_boxes(const fs::path& out) {
  bool ok = true;
  const std::unique_ptr<Dialogs> boxes = make_system_dialogs(nullptr);
  const std::string title(APP_NAME);
  for (const SampleBox& sample : sample_boxes()) {
    std::thread shooter([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      HWND box = nullptr;
      while (box == nullptr && std::chrono::steady_clock::now() < deadline) {
        box = FindWindowW(L"#32770", tsly::win32::widen(title).c_str());
        if (box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (box == nullptr) {
        ok = false;
        return;
      }
      ok &= save_hwnd(box, out / tsly::path_from_text(sample.name + ".png"), false);
      const int answer = sample.kind == SampleBox::Kind::confirm ? IDNO : IDOK;
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
    });
    switch (sample.kind) {
      case SampleBox::Kind::info:
        boxes->info(title, sample.text);
        break;
      case SampleBox::Kind::error:
        boxes->error(title, sample.text);
        break;
      case SampleBox::Kind::confirm:
        boxes->confirm(title, sample.text);
        break;
    }
    shooter.join();
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: installer-screenshots OUT_DIR" << std::endl;
    return 2;
  }
  tsly::win32::ComScope com;
  start_ui();
  const fs::path out = tsly::path_from_text(argv[1]);
  fs::create_directories(out);
  const std::string workspace = initial_workspace_text(tsly::Json::object());
  SilentDialogs dialogs;
  bool ok = true;

  auto never = [](const std::string&, bool, const ProgressFn&) -> fs::path { return {}; };
  {
    auto ready = make_installer_window({never, workspace}, &dialogs, false);
    ok &= save(*ready, out / "installer-ready.png");
  }

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto halfway = [released](const std::string&, bool, const ProgressFn& progress) -> fs::path {
    for (auto [value, label] : {std::pair{5, "正在检查安装文件…"},
                                {15, "正在停止旧版桥接程序…"},
                                {30, "正在准备工作目录…"},
                                {50, "正在复制桥接程序…"}}) {
      progress(value, label);
    }
    released.wait();
    return {};
  };
  auto installing = make_installer_window({halfway, workspace}, &dialogs, false);
  SendMessageW(child(installing->handle(), WC_BUTTONW, L"安装"), BM_CLICK, 0, 0);
  HWND bar = child(installing->handle(), PROGRESS_CLASSW, nullptr);
  ok &= pump_until([bar] { return SendMessageW(bar, PBM_GETPOS, 0, 0) == 50; });
  ok &= save(*installing, out / "installer-installing.png");

  auto failing = [](const std::string&, bool, const ProgressFn& progress) -> fs::path {
    progress(5, "正在检查安装文件…");
    throw tsly::NotFound("安装包缺少桥接程序文件");
  };
  {
    auto failed = make_installer_window({failing, workspace}, &dialogs, false);
    SendMessageW(child(failed->handle(), WC_BUTTONW, L"安装"), BM_CLICK, 0, 0);
    ok &= pump_until([&] { return child(failed->handle(), WC_STATICW, L"安装失败") != nullptr; });
    ok &= save(*failed, out / "installer-failed.png");
  }
  {
    auto settings = make_settings_window({workspace}, &dialogs, false);
    ok &= save(*settings, out / "settings.png");
  }
  ok &= save_boxes(out);
  release.set_value();
  return ok ? 0 : 1;
}
