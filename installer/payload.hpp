#pragma once
// The three files the installer carries, lying together in the payload folder while it runs.
// The lookups only form paths; whether a file exists is tested where it is used.

#include <filesystem>
#include <string>

namespace tsly::installer {

// The payload folder and the paths of its files.
struct Payload {
  std::filesystem::path folder;

  // The service program, "tsly-jianying-bridge" with the platform's program suffix.
  std::filesystem::path service_program() const;
  // The mark icon: window icon of both windows.
  std::filesystem::path icon() const;
  // The installation guide (PDF).
  std::filesystem::path guide() const;
};

// The start of the payload folder's name for the program with process id `pid`:
// "tsly-installer-<pid>-"; a random part follows it.
std::string payload_folder_prefix(long pid);

// Removes the payload folders in `temp_dir` that programs killed before they could clean up
// have left: entries that are folders (not links), named payload_folder_prefix(pid) and more,
// belonging to the user, whose process `pid` no longer exists. Everything else stays. Returns
// the number removed; never throws (a folder that cannot be removed stays).
int remove_stale_payload_folders(const std::filesystem::path& temp_dir);

}  // namespace tsly::installer
