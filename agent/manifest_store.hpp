#pragma once
// ManifestStore: the one writer of handoff manifest files, for a creation and for a return. Its
// lock is held only for a write or a return's read-modify-write, never across a download or an
// upload. Any thread.

#include <filesystem>
#include <mutex>
#include <string>

namespace tsly {

struct HandoffManifest;

class ManifestStore {
 public:
  // Writes a new handoff's `record` to `path`, its manifest file. Throws std::system_error (and
  // the file-system errors of the write) when it cannot be written.
  void write_created(const HandoffManifest& record, const std::filesystem::path& path);

  // Records in the manifest file at `path`, the manifest of `record`, that the platform accepted
  // the export `file_name` with `digest`: the file is read afresh and only its status and
  // returned fields change, so a handoff posted again meanwhile keeps its new record. When no
  // file is there, or it does not parse or fit, `record` (as the watcher read it) is written
  // with the return instead. Throws std::system_error when the file cannot be read or written.
  void record_return(const HandoffManifest& record, const std::filesystem::path& path,
                     const std::string& file_name, const std::string& digest);

 private:
  std::mutex lock_;
};

}  // namespace tsly
