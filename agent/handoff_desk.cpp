// Taking a handoff: checking a source name, laying out the handoff's folders, downloading its
// source and writing its manifest.

#include "agent/handoff_desk.hpp"

#include <chrono>
#include <system_error>

#include "agent/config.hpp"
#include "agent/http_client.hpp"
#include "agent/manifest_store.hpp"
#include "agent/resumable_download.hpp"
#include "agent/settling.hpp"
#include "agent/status_board.hpp"
#include "agent/url.hpp"
#include "common/background.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds DOWNLOAD_WAIT_LIMIT{120};

// Creates `folder` (with its missing parents when `parents`); an existing folder is fine, a
// file in the way of it is a conflict.
void make_folder(const fs::path& folder, bool parents) {
  try {
    if (parents) {
      fs::create_directories(folder);
    } else if (!fs::create_directory(folder) && !fs::is_directory(folder)) {
      throw fs::filesystem_error("cannot create folder", folder,
                                 std::make_error_code(std::errc::file_exists));
    }
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::file_exists || e.code() == std::errc::not_a_directory) {
      throw AlreadyExists("A file is in the way of the folder " + path_text(folder));
    }
    throw;
  }
}

}  // namespace

HandoffDesk::HandoffDesk(const BridgeConfig& config, const WorkspaceLayout& layout,
                         ManifestStore& manifests, StatusBoard& board)
    : config_(config), layout_(layout), manifests_(manifests), board_(board) {}

std::string HandoffDesk::source_url(const HandoffManifest& record) const {
  if (!record.source_media_url.starts_with("/")) return record.source_media_url;
  return join_base_url(config_.platform_base_url, record.source_media_url);
}

Json HandoffDesk::check_source_name(const Json& payload) const {
  const std::optional<fs::path> target = layout_.canvas_source_path(
      payload_text(payload, "canvasKey"), payload_text(payload, "sourceFileName"));
  Json answer = Json::object();
  answer["available"] = true;
  if (!target) {
    answer["sourcePath"] = "";
    return answer;
  }
  answer["available"] = !exists_at(*target);
  answer["sourcePath"] = path_text(*target);
  answer["sourceFileName"] = path_text(target->filename());
  return answer;
}

CreatedHandoff HandoffDesk::create_handoff(const Json& payload) {
  HandoffManifest record = HandoffManifest::from_payload(payload);
  std::lock_guard lock(handoff_lock_);

  const std::string& url = record.source_media_url;
  const bool download = url.starts_with("http://") || url.starts_with("https://") ||
                        (!config_.platform_base_url.empty() && url.starts_with("/"));
  const RecordPlaces places = layout_.places(record, url_path_name(url));
  if (auto key = layout_.containment_breach(record, places)) {
    throw InvalidInput("The handoff's folders would lie outside the workspace: check \"" + *key +
                       "\"");
  }
  if (!record.canvas_key.empty() && exists_at(places.source)) throw source_conflict(places.source);

  make_folder(places.handoff_dir, true);
  make_folder(places.source.parent_path(), false);
  if (!record.canvas_key.empty()) make_folder(places.handoff_dir / MANIFESTS_FOLDER, false);
  // A handoff id with separators puts its manifest in a folder below "manifests" (inside the
  // handoff folder, as the containment test made sure).
  make_folder(places.manifest.parent_path(), true);
  make_folder(places.export_dir, false);

  std::optional<fs::path> source;
  if (download) {
    download_source(record, places.source);
    source = places.source;
  } else if (auto canvas_source =
                 layout_.canvas_source_path(record.canvas_key, record.source_file_name)) {
    std::error_code ec;
    if (fs::is_regular_file(*canvas_source, ec)) source = std::move(canvas_source);
  }
  manifests_.write_created(record, places.manifest);
  return {std::move(record), places, std::move(source)};
}

void HandoffDesk::download_source(const HandoffManifest& record, const fs::path& target) {
  ResumableDownload download(source_url(record), target);
  const StatusBoard::TransferHandle progress =
      board_.begin_download(record.handoff_id, path_text(target), wall_clock_seconds());
  try {
    // At background priority, and the system kept awake, for the length of the download; the
    // connection thread answers at normal priority again afterwards.
    const TransferAwake awake;
    run_at_background_priority([&] {
      download.fetch(config_.access_token, config_.platform_base_url, DOWNLOAD_WAIT_LIMIT,
                     progress);
    });
  } catch (const InvalidInput&) {
    throw;  // its message quotes the URL
  } catch (const std::exception& e) {
    // The client's messages name the server, never the URL's path or query.
    log_event(LogLevel::warning, "download_failed",
              {{"handoff", record.handoff_id}, {"error", e.what()}});
    throw;
  }
}

}  // namespace tsly
