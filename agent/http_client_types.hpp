#pragma once
// What the HTTP client's callers and its back ends exchange: the head and body of a download,
// the reply to an upload, and the failure of an exchange. No library type appears here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/http_message.hpp"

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

// Called once the final answer has a success status, before any body byte is read.
using OpenBody = std::function<BodyWriter(const DownloadHead&)>;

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

}  // namespace tsly
