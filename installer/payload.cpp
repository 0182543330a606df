/*
 * Forms the paths of the carried files and clears away payload folders whose owning process is
 * gone. The folder name is the only record of the owner: payload_folder_prefix writes the process
 * id into it and payload_folder_owner reads it back, so the two must keep the same form.
 */
#include "installer/payload.hpp"

#include <optional>
#include <system_error>

#include "common/shell.hpp"
#include "installer/constants.hpp"

namespace tsly::installer {

std::filesystem::path Payload::service_program() const {
  return folder / service_file_name();
}

std::filesystem::path Payload::icon() const {
  return folder / ICON_FILE;
}

std::filesystem::path Payload::guide() const {
  return folder / GUIDE_FILE;
}

std::string payload_folder_prefix(long pid) {
  return "tsly-installer-" + std::to_string(pid) + "-";
}

namespace {

// The process id in a payload folder's name, or nothing when the name is not of that form.
std::optional<long> payload_folder_owner(const std::string& name) {
  const std::string start = "tsly-installer-";
  if (!name.starts_with(start)) return std::nullopt;
  std::size_t digits_end = name.find('-', start.size());
  // Nine digits at most keep the id below 1000000000, so the sum below cannot overflow even a
  // 32-bit long. A name with no digits between the hyphens is refused too.
  if (digits_end == std::string::npos || digits_end == start.size() ||
      digits_end - start.size() > 9) {
    return std::nullopt;
  }
  long pid = 0;
  for (std::size_t i = start.size(); i < digits_end; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

}  // namespace

int remove_stale_payload_folders(const std::filesystem::path& temp_dir) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator entries(temp_dir, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path folder = entries->path();
    std::optional<long> pid = payload_folder_owner(folder.filename().string());
    std::error_code status_ec;
    // symlink_status does not follow links, so a link to a folder fails this test and its target
    // stays untouched.
    if (!pid || !fs::is_directory(fs::symlink_status(folder, status_ec))) continue;
    if (!owned_by_current_user(folder) || process_exists(*pid)) continue;
    std::error_code remove_ec;
    if (fs::remove_all(folder, remove_ec) != static_cast<std::uintmax_t>(-1) && !remove_ec) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace tsly::installer
