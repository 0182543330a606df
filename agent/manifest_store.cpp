// Recording a returned export in its handoff's manifest file.

#include <system_error>

#include "agent/manifest.hpp"
#include "agent/service.hpp"

namespace tsly {

namespace fs = std::filesystem;

void BridgeService::record_return(const HandoffManifest& record, const std::string& file_name,
                                  const std::string& digest) {
  const fs::path path = layout_.manifest_path(record);
  std::lock_guard lock(manifest_lock_);
  // The file as it is now: a creation may have replaced it while the export was uploaded.
  HandoffManifest current = record;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    try {
      current = HandoffManifest::read_file(path);
    } catch (const std::system_error&) {
      throw;  // unreadable: writing now could replace a record this scan never saw
    } catch (const std::runtime_error&) {
      // Not a manifest any more; the return is kept in the record the watcher read.
    }
  }
  current.returned_exports = current.all_returned();
  current.returned_exports[file_name] = digest;
  current.returned_file = file_name;
  current.returned_sha256 = digest;
  current.status = "returned";
  current.write_file(path);
}

}  // namespace tsly
