#pragma once
// The service's HTTP(S) client: source downloads and return uploads to the platform. Every
// exchange uses a connection of its own; TLS is verified against the system's roots, or the
// bundle named by SSL_CERT_FILE. The URL rules it follows are those of agent/url.hpp, on every
// platform. No library type appears here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "agent/http_client_types.hpp"
#include "agent/url.hpp"

namespace tsly {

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
                   const OpenBody& open, const HeaderList& headers = {});

// POSTs the first `size` bytes of the file, streamed from disk, with exactly `headers` in that
// order (the client adds only Host and its User-Agent, before them); `sent`, when given, sees
// each block as it goes out. A file that ends before `size` bytes aborts the exchange at once.
// Redirects are not followed. Returns the status, whole reply body and Retry-After; throws
// std::system_error when the file cannot be opened, ExchangeFailure for network, TLS and
// time-out failures, std::runtime_error for a URL that does not parse (Url::parse), read
// failures, a file that ended early and a reply body over MAX_REPLY_BYTES.
HttpReply http_post_file(const std::string& url, const HeaderList& headers,
                         const std::filesystem::path& file, std::uint64_t size, int timeout_seconds,
                         const BodyWriter& sent = {});

}  // namespace tsly
