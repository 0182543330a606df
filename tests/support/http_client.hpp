#pragma once
// A deliberately plain HTTP client for tests: it sends the exact bytes given and returns
// exactly what came back, so header order and framing can be checked.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsly::test {

// The Origin header line of the platform's page, an origin the service allows.
inline const std::string ALLOWED = "Origin: http://127.0.0.1:8787";

struct RawAnswer {
  std::string raw;
  std::string version;  // "HTTP/1.0"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after the answer

  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> header_names() const;
};

// Sends `request` to 127.0.0.1:port and reads until the server closes the connection.
RawAnswer send_raw(std::uint16_t port, const std::string& request);

// A GET (or other bodiless method) with extra header lines such as "Origin: x". Sends
// "Host: 127.0.0.1:<port>" unless `header_lines` hold a Host line; `post` likewise.
RawAnswer request(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& header_lines = {});

// A POST with a body and its Content-Length.
RawAnswer post(std::uint16_t port, const std::string& target, const std::string& body,
               const std::vector<std::string>& header_lines = {});

// True when something accepts connections on 127.0.0.1:port.
bool port_open(std::uint16_t port);

// A port that was free a moment ago.
std::uint16_t free_port();

}  // namespace tsly::test
