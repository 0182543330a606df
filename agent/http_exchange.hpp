#pragma once
// One HTTP exchange: the primitive each back end of the HTTP client performs
// (http_client_curl.cpp, http_client_winhttp.cpp, one of them built). Each exchange has a
// connection of its own, follows no redirect and sends the given headers in their order. The
// rules above it (redirects, where the token goes) are in http_client.cpp. Only the HTTP client
// includes this header.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/http_client_types.hpp"
#include "agent/url.hpp"

namespace tsly {

// How one GET ended.
struct GetOutcome {
  int status = 0;        // the answer's status; 0 when no answer head arrived
  std::string location;  // the answer's Location header; empty when absent
  std::string failure;   // what cut the exchange short (network, TLS, time-out); empty if nothing
};

// GETs `url` once with `headers`. For a status from 200 to 299, `open` is called with the head
// before the body and the body is streamed to the writer it returns, in blocks of up to 1 MiB;
// the body of any other status is not stored. `wait_limit` bounds connecting and each wait for
// data. A failure of the network, TLS or a wait comes back in `failure`; exceptions of `open`
// and the writer pass through; std::runtime_error when the exchange cannot be set up.
GetOutcome get_once(const Url& url, const HeaderList& headers, std::chrono::milliseconds wait_limit,
                    const OpenBody& open);

// POSTs the first `size` bytes of `file` (open for reading, owned by the caller) to `url` with
// `headers` in their order, as http_post_file describes. The back end adds Host and its
// User-Agent, and a Content-Length only when `headers` lacks one.
HttpReply post_once(const Url& url, const HeaderList& headers, std::FILE* file,
                    const std::string& file_text, std::uint64_t size, int timeout_seconds,
                    const BodyWriter& sent);

}  // namespace tsly
