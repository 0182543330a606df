#pragma once
// BridgeService: the one object of the running service. It owns the configuration, the
// workspace folder paths, the handoff lock, the export callback and the watcher. Its operations
// are defined in the files of the concept they belong to (status.cpp, layout.cpp, ...).

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/config.hpp"
#include "agent/layout.hpp"
#include "agent/matching.hpp"
#include "agent/watcher.hpp"
#include "common/json_form.hpp"

namespace tsly {

struct HandoffManifest;

// Called on the watcher thread with a matched, stable export. Gives back the platform's reply,
// or nothing when the export was not taken (it is then tried again later).
using ExportCallback =
    std::function<std::optional<Json>(const HandoffManifest&, const std::filesystem::path&)>;

// The last component of a URL's path (no scheme, host, parameters, query or fragment), not
// percent-decoded; empty when the URL has no path.
std::string url_path_name(std::string_view url);

class BridgeService {
 public:
  // Resolves the workspace folders and creates handoffs, exports and logs with their parents.
  // Throws std::filesystem::filesystem_error when a folder cannot be created. Starts nothing.
  explicit BridgeService(BridgeConfig config, ExportCallback callback = {});

  // Stops the watcher and waits for its scan in progress to end.
  ~BridgeService();

  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  // Status answers; they read only fixed state and may be called from any thread.
  Json health() const;
  Json public_config() const;

  // Where each handoff's folders and files lie; any thread.
  const WorkspaceLayout& layout() const { return layout_; }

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
  // Builds the record, then under _handoff_lock lays out its folders (the manifest's folder
  // included), downloads the source when its URL can be fetched and writes the manifest last,
  // under _manifest_lock. Throws InvalidInput (payload, unsafe
  // layout, unusable URL), AlreadyExists (source-name conflict, a file in a folder's place), or
  // other errors for network and file-system failures.
  HandoffManifest create_handoff(const Json& payload);
  // Fetches the record's source into its "source" folder: the body is gathered in a partial
  // file beside that folder, begun only after a success status, and moved to the source name
  // (never replacing anything there) once complete; a failure removes the partial file and
  // leaves nothing under the source name. Returns the source's path. Called by create_handoff
  // under the lock.
  std::filesystem::path download_source(const HandoffManifest& record);
  // The record's source URL, a "/" path completed with platform_base_url.
  std::string _source_url(const HandoffManifest& record) const;

  // Return upload (upload.cpp). Sends the export file as the body of a POST to the handoff's
  // return endpoint with its token; gives back the platform's JSON reply, or nothing when the
  // record has no token, no URL can be made, or the reply is null. With `expected_sha256`
  // given, the bytes are hashed as they are sent and the upload fails when they are not the
  // content of that digest. Throws TransferFailure (the upload limit, network, TLS, time-out, a
  // status outside 200 to 299, an unusable URL, a file that ended early or changed while it was
  // sent, a reply over 1 MiB), DecodeFailure (a reply that is not UTF-8 JSON), or
  // std::system_error for the file. Runs on the watcher thread; takes no lock.
  std::optional<Json> upload_returned_file(const HandoffManifest& manifest,
                                           const std::filesystem::path& path,
                                           const std::string& expected_sha256 = {});

  // Return records (manifest_store.cpp).

  // Records in the handoff's manifest file at the layout's manifest path of `record` that the
  // platform accepted the export `file_name` with `digest`: the file is read afresh and only its
  // status and returned fields change, so a handoff posted again meanwhile keeps its new record.
  // When no file is there, or it does not parse or fit, `record` (as the watcher read it) is
  // written with the return instead. Throws std::system_error when the file cannot be read or
  // written. Watcher thread.
  void record_return(const HandoffManifest& record, const std::string& file_name,
                     const std::string& digest);

  // Reads a manifest file into a record (manifest.cpp): values as stored, the token
  // unprotected. Throws std::runtime_error (std::system_error when the file cannot be read)
  // when the file cannot be read, is not JSON, or does not fit the record. Any thread.
  static HandoffManifest _load_manifest(const std::filesystem::path& path);

