#include "tests/support/http_client.hpp"

#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace tsly::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Names compare without regard to case, and where a header is repeated the first one received
// wins.
std::optional<std::string> RawAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RawAnswer::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

namespace {

RawAnswer parse(std::string raw) {
  RawAnswer answer;
  answer.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  // Without a blank line the head never ended: `raw` alone is filled and `status` stays 0, which
  // is how an empty or cut answer shows.
  if (head_end == std::string::npos) return answer;
  std::string head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  auto sp1 = status_line.find(' ');
  auto sp2 = status_line.find(' ', sp1 + 1);
  answer.version = status_line.substr(0, sp1);
  // For "HTTP/1.0 200 OK" sp1 is 8 and sp2 is 12, so three characters from 9 give 200 and the
  // reason starts at 13. With no reason sp2 is npos, and substr cuts the huge count at the end of
  // the line.
  answer.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
  answer.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  return answer;
}

}  // namespace

RawAnswer send_raw(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  char chunk[65536];
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    raw.append(chunk, n);
    if (ec) break;
  }
  RawAnswer answer = parse(raw);
  // Any read error ends the loop, and what came before it is still parsed. A reset therefore gives
  // an answer too, but with `closed` false.
  answer.closed = ec == asio::error::eof;
  return answer;
}

namespace {

// The Host line a client sends to 127.0.0.1:port, unless the caller's lines hold one.
std::string host_line(std::uint16_t port, const std::vector<std::string>& header_lines) {
  for (const auto& line : header_lines) {
    if (strncasecmp(line.c_str(), "host:", 5) == 0) return "";
  }
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

}  // namespace

RawAnswer request(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& header_lines) {
  std::string text = method + " " + target + " HTTP/1.1\r\n" + host_line(port, header_lines);
  for (const auto& line : header_lines) text += line + "\r\n";
  text += "\r\n";
  return send_raw(port, text);
}

RawAnswer post(std::uint16_t port, const std::string& target, const std::string& body,
               const std::vector<std::string>& header_lines) {
  std::string text = "POST " + target + " HTTP/1.1\r\n" + host_line(port, header_lines);
  for (const auto& line : header_lines) text += line + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return send_raw(port, text);
}

// The error_code form of connect turns a refusal into false instead of an exception, so callers
// can poll with this.
bool port_open(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Binding port 0 makes the system choose one. The acceptor closes on return, so nothing reserves
// the port for the caller.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace tsly::test
