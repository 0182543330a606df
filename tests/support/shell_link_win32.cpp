#include "tests/support/shell_link_win32.hpp"

#include "common/win32.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <shlobj.h>

namespace tsly::test {

ShellLinkFields read_shell_link(const std::filesystem::path& file) {
  win32::ComScope com;
  win32::ComPtr<IShellLinkW> link;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    link.out_void());
  if (FAILED(result)) throw win32::com_failure("cannot create a shell link", result);
  win32::ComPtr<IPersistFile> persist;
  if (FAILED(result = link->QueryInterface(IID_IPersistFile, persist.out_void())) ||
      FAILED(result = persist->Load(file.c_str(), STGM_READ))) {
    throw win32::com_failure("cannot load " + file.string(), result);
  }
  ShellLinkFields fields;
  wchar_t text[32768];
  // The target from the link's item id list, which holds the full Unicode path; the path
  // field beside it may have been stored in the ANSI code page.
  PIDLIST_ABSOLUTE items = nullptr;
  if (SUCCEEDED(link->GetIDList(&items)) && items != nullptr && SHGetPathFromIDListW(items, text)) {
    fields.target = win32::narrow(text);
  } else if (SUCCEEDED(link->GetPath(text, 32768, nullptr, SLGP_RAWPATH))) {
    fields.target = win32::narrow(text);
  }
  CoTaskMemFree(items);
  if (SUCCEEDED(link->GetArguments(text, 32768))) fields.arguments = win32::narrow(text);
  if (SUCCEEDED(link->GetWorkingDirectory(text, 32768))) fields.working_dir = win32::narrow(text);
  int index = -1;
  if (SUCCEEDED(link->GetIconLocation(text, 32768, &index))) {
    fields.icon = win32::narrow(text);
    fields.icon_index = index;
  }
  return fields;
}

}  // namespace tsly::test
