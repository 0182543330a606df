#pragma once
// HTTP messages as the service holds them: header lists and the Content-Length value, which the
// client and the server share, and the loopback server's request and answer with the functions
// that make an answer's bytes. No library type appears here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsly {

// Header fields in the order they are sent or arrived, names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A Content-Length value: nothing unless it is plain decimal digits that fit.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

struct HttpRequest {
  std::string method;
  std::string target;  // leading slashes already reduced to one
  HeaderList headers;  // in arrival order
  std::string peer;    // "address:port" of the client
  // Reads up to `count` body bytes, waiting for them; fewer when the connection ends sooner.
  std::function<std::string(std::size_t count)> read_body;

  // The first header of that name, letter case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

// A complete answer. The layer writes the status line, then Server, Date, "Cache-Control:
// no-store" and "X-Content-Type-Options: nosniff" (every answer, the layer's own included), then
// `headers` in order, the blank line and `body`.
struct HttpAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::string reason;  // empty: the standard reason phrase
};

// Produces the answer for a request, or nothing when the method has no operation (the layer
// then answers 501). An exception means "no answer": the layer reports it on stderr and closes.
using RequestHandler = std::function<std::optional<HttpAnswer>(HttpRequest&)>;

// True for a request whose answer needs no waiting (no body to read, nothing slow to do): the
// accepting thread may then answer it itself when the whole request is already there, which
// spares the hand-off to a connection thread. Called on the accepting thread.
using QuickRequest = std::function<bool(const HttpRequest&)>;

// The HTTP layer's own error answer: an HTML page, no CORS headers, "Connection: close".
HttpAnswer http_error_answer(int status, const std::string& reason, const std::string& message);

// The bytes of `answer` as written on the wire, with the Server header product_token()
// (common/version.hpp); `with_body` false leaves the body out (HEAD). Any thread.
std::string serialize_answer(const HttpAnswer& answer, bool with_body = true);

}  // namespace tsly
