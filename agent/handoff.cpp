// Taking a handoff: checking a source name, laying out the handoff's folders, downloading its
// source and writing its manifest.

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "agent/http_client.hpp"
#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/os.hpp"
#include "common/winpath.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds DOWNLOAD_WAIT_LIMIT{120};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

AlreadyExists source_conflict(const fs::path& target) {
  return AlreadyExists("Source file name already in use: " + path_text(target.filename()));
}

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

// Where the body of a download to `target` is gathered until it is complete: a hidden name
// with the extension ".part" in the handoff folder, the source folder's parent, on the same
// volume. Outside the source folder nothing lists it as a source, and its extension is no
// video extension, so the export watcher passes over it too.
fs::path partial_path(const fs::path& target) {
  return target.parent_path().parent_path() /
         path_from_text("." + path_text(target.filename()) + ".part");
}

}  // namespace

std::string url_path_name(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos || rest[path_start] != '/'
               ? std::string_view()
               : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string name = winpath::last_component(rest);
  return name.substr(0, name.find(';'));
}

std::string BridgeService::source_url(const HandoffManifest& record) const {
  if (!starts_with(record.source_media_url, "/")) return record.source_media_url;
  std::string base = config_.platform_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + record.source_media_url;
}

Json BridgeService::check_source_name(const Json& payload) const {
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

HandoffManifest BridgeService::create_handoff(const Json& payload) {
  HandoffManifest record = HandoffManifest::from_payload(payload);
  std::lock_guard lock(handoff_lock_);

  std::string url_name = url_path_name(record.source_media_url);
  fs::path target = layout_.source_path(record, url_name);
  const std::string& url = record.source_media_url;
  bool download = starts_with(url, "http://") || starts_with(url, "https://") ||
                  (!config_.platform_base_url.empty() && starts_with(url, "/"));
  if (auto key = layout_.containment_breach(record, url_name)) {
    throw InvalidInput("The handoff's folders would lie outside the workspace: check \"" + *key +
                       "\"");
  }
  if (!record.canvas_key.empty() && exists_at(target)) throw source_conflict(target);

  fs::path folder = layout_.handoff_dir(record);
  make_folder(folder, true);
  make_folder(folder / "source", false);
  if (!record.canvas_key.empty()) make_folder(folder / "manifests", false);
  // A handoff id with separators puts its manifest in a folder below "manifests" (inside the
  // handoff folder, as the containment test made sure).
  const fs::path manifest = layout_.manifest_path(record);
  make_folder(manifest.parent_path(), true);
  make_folder(layout_.export_dir(record), false);

  if (download) download_source(record);
  std::lock_guard manifest_lock(manifest_lock_);
  record.write_file(manifest);
  return record;
}

fs::path BridgeService::download_source(const HandoffManifest& record) {
  std::string url = source_url(record);
  std::string url_name = url_path_name(url);
  if (url_name.empty()) url_name = "source.mp4";
  fs::path target = layout_.source_path(record, url_name);
  if (!record.canvas_key.empty() && exists_at(target)) throw source_conflict(target);
  make_folder(target.parent_path(), true);

  // The body goes to the partial file, which takes the source name only once it is complete:
  // a download cut short never leaves a truncated source behind. A failed download removes
  // its partial file; one left by a stopped service is replaced by the next attempt.
  const fs::path partial = partial_path(target);
  struct RemovePartial {
    const fs::path& path;
    bool keep = false;
    ~RemovePartial() {
      std::error_code ignored;
      if (!keep) fs::remove(path, ignored);
    }
  } remove_partial{partial};
  // Declared after remove_partial, so the file is closed before it is removed.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, &std::fclose);
  auto open = [&]() -> BodyWriter {
    if (exists_at(target)) throw source_conflict(target);
    fs::remove(partial);
    try {
      file.reset(create_file_exclusive(partial));
    } catch (const AlreadyExists& e) {
      throw std::runtime_error(e.what());  // another writer in the workspace, no name conflict
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return [&](const char* data, std::size_t size) {
      if (std::fwrite(data, 1, size, file.get()) != size) {
        throw system_failure("cannot write " + path_text(partial), errno);
      }
    };
  };
  http_download(url, config_.access_token, config_.platform_base_url, DOWNLOAD_WAIT_LIMIT, open);
  if (file && std::fclose(file.release()) != 0) {
    throw system_failure("cannot write " + path_text(partial), errno);
  }
  try {
    move_file_no_replace(partial, target);
  } catch (const AlreadyExists&) {
    throw source_conflict(target);
  }
  remove_partial.keep = true;
  return target;
}

}  // namespace tsly
