// Message boxes and the folder chooser of the system behind the Dialogs seam.

#include "common/files.hpp"
#include "common/win32.hpp"
#include "installer/win32/view.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <shobjidl.h>

namespace tsly::installer::win32_view {

namespace {

// The boxes get the text as it stands: the system wraps long paths itself (at a backslash or at the
// edge), and the zero-width break points the Qt view adds show as boxes in some of its fonts.
class SystemDialogs final : public Dialogs {
 public:
  explicit SystemDialogs(HWND owner) : owner_(owner) {}

  void error(const std::string& title, const std::string& text) override {
    MessageBoxW(owner_, win32::widen(text).c_str(), win32::widen(title).c_str(),
                MB_OK | MB_ICONERROR);
  }

  void info(const std::string& title, const std::string& text) override {
    MessageBoxW(owner_, win32::widen(text).c_str(), win32::widen(title).c_str(),
                MB_OK | MB_ICONINFORMATION);
  }

  bool confirm(const std::string& title, const std::string& text) override {
    return MessageBoxW(owner_, win32::widen(text).c_str(), win32::widen(title).c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
  }

  std::optional<std::string> choose_folder(const std::string& title,
                                           const std::string& start) override {
    win32::ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, dialog.out_void()))) {
      return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(win32::widen(title).c_str());
    // Opens at the folder the entry names or its nearest existing parent (chooser_start).
    win32::ComPtr<IShellItem> folder;
    if (!start.empty() &&
        SUCCEEDED(SHCreateItemFromParsingName(win32::widen(start).c_str(), nullptr, IID_IShellItem,
                                              folder.out_void()))) {
      dialog->SetFolder(folder.get());
    }
    if (FAILED(dialog->Show(owner_))) return std::nullopt;  // cancelled
    win32::ComPtr<IShellItem> picked;
    if (FAILED(dialog->GetResult(picked.out()))) return std::nullopt;
    wchar_t* path = nullptr;
    if (FAILED(picked->GetDisplayName(SIGDN_FILESYSPATH, &path))) return std::nullopt;
    std::string text = win32::narrow(path);
    CoTaskMemFree(path);
    return text;
  }

 private:
  HWND owner_;
};

}  // namespace

std::unique_ptr<Dialogs> make_system_dialogs(HWND owner) {
  return std::make_unique<SystemDialogs>(owner);
}

}  // namespace tsly::installer::win32_view
