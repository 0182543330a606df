// installer-screenshots OUT_DIR on Windows: shows both windows and the message boxes one after
// the other and saves what the screen shows of each as PNG for review, as
// installer/screenshots.hpp lists them. Nothing is installed. Not shipped.

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "common/files.hpp"
#include "common/win32.hpp"
#include "installer/constants.hpp"
#include "installer/screenshots.hpp"
#include "installer/win32/png.hpp"
#include "installer/win32/view.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <commctrl.h>

namespace {

using namespace tsly::installer;
using namespace tsly::installer::win32_view;
namespace fs = std::filesystem;

// Runs the window thread's messages until `condition` holds or 10 s have passed.
bool pump_until(const std::function<bool()>& condition) {
  return pump_messages_until(condition, std::chrono::seconds(10));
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

class Win32Window final : public ShownWindow {
 public:
  explicit Win32Window(std::unique_ptr<Window> window) : window_(std::move(window)) {}
  void click_install() override {
    SendMessageW(child(window_->handle(), WC_BUTTONW, L"安装"), BM_CLICK, 0, 0);
  }
  int progress() override {
    HWND bar = child(window_->handle(), PROGRESS_CLASSW, nullptr);
    return static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0));
  }
  bool shows_label(const std::string& text) override {
    return child(window_->handle(), WC_STATICW, tsly::win32::widen(text).c_str()) != nullptr;
  }
  bool save(const fs::path& file) override { return save_hwnd(window_->handle(), file, true); }

 private:
  std::unique_ptr<Window> window_;
};

class Win32Screenshots final : public ScreenshotToolkit {
 public:
  std::unique_ptr<ShownWindow> installer_window(InstallerWindowSetup setup,
                                                Dialogs& dialogs) override {
    return std::make_unique<Win32Window>(make_installer_window(std::move(setup), &dialogs, false));
  }
  std::unique_ptr<ShownWindow> settings_window(SettingsWindowSetup setup,
                                               Dialogs& dialogs) override {
    return std::make_unique<Win32Window>(make_settings_window(std::move(setup), &dialogs, false));
  }
  bool wait_for(const std::function<bool()>& condition) override { return pump_until(condition); }

  // Shows the box as the program does (the system's message box) and saves it from a second
  // thread while the box waits for its answer, then answers it.
  bool save_box(const SampleBox& sample, const fs::path& file) override {
    bool ok = true;
    const std::string title(APP_NAME);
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
      ok = save_hwnd(box, file, false);
      const int answer = sample.kind == SampleBox::Kind::confirm ? IDNO : IDOK;
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
    });
    switch (sample.kind) {
      case SampleBox::Kind::info:
        boxes_->info(title, sample.text);
        break;
      case SampleBox::Kind::error:
        boxes_->error(title, sample.text);
        break;
      case SampleBox::Kind::confirm:
        boxes_->confirm(title, sample.text);
        break;
    }
    shooter.join();
    return ok;
  }

 private:
  const std::unique_ptr<Dialogs> boxes_ = make_system_dialogs(nullptr);
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: installer-screenshots OUT_DIR" << std::endl;
    return 2;
  }
  tsly::win32::ComScope com;
  start_ui();
  Win32Screenshots toolkit;
  return take_screenshots(toolkit, tsly::path_from_text(argv[1]), {}) ? 0 : 1;
}
