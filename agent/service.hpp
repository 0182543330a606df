#pragma once
// BridgeService: the one object of the running service. It owns the configuration, the
// workspace folder paths, the handoff lock, the export callback and the watcher. Its operations
// are defined in the files of the concept they belong to (status.cpp, layout.cpp, ...).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.hpp"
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

  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  // Status answers; they read only fixed state and may be called from any thread.
  Json health() const;
  Json public_config() const;

  // Workspace layout (layout.cpp). Texts and paths only: nothing here reads or touches the
  // disk, and any thread may call them. Paths use the platform's separator.

  // The handoff id followed by "__": the start of every export file name of the handoff.
  std::string export_filename_prefix(const HandoffManifest& record) const;
  // The page's suggested export file name, else the handoff id followed by "__export.mp4".
  std::string export_filename(const HandoffManifest& record) const;
  // A single safe file name from the source name's last component, else the URL name, else
  // "source.mp4"; reserved characters become "_", spaces and dots leave the ends, and a name
  // without extension takes the URL name's (or ".mp4"). Never empty, ".", or "..".
  static std::string _safe_source_name(std::string_view source_name,
                                       std::string_view url_name = {});
  // The canvas key reduced to ASCII letters, digits, ".", "_" and "-" (other runs become "_"),
  // without dots at the ends, at most 180 characters; possibly empty, never "." or "..".
  static std::string _safe_canvas_key(std::string_view canvas_key);
  // A folder name: trimmed, reserved characters as "_", white space runs as one space, no
  // spaces or dots at the ends; the fallback (uncleaned) when nothing is left; at most 120
  // characters.
  static std::string _safe_directory_name(std::string_view value, std::string_view fallback);
  // handoffs_dir / project / episode / scene / task when the record has a project name and a
  // task number; nothing otherwise.
  std::optional<std::filesystem::path> _readable_handoff_dir(const HandoffManifest& record) const;
  // The readable folder, else handoffs_dir / cleaned canvas key, else handoffs_dir / handoff id.
  std::filesystem::path _handoff_dir(const HandoffManifest& record) const;
  // manifests/<handoff id>.json in the handoff folder when the record has a canvas key, else
  // manifest.json there.
  std::filesystem::path _manifest_path(const HandoffManifest& record) const;
  // The readable folder's "exports" folder, else the service's exports_dir.
  std::filesystem::path _export_dir(const HandoffManifest& record) const;
  // handoff folder / "source" / the cleaned source name.
  std::filesystem::path _source_path(const HandoffManifest& record,
                                     std::string_view url_name = {}) const;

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
  // Builds the record, then under _handoff_lock lays out its folders, downloads the source when
  // its URL can be fetched and writes the manifest last. Throws InvalidInput (payload, unsafe
  // layout, unusable URL), AlreadyExists (source-name conflict, a file in a folder's place), or
  // other errors for network and file-system failures.
  HandoffManifest create_handoff(const Json& payload);
  // Fetches the record's source into its "source" folder, creating the file only after a
  // success status; returns its path. Called by create_handoff under the lock.
  std::filesystem::path download_source(const HandoffManifest& record);
  // The record's source URL, a "/" path completed with platform_base_url.
  std::string _source_url(const HandoffManifest& record) const;

  // Reads a manifest file into a record (manifest.cpp): values as stored, the token
  // unprotected. Throws std::runtime_error (std::system_error when the file cannot be read)
  // when the file cannot be read, is not JSON, or does not fit the record. Any thread.
  static HandoffManifest _load_manifest(const std::filesystem::path& path);

  const BridgeConfig config;
  const ExportCallback callback;
  const std::filesystem::path root;
  const std::filesystem::path handoffs_dir;
  const std::filesystem::path exports_dir;
  const std::filesystem::path logs_dir;

 private:
  std::mutex _handoff_lock;
};

}  // namespace tsly
