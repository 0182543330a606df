// Taking a handoff: checking a source name, laying out the handoff's folders, downloading its
// source and writing its manifest.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "agent/http_client.hpp"
#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/winpath.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds DOWNLOAD_WAIT_LIMIT{120};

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

// The validator kept beside a partial file: the URL it was downloaded from and the value for
// If-Range. Its name is no video name and it lies outside the source folder, like the partial.
fs::path validator_path(const fs::path& partial) {
  return partial.parent_path() / path_from_text(path_text(partial.filename()) + ".validator");
}

// What If-Range can carry from a first answer: its strong entity tag, else its Last-Modified
// date; empty when it has neither or either would not fit in a header line.
std::string if_range_value(const DownloadHead& head) {
  std::string value =
      !head.etag.empty() && !head.etag.starts_with("W/") ? head.etag : head.last_modified;
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7F) return {};
  }
  return value;
}

// Where a download of `url` can go on: the partial file's size and the validator it was begun
// under; nothing when either is missing, empty, not a plain file, unreadable, or of another URL.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::string if_range;
};
std::optional<ResumePoint> resume_point(const fs::path& partial, const fs::path& validator,
                                        const std::string& url) {
  std::error_code ec;
  if (fs::symlink_status(partial, ec).type() != fs::file_type::regular ||
      fs::symlink_status(validator, ec).type() != fs::file_type::regular) {
    return std::nullopt;
  }
  try {
    const Json stored = parse_json_text(read_file(validator), path_text(validator));
    if (!stored.is_object() || !stored.contains("url") || stored["url"] != url ||
        !stored.contains("if_range") || !stored["if_range"].is_string()) {
      return std::nullopt;
    }
    ResumePoint point{fs::file_size(partial), stored["if_range"].get<std::string>()};
    if (point.offset == 0 || point.if_range.empty()) return std::nullopt;
    return point;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "bytes <first>-<last>/<total>", total "*" when unknown.
struct ContentRange {
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view text) {
  // One run of decimal digits at the start of `text`, taken off it.
  auto number = [&text]() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
  };
  auto take = [&text](std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
  };
  ContentRange range;
  std::optional<std::uint64_t> first, last;
  if (!take("bytes ") || !(first = number()) || !take("-") || !(last = number()) || !take("/") ||
      *last < *first) {
    return std::nullopt;
  }
  range.first = *first;
  range.last = *last;
  if (take("*")) return text.empty() ? std::optional(range) : std::nullopt;
  range.total = number();
  if (!range.total || !text.empty()) return std::nullopt;
  return range;
}

}  // namespace

