#pragma once
// What the Windows-only files share: the Windows headers in the right order, UTF-8 <-> UTF-16
// and GetLastError as an exception. Only files the build compiles for Windows alone include it
// (the *_win32 back ends, the Windows program entry and view, and their tests).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise pull in the older winsock.h.
#include <windows.h>
// COM for the shell objects.
#include <objbase.h>

#include <string>
#include <system_error>
#include <utility>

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

// Owns one system object of type T and gives it back with `Close` when it goes out of scope:
// kernel handles, registry keys. `invalid` is the value that owns nothing besides null.
template <typename T, auto Close, T Invalid = T{}>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T value) : value_(value) {}
  Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, T{});
    }
    return *this;
  }
  ~Owned() { reset(); }
  T get() const { return value_; }
  explicit operator bool() const { return value_ != T{} && value_ != Invalid; }
  // For functions that hand the object out through a pointer; releases the one held before.
  T* out() {
    reset();
    return &value_;
  }
  void reset() {
    if (*this) Close(value_);
    value_ = T{};
  }

 private:
  T value_{};
};

inline void close_handle(HANDLE handle) {
  CloseHandle(handle);
}
inline void close_key(HKEY key) {
  RegCloseKey(key);
}

// INVALID_HANDLE_VALUE is no constant expression; Toolhelp snapshots test for it themselves.
using Handle = Owned<HANDLE, close_handle>;
using Key = Owned<HKEY, close_key>;

// One reference to a COM object, released when it goes out of scope.
template <typename I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  I* get() const { return pointer_; }
  I* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  I** out() {
    reset();
    return &pointer_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  void reset() {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  I* pointer_ = nullptr;
};

// COM on the calling thread for as long as it lives, in the single-threaded apartment the
// shell's objects expect; a thread that has COM already keeps its own.
class ComScope {
 public:
  ComScope()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

 private:
  HRESULT result_;
};

// A failed COM call as a system error: "<context>: <system message>".
inline std::system_error com_failure(const std::string& context, HRESULT result) {
  return system_failure(context, std::error_code(static_cast<int>(result), std::system_category()));
}

}  // namespace tsly::win32