  // Export matching (matching.cpp). The handoff an export file belongs to, as a fresh record
  // read from its manifest file, or nothing. Throws the file-system error of a manifest that
  // cannot be read, DecodeFailure for one that is not UTF-8 JSON, and ManifestMismatch for one
  // that does not fit the record, when that file lies in the place searched. Watcher thread (or
  // a test's thread while no watcher runs); reads files only.
  std::optional<HandoffManifest> _manifest_for_export(const std::filesystem::path& path);

  // Export watcher (watcher.cpp).

  // One scan of the export folders: stable, new exports are handed to the callback and
  // recorded in their manifests. Returns the paths recorded in this scan, in order. A failure
  // while handling one file (its manifests, its hash, the callback, the manifest write) is not
  // thrown: it ends that file's turn only, and the scan goes on with the next file. Each such
  // failure is appended to `failures` when given; otherwise it is handled as the watch loop
  // handles failures (file-system, network, decoding and JSON failures dropped, others
  // reported once). An export whose matching met a manifest that cannot be read or does not
  // fit waits for a later scan; it never goes to another handoff instead. Watcher thread, or a
  // test's thread while no watcher runs.
  std::vector<std::filesystem::path> scan_exports(std::vector<ScanFailure>* failures = nullptr);
  // Starts the watcher thread unless one is alive. Main thread.
  void start_watching();
  // Asks the watcher to end and waits at most 3 seconds. Returns false when it is still inside
  // a scan by then (it then ends on its own after that scan). Main thread.
  bool stop_watching();
  // The watcher thread's body: a scan at once, then one every max(0.5, export_poll_seconds)
  // seconds until stopped. Failures of a scan never end it (see watcher.cpp).
  void _watch_loop();

  const BridgeConfig config;
  const ExportCallback callback;

  // The watcher's clock (wall-clock seconds); tests may replace it before scanning.
  WallClock _clock = wall_clock_seconds;
  // What the watcher last saw of each export file; watcher thread only.
  std::map<std::filesystem::path, ExportObservation> _export_observations;
  // The export being handed to the callback and the digest its stability check computed, set
  // by the scan for the length of the call (watcher thread only). on_export passes the digest
  // to the upload, which fails when the bytes it sent are not that content.
  std::optional<std::pair<std::filesystem::path, std::string>> _export_in_hand;

 private:
  // Reports a failure of the watcher on stderr, once for each distinct message among the last
  // MAX_REPORTED_FAILURES remembered.
  void _report_once(const std::string& message);
  // A failure met while handling one export: reported unless of a kind the watcher drops.
  void _report_scan_failure(const std::exception_ptr& failure);
  // Handles one export file of a scan; true when its return was recorded. Throws what handling
  // it met.
  bool _take_export(const std::filesystem::path& path, std::uint64_t scan, double stable_seconds);

  const WorkspaceLayout layout_;
  StopEvent _stop_event;
  std::thread _watch_thread;
  std::mutex _watch_mutex;
  std::condition_variable _watch_ended;
  bool _watch_running = false;  // guarded by _watch_mutex
  // Serialises handoff creations, downloads included (held for as long as a download lasts).
  std::mutex _handoff_lock;
  // Serialises manifest writes and the read-modify-write of a return; held only for those.
  std::mutex _manifest_lock;
  // Kept between scans, watcher thread only: manifests by signature (matching.cpp), export
  // digests by signature (watcher.cpp), failures already reported.
  ManifestCache _manifest_cache;
  DigestCache _digest_cache;
  std::set<std::string> _reported_failures;
  std::deque<std::string> _reported_order;  // the same messages, oldest first
};

// The export callback that serve installs: upload_returned_file of `service`, whose result it
// gives back unchanged.
std::optional<Json> on_export(BridgeService& service, const HandoffManifest& manifest,
                              const std::filesystem::path& path);

}  // namespace tsly
