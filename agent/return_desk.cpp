// The return road: one POST of an export file to the handoff's return endpoint, and the
// recording of the return.

#include "agent/return_desk.hpp"

#include <algorithm>

#include "agent/config.hpp"
#include "agent/http_client.hpp"
#include "agent/manifest.hpp"
#include "agent/manifest_store.hpp"
#include "agent/return_retry.hpp"
#include "agent/settling.hpp"
#include "agent/status_board.hpp"
#include "agent/transfer_limits.hpp"
#include "agent/url.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr int UPLOAD_TIMEOUT_SECONDS = 600;
constexpr const char* UPLOAD_LIMIT_MESSAGE = "Returned media exceeds the configured upload limit.";

// A return URL in the manifest is used unchanged; otherwise the address is built from the two ids,
// each passed through path_segment before it joins the path. The caller has already left when both
// the manifest's URL and the base URL are empty.
std::string return_url(const HandoffManifest& manifest, const std::string& base_url) {
  if (!manifest.return_url.empty()) return manifest.return_url;
  return join_base_url(base_url, "/api/projects/" + path_segment(manifest.project_id) +
                                     "/jianying-handoffs/" + path_segment(manifest.handoff_id) +
                                     "/return");
}

// A header value with a line break or another control character would forge further headers.
void check_header_value(const std::string& name, const std::string& value) {
  // Read as unsigned char, because with a signed char the bytes of UTF-8 text from 0x80 up would
  // be negative and count as below 0x20. Tab (0x09) is refused like a line break. The message
  // names the header but not its value, which may be a token.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      throw TransferFailure("the value of header " + name + " holds a control character");
    }
  }
}

}  // namespace

ReturnDesk::ReturnDesk(const BridgeConfig& config, ManifestStore& manifests, StatusBoard& board,
                       std::optional<ExportCallback> sender)
    : config_(config), manifests_(manifests), board_(board), sender_(std::move(sender)) {}

// Three cases: without a sender the export goes to the platform; a sender that holds an empty
// function gives back a JSON null inside the optional, which counts as taken, unlike nullopt; any
// other sender decides by its own reply.
std::optional<Json> ReturnDesk::send_export(const HandoffManifest& record, const fs::path& path,
                                            const std::string& sha256,
                                            const std::optional<FileStamp>& settled_stamp) {
  if (!sender_) return upload_returned_file(record, path, sha256, settled_stamp);
  if (!*sender_) return Json();
  return (*sender_)(record, path, sha256, settled_stamp);
}

void ReturnDesk::record_return(const HandoffManifest& record, const fs::path& manifest,
                               const std::string& file_name, const std::string& digest) {
  manifests_.record_return(record, manifest, file_name, digest);
}

std::optional<Json> ReturnDesk::upload_returned_file(
    const HandoffManifest& manifest, const fs::path& path, const std::string& expected_sha256,
    const std::optional<FileStamp>& settled_stamp) {
  // Asked before the file is touched, so a record without a token gets this failure even when its
  // export is missing or too large.
  if (manifest.handoff_token.empty()) {
    throw NoHandoffToken("handoff " + manifest.handoff_id + " has no handoff token");
  }
  const std::uintmax_t size = fs::file_size(path);
  // The negative limit has to be tested before the cast: -1 as std::uintmax_t would be the largest
  // value and let every file pass. A file of exactly the limit still goes out.
  if (config_.max_upload_bytes < 0 ||
      size > static_cast<std::uintmax_t>(config_.max_upload_bytes)) {
    throw UploadLimitExceeded(UPLOAD_LIMIT_MESSAGE,
                              config_.max_upload_bytes < 0
                                  ? "uploads are switched off (max_upload_bytes is negative)"
                                  : "larger than the upload limit of " +
                                        std::to_string(config_.max_upload_bytes) + " bytes");
  }
  // Nothing, not an exception: without a URL the export counts as not taken.
  if (manifest.return_url.empty() && config_.platform_base_url.empty()) return std::nullopt;

  const std::string url = return_url(manifest, config_.platform_base_url);
  // The access token goes out as bearer only when the URL has the platform's own origin. A
  // manifest's return URL on another origin gets the handoff token there instead; the handoff
  // token's own header is sent in both cases.
  const bool platform_origin =
      !config_.access_token.empty() && same_origin(url, config_.platform_base_url);
  const std::string& bearer = platform_origin ? config_.access_token : manifest.handoff_token;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + bearer},
      {"X-Jianying-Handoff-Token", manifest.handoff_token},
      {"Content-Type", "video/*"},
      {"Content-Length", std::to_string(size)},
      {"X-Jianying-Filename", percent_encode(path_text(path.filename()), '/')},
  };
  // Done before begin_upload, so a refused header leaves no transfer on the status board.
  for (const auto& [name, value] : headers) check_header_value(name, value);

  // A file rewritten during its upload must not be taken for the content that was checked: a
  // settled file is checked by its stamp after the upload, any other by hashing the bytes as
  // they go out.
  const bool by_stamp = !expected_sha256.empty() && settled_stamp.has_value();
  // Stays empty when the stamp decides, which spares hashing, and when no digest is expected; in
  // that last case neither check below runs.
  std::optional<Sha256> sent_digest;
  if (!expected_sha256.empty() && !by_stamp) sent_digest.emplace();
  const StatusBoard::TransferHandle progress =
      board_.begin_upload(manifest.handoff_id, path_text(path), wall_clock_seconds());
  progress.set_total(size);
  // Holds references to locals of this call, so it must not be kept after http_post_file returns.
  BodyWriter sent = [&sent_digest, &progress](const char* data, std::size_t n) {
    if (sent_digest) sent_digest->update(data, n);
    progress.add(n);
  };
  HttpReply reply;
  // The order of the handlers matters: std::system_error is itself a std::runtime_error, so the
  // last handler would turn a failure of the file into a TransferFailure if it came first.
  try {
    check_request_url(url);
    reply = http_post_file(url, headers, path, size, UPLOAD_TIMEOUT_SECONDS, sent);
  } catch (const std::system_error&) {
    throw;  // the export file itself
  } catch (const ReturnsPaused&) {
    throw;  // stopped by a pause: not a failure
  } catch (const InvalidInput&) {
    throw TransferFailure("the return URL cannot be requested", "the return URL is unusable");
  } catch (const ExchangeFailure& e) {
    throw TransferFailure(e.what(), e.brief);
  } catch (const std::runtime_error& e) {
    throw TransferFailure(e.what());
  }
  // Looked at before the status: even a 200 does not count when the file changed, so the caller
  // gets no reply to record for content it never checked.
  if ((sent_digest && sent_digest->hex_digest() != expected_sha256) ||
      (by_stamp && file_stamp(path) != *settled_stamp)) {
    throw TransferFailure(path_text(path) + " changed while it was uploaded");
  }
  // The status and the reply's retry_after travel with the exception, beside the short text; a
  // 503, for example, gives a brief starting "HTTP 503".
  if (reply.status < 200 || reply.status > 299) {
    std::string brief = "HTTP " + std::to_string(reply.status);
    if (refuses_upload(reply.status)) brief += " (the platform refused the upload)";
    throw TransferFailure(
        "the return upload was answered with HTTP " + std::to_string(reply.status),
        std::move(brief), reply.status, reply.retry_after);
  }
  Json value;
  try {
    value = parse_json_text(reply.body, "the platform's reply");
  } catch (const std::runtime_error& e) {
    throw DecodeFailure(e.what());
  }
  // A reply of null reads as not taken, although the status was a success.
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace tsly
