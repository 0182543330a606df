// Writing handoff manifests: a new handoff's record, and a returned export in its record.

#include "agent/manifest_store.hpp"

#include <system_error>

#include "agent/manifest.hpp"
#include "common/files.hpp"

namespace tsly {

namespace fs = std::filesystem;

void ManifestStore::write_created(const HandoffManifest& record, const fs::path& path) {
  std::lock_guard lock(lock_);
  record.write_file(path);
}

void ManifestStore::record_return(const HandoffManifest& record, const fs::path& path,
                                  const std::string& file_name, const std::string& digest) {
  std::lock_guard lock(lock_);
  // The file as it is now: a creation may have replaced it while the export was uploaded.
  HandoffManifest current = record;
  if (exists_at(path)) {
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
