/*
 * Sorts an error code into a plain cause: the platform's own mapping answers first, then the
 * portable conditions are tried, and `other` is what remains.
 */
#include "common/plain_cause.hpp"

namespace tsly {

PlainCause plain_cause(const std::error_code& code) {
  if (auto cause = system_plain_cause(code)) return *cause;
  // Comparing with std::errc also matches equivalent codes of other categories.
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
      code == std::errc::read_only_file_system) {
    return PlainCause::access_denied;
  }
  if (code == std::errc::no_space_on_device) return PlainCause::disk_full;
  if (code == std::errc::filename_too_long) return PlainCause::path_too_long;
  if (code == std::errc::not_a_directory) return PlainCause::file_in_the_way;
  if (code == std::errc::address_in_use) return PlainCause::port_taken;
  return PlainCause::other;
}

}  // namespace tsly
