// ResumableDownload: the partial file, its validator and the resume point of a download.

#include "agent/resumable_download.hpp"

#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>

#include "agent/http_client.hpp"
#include "agent/url.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/os.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

fs::path partial_path(const fs::path& target) {
  return target.parent_path().parent_path() /
         path_from_text("." + path_text(target.filename()) + ".part");
}

// Its name is no video name and it lies outside the target's folder, like the partial.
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

AlreadyExists source_conflict(const fs::path& target) {
  return AlreadyExists("Source file name already in use: " + path_text(target.filename()));
}

ResumableDownload::ResumableDownload(std::string url, fs::path target)
    : url_(std::move(url)),
      target_(std::move(target)),
      partial_(partial_path(target_)),
      validator_(validator_path(partial_)),
      resume_(resume_point(partial_, validator_, url_)) {}

std::optional<ResumableDownload::ResumePoint> ResumableDownload::resume_point(
    const fs::path& partial, const fs::path& validator, const std::string& url) {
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

void ResumableDownload::fetch(const std::string& bearer_token, const std::string& token_origin,
                              std::chrono::milliseconds wait_limit,
                              const StatusBoard::TransferHandle& progress) {
  const fs::path& partial = partial_;
  const fs::path& validator = validator_;
  const fs::path& target = target_;
  // Messages name the file by its URL, whose path and query they leave out.
  std::string url_name = url_path_name(url_);
  if (url_name.empty()) url_name = "source.mp4";
  // A partial file whose answer named a validator stays after a failure, with the validator
  // beside it; any other partial file goes.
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
  } leftovers{partial, validator, resume_.has_value()};
  if (!resume_) {
    std::error_code ignored;
    fs::remove(validator, ignored);
  }

  // Declared after leftovers, so the file is closed before it is removed.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, &std::fclose);
  std::uint64_t stored = 0;            // bytes in the partial file
  std::optional<std::uint64_t> whole;  // the file's size, when the answer says it
  auto open = [&](const DownloadHead& head) -> BodyWriter {
    if (exists_at(target)) {
      leftovers.keep = false;
      throw source_conflict(target);
    }
    if (resume_ && head.status == 206) {
      const std::optional<ContentRange> range = parse_content_range(head.content_range);
      if (!range || range->first != resume_->offset ||
          (range->total && range->last + 1 != *range->total)) {
        leftovers.keep = false;
        throw std::runtime_error("the resumed download of " + url_name +
                                 " was answered with another range: " + head.content_range);
      }
      whole = range->total;
      if (!whole && head.content_length) whole = resume_->offset + *head.content_length;
      file.reset(open_file_for_appending(partial));
      stored = resume_->offset;
    } else {
      // A whole answer: the file starts over, also when the platform's video changed.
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
        write_json_file(validator, Json{{"url", url_}, {"if_range", if_range}});
        leftovers.keep = true;
      }
    }
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    progress.set_total(whole);
    progress.set_done(stored);
    return [&](const char* data, std::size_t size) {
      if (std::fwrite(data, 1, size, file.get()) != size) {
        // A full disk: keeping the part would hold the space every other download needs.
        leftovers.keep = false;
        throw system_failure("cannot write " + path_text(partial), errno);
      }
      stored += size;
      progress.add(size);
    };
  };
  std::vector<std::pair<std::string, std::string>> headers;
  if (resume_) {
    headers = {{"Range", "bytes=" + std::to_string(resume_->offset) + "-"},
               {"If-Range", resume_->if_range}};
  }
  try {
    http_download(url_, bearer_token, token_origin, wait_limit, open, headers);
  } catch (const HttpStatusFailure& e) {
    // The partial file holds what the platform no longer has a rest for: start over next time.
    if (e.status == 416) leftovers.keep = false;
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
}

}  // namespace tsly
