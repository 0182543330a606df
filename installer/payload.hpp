#pragma once
// The three files the installer carries, lying together in the payload folder while it runs.
// The lookups only form paths; whether a file exists is tested where it is used.

#include <filesystem>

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

}  // namespace tsly::installer
