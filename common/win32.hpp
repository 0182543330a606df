#pragma once
// What the Windows back ends (os_win32.cpp, shell_win32.cpp, token_win32.cpp) share: the
// Windows headers in the right order, UTF-8 <-> UTF-16 and GetLastError as an exception. Only
// those files include it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise pull in the older winsock.h.
#include <windows.h>

#include <string>
#include <system_error>

#include "common/files.hpp"

namespace tsly::win32 {

// The system failure `code` (a GetLastError value, taken before anything else can change it) as
// "<context>: <system message>".
inline std::system_error failure(const std::string& context, DWORD code) {
  return system_failure(context, std::error_code(static_cast<int>(code), std::system_category()));
}

// UTF-16 for UTF-8 text.
inline std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// UTF-8 for UTF-16 text; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace tsly::win32
