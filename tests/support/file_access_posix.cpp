/*
 * Judges a file by its POSIX mode bits alone, without looking at who owns it.
 */
#include <sys/stat.h>

#include <cstdio>

#include "tests/support/file_access.hpp"

namespace tsly::test {

FileAccessCheck access_beyond_owner(const std::filesystem::path& file) {
  struct stat st {};
  // Counts as shown, with a text, so the assertion fails instead of skipping the test.
  if (::stat(file.c_str(), &st) != 0) return {true, "cannot stat " + file.string()};
  // For mode 0644 this leaves 044, so the file is reported.
  if ((st.st_mode & 077) == 0) return {true, ""};
  char mode[16];
  std::snprintf(mode, sizeof mode, "mode 0%03o", static_cast<unsigned>(st.st_mode & 0777));
  return {true, mode};
}

}  // namespace tsly::test
