#pragma once
// ResumableDownload: one download of a URL to a target file that never leaves a truncated file
// under the target's name. The body is gathered in a partial file beside the target's folder and
// moved to the target (never replacing anything there) once complete. When the answer named a
// validator (ETag, else Last-Modified), a failed download keeps its partial file with the
// validator beside it, and the next download of the same URL to the same target asks for the
// rest only. One thread at a time; the caller serialises downloads to one target.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/status_board.hpp"
#include "common/errors.hpp"

namespace tsly {

// The refusal of a source file whose name is taken: "Source file name already in use: <name>".
AlreadyExists source_conflict(const std::filesystem::path& target);

class ResumableDownload {
 public:
  // A download of `url` to `target`; reads the partial file and validator a failed download
  // left, and touches nothing yet.
  ResumableDownload(std::string url, std::filesystem::path target);

  // Where the body is gathered: a hidden name with the extension ".part" in the target folder's
  // parent, on the same volume. Outside the target's folder nothing lists it as a source, and
  // its extension is no video extension, so the export watcher passes over it too.
  const std::filesystem::path& partial() const { return partial_; }
  // The validator kept beside the partial file: the URL and the value for If-Range.
  const std::filesystem::path& validator() const { return validator_; }
  // The offset the next request asks from; 0 when the download starts over.
  std::uint64_t resume_offset() const { return resume_ ? resume_->offset : 0; }

  // Downloads through http_download, with `bearer_token` for the origin `token_origin`, each wait
  // for data at most `wait_limit`, its bytes counted on `progress`. With a resume point it asks
  // for the rest with Range and If-Range: 206 with the expected Content-Range appends, a whole
  // answer starts over, 416 fails and drops the partial file. Throws AlreadyExists when the
  // target's name is taken before the body begins or when the file is to be moved there,
  // HttpStatusFailure for a status outside 200 to 299, std::system_error for a write that
  // failed (a full disk drops the partial file), and std::runtime_error for network failures,
  // a wrong range, or a body shorter than announced. Returns once the target holds the body.
  void fetch(const std::string& bearer_token, const std::string& token_origin,
             std::chrono::milliseconds wait_limit, const StatusBoard::TransferHandle& progress);

 private:
  struct ResumePoint {
    std::uint64_t offset = 0;
    std::string if_range;
  };

  const std::string url_;
  const std::filesystem::path target_;
  const std::filesystem::path partial_;
  const std::filesystem::path validator_;
  const std::optional<ResumePoint> resume_;

  static std::optional<ResumePoint> resume_point(const std::filesystem::path& partial,
                                                 const std::filesystem::path& validator,
                                                 const std::string& url);
};

}  // namespace tsly
