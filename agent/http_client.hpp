#pragma once
// The service's HTTP(S) client: source downloads and return uploads to the platform. Every
// exchange uses a connection of its own; TLS is verified against the system's roots, or the
// bundle named by SSL_CERT_FILE. The URL rules it follows are those of agent/url.hpp, on every
// platform. No library type appears here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/url.hpp"

namespace tsly {

// Receives a success answer's body in blocks, in order.
using BodyWriter = std::function<void(const char* data, std::size_t size)>;
// The head of a download's final success answer: what resuming a download needs.
struct DownloadHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  std::string etag;           // as sent, quotes included; empty when absent
  std::string last_modified;  // as sent; empty when absent
  std::string content_range;  // as sent; empty when absent
};

// A Content-Length value: nothing unless it is plain decimal digits that fit.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// Called once the final answer has a success status, before any body byte is read.
using OpenBody = std::function<BodyWriter(const DownloadHead&)>;

// A download answered with a status outside 200 to 299 (after redirects).
struct HttpStatusFailure : std::runtime_error {
  HttpStatusFailure(int status, const std::string& message)
      : std::runtime_error(message), status(status) {}
  int status;
};

// GETs `url`, following redirects (at most 10) one hop at a time, each on a new connection, a
// Location resolved by Url::resolve. Each hop carries `headers` (such as Range and If-Range) and
// "Authorization: Bearer <bearer_token>" only when the token is not empty and the hop's URL has
// the origin of `token_origin` (Url::same_origin); no hop sends a URL's userinfo. On a
// final 2xx status `open` is called with the answer's head and the body streamed to its writer
// in blocks of up to 1 MiB. `wait_limit` bounds connecting and each wait for data (the answer's
// head, then every next byte), not the whole exchange nor its average speed: a slow transfer
// goes on as long as no wait lasts longer. Throws InvalidInput for an unusable URL,
// HttpStatusFailure for a final status outside 200 to 299 and std::runtime_error for network,
// TLS and time-out failures (no `open` call for the first two).
void http_download(const std::string& url, const std::string& bearer_token,
                   const std::string& token_origin, std::chrono::milliseconds wait_limit,
                   const OpenBody& open,
                   const std::vector<std::pair<std::string, std::string>>& headers = {});

struct HttpReply {
  int status = 0;
  std::string body;
  std::string retry_after;  // the Retry-After header as sent; empty when absent
};

// A network, TLS or time-out failure of an exchange. `brief` says what went wrong in a few
// English words without host or URL ("connection refused", "TLS: certificate not trusted",
// "timed out after 600 s"); the message also names the server.
struct ExchangeFailure : std::runtime_error {
  ExchangeFailure(std::string brief, const std::string& message)
      : std::runtime_error(message), brief(std::move(brief)) {}
  std::string brief;
};

// The largest reply body http_post_file reads.
constexpr std::size_t MAX_REPLY_BYTES = 1048576;

// POSTs the first `size` bytes of the file, streamed from disk, with exactly `headers` in that
// order (the client adds only Host and its User-Agent, before them); `sent`, when given, sees
// each block as it goes out. A file that ends before `size` bytes aborts the exchange at once.
// Redirects are not followed. Returns the status, whole reply body and Retry-After; throws
// std::system_error when the file cannot be opened, ExchangeFailure for network, TLS and
// time-out failures, std::runtime_error for a URL that does not parse (Url::parse), read
// failures, a file that ended early and a reply body over MAX_REPLY_BYTES.
HttpReply http_post_file(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::filesystem::path& file, std::uint64_t size, int timeout_seconds,
                         const BodyWriter& sent = {});

}  // namespace tsly
