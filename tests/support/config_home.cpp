/*
 * Replaces one environment variable for the life of an object and then restores it. The system's
 * differences stay in read_variable and write_variable, so the class itself has no platform
 * branches.
 */
#include "tests/support/config_home.hpp"

#include <cstdlib>

namespace tsly::test {

namespace {

using Text = std::filesystem::path::string_type;

// The variable in the system's own characters (UTF-16 on Windows), read and written as such.
#ifdef _WIN32
const wchar_t* const VARIABLE = L"XDG_CONFIG_HOME";
std::optional<Text> read_variable() {
  const wchar_t* value = _wgetenv(VARIABLE);
  return value ? std::optional<Text>(value) : std::nullopt;
}
void write_variable(const std::optional<Text>& value) {
  // On Windows an empty value removes the variable, so this also restores the state of having
  // none.
  _wputenv_s(VARIABLE, value ? value->c_str() : L"");
}
#else
const char* const VARIABLE = "XDG_CONFIG_HOME";
std::optional<Text> read_variable() {
  const char* value = std::getenv(VARIABLE);
  // Copied at once, because a later setenv may invalidate the pointer from getenv.
  return value ? std::optional<Text>(value) : std::nullopt;
}
void write_variable(const std::optional<Text>& value) {
  if (value) {
    setenv(VARIABLE, value->c_str(), 1);
  } else {
    unsetenv(VARIABLE);
  }
}
#endif

}  // namespace

ScopedConfigHome::ScopedConfigHome(const std::filesystem::path& folder)
    : earlier_(read_variable()) {
  write_variable(folder.native());
}

ScopedConfigHome::~ScopedConfigHome() {
  write_variable(earlier_);
}

}  // namespace tsly::test
