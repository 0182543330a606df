#pragma once
// setenv and unsetenv for the unit tests built for Windows, which lacks them; forced into every
// test file of that build only. Both change the process environment the system functions read.

#include <stdlib.h>

#include <cstddef>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

// The tests pass path.c_str(), which is UTF-16 on Windows.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  wchar_t wide_name[256];
  std::size_t i = 0;
  for (; name[i] != '\0' && i + 1 < sizeof wide_name / sizeof *wide_name; ++i) {
    wide_name[i] = static_cast<unsigned char>(name[i]);  // variable names are ASCII
  }
  wide_name[i] = L'\0';
  return _wputenv_s(wide_name, value);
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}
