#pragma once
// BridgeService: the one object of the running service. It composes the workspace layout, the
// export matcher and the export watcher, and keeps handoff creation, the return upload and
// record, and the two locks. Its operations live in the file of their concept:
// health_and_config.cpp, launch.cpp, handoff.cpp, upload.cpp, manifest_store.cpp.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "agent/layout.hpp"
#include "agent/manifest.hpp"
#include "agent/matching.hpp"
#include "agent/status_board.hpp"
#include "agent/url.hpp"
#include "agent/watcher.hpp"
#include "common/json_form.hpp"

namespace tsly {

// A handoff just created: its record, and the source file that is its own (the one downloaded
// for it, or the canvas source found for it); nothing when it has none.
struct CreatedHandoff {
  HandoffManifest record;
  std::optional<std::filesystem::path> source_path;
};

// Chooses the service's own export callback (RETURN_TO_PLATFORM), never made from {}.
struct ReturnToPlatform {
  explicit constexpr ReturnToPlatform(int) {}
};
inline constexpr ReturnToPlatform RETURN_TO_PLATFORM{0};

class BridgeService {
 public:
  // Resolves the workspace folders and creates handoffs, exports and logs with their parents.
  // The watcher hands stable exports to `callback` and reads time from `clock`. Throws
  // std::filesystem::filesystem_error when a folder cannot be created. Starts nothing.
  explicit BridgeService(BridgeConfig config, ExportCallback callback = {},
                         WallClock clock = wall_clock_seconds);
  // The same with the service's own callback, as serve runs it: each stable export goes back to
  // the platform through upload_returned_file, checked against the digest the watcher read.
  BridgeService(BridgeConfig config, ReturnToPlatform, WallClock clock = wall_clock_seconds);

  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  // The parts; any thread may take them, each says which threads may use it.
  const BridgeConfig& config() const { return config_; }
  const WorkspaceLayout& layout() const { return layout_; }
  ExportMatcher& matcher() { return matcher_; }
  ExportWatcher& watcher() { return watcher_; }
  // Transfers under way, waiting exports, last returns; any thread.
  StatusBoard& status_board() { return status_board_; }

  // The /health and /v1/config answers (health_and_config.cpp); they read only fixed state and
  // may be called from any thread.
  Json health() const;
  Json public_config() const;

  // Editor launch (launch.cpp). Both run on request threads and take no lock.

  // Whether the editor's process runs; always false on systems other than Windows.
  bool is_jianying_running() const;
  // Starts the configured editor unless it runs and opens the folder of `source_path` (on
  // Windows). Gives "not_configured", "already_running", "launched" or "launch_failed"; never
  // throws for operating-system failures.
  std::string launch_jianying(const std::optional<std::filesystem::path>& source_path) const;

  // Handoff creation (handoff.cpp).

  // {"available", "sourcePath", "sourceFileName"} for the payload's canvas key and source
  // name; takes no lock. Throws InvalidInput for payload values that have no text form.
  Json check_source_name(const Json& payload) const;
  // Builds the record, then under the handoff lock lays out its folders (the manifest's folder
  // included), downloads the source when its URL can be fetched and writes the manifest last,
  // under the manifest lock. Gives the record with the path the source was downloaded to;
  // when nothing was downloaded, with the canvas source (the file the check names for the
  // record's canvas key and source name) when one is there. Throws InvalidInput (payload,
  // unsafe layout, unusable URL), AlreadyExists (source-name conflict, a file in a folder's
  // place), or other errors for network and file-system failures. Request threads.
  CreatedHandoff create_handoff(const Json& payload);
  // Fetches the record's source into its "source" folder: the body is gathered in a partial
  // file beside that folder, begun only after a success status, and moved to the source name
  // (never replacing anything there) once complete; a failure leaves nothing under the source
  // name. When the first answer named a validator (ETag, else Last-Modified), a failed download
  // keeps its partial file with the validator beside it, and the next download of the same URL
  // asks for the rest with Range and If-Range: 206 with the expected Content-Range appends,
  // a whole answer starts over, 416 fails and drops the partial file. Shows its progress on
  // the status board. Returns the source's path. Called by create_handoff under the handoff
  // lock.
  std::filesystem::path download_source(const HandoffManifest& record);

  // Return upload (upload.cpp). Sends the export file as the body of a POST to the handoff's
  // return endpoint with its token; gives back the platform's JSON reply, or nothing when the
  // record has no token, no URL can be made, or the reply is null. With `expected_sha256`
  // given, the upload fails when the bytes sent are not the content of that digest: with
  // `settled_stamp`, the stamp the file had when that digest was read while it had settled,
  // the file must still have that stamp after the upload (a settled file gets another stamp
  // with any change); without it the bytes are hashed as they are sent. Throws TransferFailure (the
  // upload limit, network, TLS, time-out, a status outside 200 to 299, an unusable URL, a file that
  // ended early or changed while it was sent, a reply over 1 MiB), DecodeFailure (a reply that is
  // not UTF-8 JSON), or std::system_error for the file. Runs on the watcher thread; takes no lock.
  std::optional<Json> upload_returned_file(const HandoffManifest& manifest,
                                           const std::filesystem::path& path,
                                           const std::string& expected_sha256 = {},
                                           const std::optional<FileStamp>& settled_stamp = {});

  // Return record (manifest_store.cpp). Records in the handoff's manifest file at the layout's
  // manifest path of `record` that the platform accepted the export `file_name` with `digest`:
  // under the manifest lock the file is read afresh and only its status and returned fields
  // change, so a handoff posted again meanwhile keeps its new record. When no file is there,
  // or it does not parse or fit, `record` (as the watcher read it) is written with the return
  // instead. Throws std::system_error when the file cannot be read or written. Watcher thread.
  void record_return(const HandoffManifest& record, const std::string& file_name,
                     const std::string& digest);

  // The record's source URL, a "/" path completed with platform_base_url. Any thread.
  std::string source_url(const HandoffManifest& record) const;

 private:
  const BridgeConfig config_;
  const WorkspaceLayout layout_;
  // Serialises handoff creations, downloads included (held for as long as a download lasts).
  std::mutex handoff_lock_;
  // Serialises manifest writes and the read-modify-write of a return; held only for those.
  std::mutex manifest_lock_;
  ExportMatcher matcher_;
  StatusBoard status_board_;
  // Declared last: destroyed first, its thread stopped before the parts it uses go.
  ExportWatcher watcher_;
};

}  // namespace tsly