std::string BridgeService::source_url(const HandoffManifest& record) const {
  if (!record.source_media_url.starts_with("/")) return record.source_media_url;
  return join_base_url(config_.platform_base_url, record.source_media_url);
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

CreatedHandoff BridgeService::create_handoff(const Json& payload) {
  HandoffManifest record = HandoffManifest::from_payload(payload);
  std::lock_guard lock(handoff_lock_);

  std::string url_name = url_path_name(record.source_media_url);
  fs::path target = layout_.source_path(record, url_name);
  const std::string& url = record.source_media_url;
  bool download = url.starts_with("http://") || url.starts_with("https://") ||
                  (!config_.platform_base_url.empty() && url.starts_with("/"));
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

  std::optional<fs::path> source;
  if (download) {
    source = download_source(record);
  } else if (auto canvas_source =
                 layout_.canvas_source_path(record.canvas_key, record.source_file_name)) {
    std::error_code ec;
    if (fs::is_regular_file(*canvas_source, ec)) source = std::move(canvas_source);
  }
  std::lock_guard manifest_lock(manifest_lock_);
  record.write_file(manifest);
  return {std::move(record), std::move(source)};
}

fs::path BridgeService::download_source(const HandoffManifest& record) {
  std::string url = source_url(record);
  std::string url_name = url_path_name(url);
  if (url_name.empty()) url_name = "source.mp4";
  fs::path target = layout_.source_path(record, url_name);
  if (!record.canvas_key.empty() && exists_at(target)) throw source_conflict(target);
  make_folder(target.parent_path(), true);

  // The body goes to the partial file, which takes the source name only once it is complete:
  // a download cut short never leaves a truncated source behind. A partial file whose answer
  // named a validator stays after a failure, with the validator beside it, and the next
  // download of the same URL asks for the rest only; any other partial file goes.
  const fs::path partial = partial_path(target);
  const fs::path validator = validator_path(partial);
  const std::optional<ResumePoint> resume = resume_point(partial, validator, url);
  struct Leftovers {
    const fs::path& partial;
    const fs::path& validator;
    bool keep = false;  // the partial file and its validator belong together
    ~Leftovers() {
      std::error_code ignored;
      if (!keep) {
        fs::remove(validator, ignored);
        fs::remove(partial, ignored);
      }
    }
  } leftovers{partial, validator, resume.has_value()};
  if (!resume) {
    std::error_code ignored;
    fs::remove(validator, ignored);
  }
  const StatusBoard::TransferHandle progress =
      status_board_.begin_download(record.handoff_id, path_text(target), wall_clock_seconds());

  // Declared after leftovers, so the file is closed before it is removed.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, &std::fclose);
  std::uint64_t stored = 0;            // bytes in the partial file
  std::optional<std::uint64_t> whole;  // the source's size, when the answer says it
  auto open = [&](const DownloadHead& head) -> BodyWriter {
    if (exists_at(target)) {
      leftovers.keep = false;
      throw source_conflict(target);
    }
    if (resume && head.status == 206) {
      const std::optional<ContentRange> range = parse_content_range(head.content_range);
      if (!range || range->first != resume->offset ||
          (range->total && range->last + 1 != *range->total)) {
        leftovers.keep = false;
        throw std::runtime_error("the resumed download of " + url_name +
                                 " was answered with another range: " + head.content_range);
      }
      whole = range->total;
      if (!whole && head.content_length) whole = resume->offset + *head.content_length;
      file.reset(open_file_for_appending(partial));
      stored = resume->offset;
    } else {
      // A whole answer: the source starts over, also when the platform's video changed.
      leftovers.keep = false;
      if (head.status == 206) {
        throw std::runtime_error("the download of " + url_name + " was answered with a part");
      }
      std::error_code ignored;
      fs::remove(validator, ignored);
      fs::remove(partial);
      try {
        file.reset(create_file_exclusive(partial));
      } catch (const AlreadyExists& e) {
        throw std::runtime_error(e.what());  // another writer in the workspace, no name conflict
      }
      whole = head.content_length;
      if (std::string if_range = if_range_value(head); !if_range.empty()) {
        write_json_file(validator, Json{{"url", url}, {"if_range", if_range}});
        leftovers.keep = true;
      }
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    progress.set_total(whole);
    progress.set_done(stored);
    return [&](const char* data, std::size_t size) {
      if (std::fwrite(data, 1, size, file.get()) != size) {
        // A full disk: keeping the part would hold the space every other handoff needs.
        leftovers.keep = false;
        throw system_failure("cannot write " + path_text(partial), errno);
      }
      stored += size;
      progress.add(size);
    };
  };
  std::vector<std::pair<std::string, std::string>> headers;
  if (resume) {
    headers = {{"Range", "bytes=" + std::to_string(resume->offset) + "-"},
               {"If-Range", resume->if_range}};
  }
  try {
    http_download(url, config_.access_token, config_.platform_base_url, DOWNLOAD_WAIT_LIMIT, open,
                  headers);
  } catch (const HttpStatusFailure& e) {
    // The partial file holds what the platform no longer has a rest for: start over next time.
    if (e.status == 416) leftovers.keep = false;
    log_event(LogLevel::warning, "download_failed",
              {{"handoff", record.handoff_id}, {"error", e.what()}});
    throw;
  } catch (const InvalidInput&) {
    throw;  // its message quotes the URL
  } catch (const std::exception& e) {
    // The client's messages name the server, never the URL's path or query.
    log_event(LogLevel::warning, "download_failed",
              {{"handoff", record.handoff_id}, {"error", e.what()}});
    throw;
  }
  if (file && std::fclose(file.release()) != 0) {
    leftovers.keep = false;
    throw system_failure("cannot write " + path_text(partial), errno);
  }
  if (whole && stored != *whole) {
    throw std::runtime_error("the download of " + url_name + " ended after " +
                             std::to_string(stored) + " of " + std::to_string(*whole) + " bytes");
  }
  try {
    move_file_no_replace(partial, target);
  } catch (const AlreadyExists&) {
    leftovers.keep = false;
    throw source_conflict(target);
  }
  leftovers.keep = false;
  return target;
}

}  // namespace tsly
