#pragma once
// HandoffDesk: the handoff road. Checks a source name, and creates a handoff: lays out its
// folders, downloads its source and has its manifest written, one creation at a time under the
// handoff lock (held for as long as a download lasts). Request threads.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "agent/layout.hpp"
#include "agent/manifest.hpp"
#include "common/json_form.hpp"

namespace tsly {

struct BridgeConfig;
class ManifestStore;
class StatusBoard;

// A handoff just created: its record and places, and the source file that is its own (the one
// downloaded for it, or the canvas source found for it); nothing when it has none.
struct CreatedHandoff {
  HandoffManifest record;
  RecordPlaces places;
  std::optional<std::filesystem::path> source_path;
};

class HandoffDesk {
 public:
  // All four must outlive the desk.
  HandoffDesk(const BridgeConfig& config, const WorkspaceLayout& layout, ManifestStore& manifests,
              StatusBoard& board);
  HandoffDesk(const HandoffDesk&) = delete;
  HandoffDesk& operator=(const HandoffDesk&) = delete;

  // {"available", "sourcePath", "sourceFileName"} for the payload's canvas key and source
  // name; takes no lock. Throws InvalidInput for payload values that have no text form.
  Json check_source_name(const Json& payload) const;

  // Builds the record, then under the handoff lock lays out its folders (the manifest's folder
  // included), downloads the source when its URL can be fetched and writes the manifest last.
  // Gives the record with the path the source was downloaded to; when nothing was downloaded,
  // with the canvas source (the file the check names for the record's canvas key and source
  // name) when one is there. Throws InvalidInput (payload, unsafe layout, unusable URL),
  // AlreadyExists (source-name conflict, a file in a folder's place), or other errors for
  // network and file-system failures.
  CreatedHandoff create_handoff(const Json& payload);

  // The record's source URL, a "/" path completed with platform_base_url. Any thread.
  std::string source_url(const HandoffManifest& record) const;

 private:
  // Fetches the record's source to `target` (a ResumableDownload), its progress on the status
  // board, and logs a failure. Called by create_handoff under the handoff lock.
  void download_source(const HandoffManifest& record, const std::filesystem::path& target);

  const BridgeConfig& config_;
  const WorkspaceLayout& layout_;
  ManifestStore& manifests_;
  StatusBoard& board_;
  std::mutex handoff_lock_;
};

}  // namespace tsly
