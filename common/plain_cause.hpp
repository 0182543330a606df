#pragma once
// What a failure means to a person who must act on it: the few causes a user can do something
// about (a folder they may not write to, a full disk, a path too long, a file in a folder's
// place, a port another program holds), told from the failure's system code on every platform.

#include <optional>
#include <system_error>

namespace tsly {

enum class PlainCause {
  other,
  access_denied,
  disk_full,
  path_too_long,
  file_in_the_way,
  port_taken
};

// The cause behind `code`: the portable conditions, and the system's own codes where the
// platform has codes of its own (Win32 and Winsock errors). `other` when none fits.
PlainCause plain_cause(const std::error_code& code);

// The platform's part of plain_cause: a cause for codes only this system uses, or nothing.
// Implemented by the platform's os back end.
std::optional<PlainCause> system_plain_cause(const std::error_code& code);

}  // namespace tsly
