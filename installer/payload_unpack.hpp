#pragma once
// The payload carried inside the program (Qt resources ":/payload/..." on Linux:
// installer/qt/payload_unpack.cpp; RCDATA resources on Windows:
// installer/win32/payload_unpack.cpp), unpacked at start into a private temporary folder that is
// removed again when the program ends.

#include <memory>

#include "installer/payload.hpp"

namespace tsly::installer {

// Owns the unpacked payload folder. Needs the toolkit started (WindowToolkit or HeadlessToolkit,
// installer/toolkit.hpp). Main thread.
class UnpackedPayload {
 public:
  // Removes the payload folders of earlier runs that were killed (remove_stale_payload_folders
  // in the temporary folder), then unpacks the carried files into a new folder named
  // payload_folder_prefix(own process id) and more, only the user can read (files readable and
  // writable by the owner alone, the service program executable). When the program carries no
  // payload or the folder cannot be made, the payload folder is the program's own folder. A
  // file that cannot be unpacked is left out, so the install reports it missing.
  UnpackedPayload();
  // Removes the folder with everything in it.
  ~UnpackedPayload();
  UnpackedPayload(const UnpackedPayload&) = delete;
  UnpackedPayload& operator=(const UnpackedPayload&) = delete;

  const Payload& payload() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The running program's own file.
std::filesystem::path own_program();

}  // namespace tsly::installer
