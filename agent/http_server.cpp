#include "agent/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/version.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/text.hpp"

namespace tsly {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t MAX_HEADERS = 100;
// How long a closing connection waits for the client to finish sending a body nobody read, so
// the answer is not lost to a reset.
constexpr int DRAIN_MILLISECONDS = 1000;
constexpr std::size_t DRAIN_LIMIT = 4 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::size_t find_ignoring_case(const std::string& text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (iequals(std::string_view(text).substr(i, needle.size()), needle)) return i;
  }
  return std::string::npos;
}

std::string http_date() {
  // From the calendar types rather than the C library's gmtime_r, which Windows lacks.
  using namespace std::chrono;
  static const char* const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                DAY_NAMES[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                MONTH_NAMES[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string reduce_leading_slashes(std::string target) {
  std::size_t n = 0;
  while (n < target.size() && target[n] == '/') ++n;
  if (n > 1) target.erase(0, n - 1);
  return target;
}

void report(const std::string& peer, const std::string& what) {
  log_line("request from " + peer + " failed: " + what);
}

class Connection {
 public:
  Connection(tcp::socket socket, const RequestHandler& handler)
      : socket_(std::move(socket)), handler_(handler) {}

  void run() {
    boost::system::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown client")
               : remote.address().to_string() + ":" + std::to_string(remote.port());
    try {
      serve();
    } catch (const std::exception& e) {
      report(peer_, e.what());
    }
    close();
  }

 private:
  void serve() {
    // The head is read whole before it is parsed, so a head the parser refuses can still be
    // looked at (a newer protocol version, a malformed Content-Length).
    std::string raw;
    boost::system::error_code ec;
    std::size_t head_size =
        asio::read_until(socket_, asio::dynamic_buffer(raw, HEADER_LIMIT), "\r\n\r\n", ec);
    if (ec == asio::error::not_found) {
      return write(http_error_answer(431, "", "Request header too large"), true);
    }
    if (ec) return;  // the client went away before sending a whole request head
    const std::string head = raw.substr(0, head_size);
    auto leftover = buffer_.prepare(raw.size() - head_size);
    asio::buffer_copy(leftover, asio::buffer(raw.data() + head_size, raw.size() - head_size));
    buffer_.commit(raw.size() - head_size);

    std::optional<http::request_parser<http::empty_body>> parser;
    parse_head(parser, head, ec);
    std::optional<std::string> unparsed_length;
    if (ec == http::error::bad_content_length) {
      // The routes answer a malformed length themselves: parse the head again with that
      // header set aside and hand its text on.
      unparsed_length = content_length_text(head);
      parse_head(parser, rename_content_length(head), ec);
    }
    if (ec == http::error::header_limit) {
      return write(http_error_answer(431, "", "Request header too large"), true);
    }
    if (ec == http::error::bad_version && requests_newer_major_version(head)) {
      return write(http_error_answer(505, "", "Unsupported HTTP version"), true);
    }
    if (ec) {
      return write(http_error_answer(400, "", "Bad request (" + ec.message() + ")"), true);
    }
    const auto& message = parser->get();
    if (message.version() < 10 || message.version() >= 20) {
      return write(http_error_answer(505, "", "Unsupported HTTP version"), true);
    }
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = reduce_leading_slashes(std::string(message.target()));
    request.peer = peer_;
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (request.headers.size() > MAX_HEADERS) {
      return write(http_error_answer(431, "", "Too many headers"), true);
    }
    if (unparsed_length) {
      request.headers.emplace_back("Content-Length", *unparsed_length);
      chunked_ = true;  // length unknown: drain whatever follows before closing
    } else {
      if (auto length = message.payload_size()) body_left_ = *length;
      chunked_ = message.chunked();
    }
    request.read_body = [this](std::size_t count) { return read_body(count); };

    std::optional<HttpAnswer> answer = handler_(request);
    bool head_only = request.method == "HEAD";
    if (!answer) {
      answer = http_error_answer(501, "Unsupported method ('" + request.method + "')",
                                 "Unsupported method ('" + request.method + "')");
    }
    write(*answer, !head_only);
  }

  static void parse_head(std::optional<http::request_parser<http::empty_body>>& parser,
                         const std::string& head, boost::system::error_code& ec) {
    parser.emplace();
    parser->header_limit(HEADER_LIMIT);
    ec = {};
    parser->put(asio::buffer(head), ec);
    if (ec == http::error::need_more && parser->is_header_done()) ec = {};
  }

  // The value of the first Content-Length line of the head, without surrounding blanks.
  static std::string content_length_text(const std::string& head) {
    std::size_t at = find_ignoring_case(head, "\r\ncontent-length:", 0);
    std::size_t start = at + 17;
    return trim_ascii(head.substr(start, head.find("\r\n", start) - start), " \t");
  }

  // The head with every Content-Length line renamed to an ordinary header.
  static std::string rename_content_length(std::string head) {
    for (std::size_t at = 0;
         (at = find_ignoring_case(head, "\r\ncontent-length:", at)) != std::string::npos;) {
      head[at + 2] = 'X';
    }
    return head;
  }

  // True when the request line ends in a well-formed "HTTP/<major>.<minor>" with a major
  // version above 1, which deserves 505 rather than 400.
  static bool requests_newer_major_version(const std::string& head) {
    std::string_view text = std::string_view(head).substr(0, head.find("\r\n"));
    auto at = text.rfind(" HTTP/");
    if (at == std::string_view::npos) return false;
    std::string_view version = text.substr(at + 6);
    auto dot = version.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == version.size() || dot > 3) {
      return false;
    }
    for (std::size_t i = 0; i < version.size(); ++i) {
      if (i != dot && !std::isdigit(static_cast<unsigned char>(version[i]))) return false;
    }
    return std::stoi(std::string(version.substr(0, dot))) >= 2;
  }

  std::string read_body(std::size_t count) {
    std::string out;
    out.reserve(std::min<std::size_t>(count, 1 << 20));
    auto take = std::min(count, buffer_.size());
    const char* data = static_cast<const char*>(buffer_.data().data());
    out.append(data, take);
    buffer_.consume(take);
    while (out.size() < count) {
      char chunk[64 * 1024];
      boost::system::error_code ec;
      std::size_t n =
          socket_.read_some(asio::buffer(chunk, std::min(sizeof chunk, count - out.size())), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    body_left_ -= std::min<std::uint64_t>(body_left_, out.size());
    return out;
  }

  void write(const HttpAnswer& answer, bool with_body) {
    std::string bytes = serialize_answer(answer, with_body);
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    if (ec) throw std::runtime_error("cannot write the answer: " + ec.message());
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if ((body_left_ > buffer_.size() || chunked_) && !ec) {
      // Unread body bytes would turn the close into a reset that can destroy the answer
      // before the client reads it.
      set_socket_receive_timeout(static_cast<std::intptr_t>(socket_.native_handle()),
                                 DRAIN_MILLISECONDS);
      std::size_t drained = 0;
      char chunk[64 * 1024];
      while (drained < DRAIN_LIMIT) {
        std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        drained += n;
      }
    }
    socket_.close(ec);
  }

  tcp::socket socket_;
  const RequestHandler& handler_;
  boost::beast::flat_buffer buffer_;
  std::string peer_;
  std::uint64_t body_left_ = 0;
  bool chunked_ = false;
};

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpAnswer http_error_answer(int status, const std::string& reason, const std::string& message) {
  HttpAnswer answer;
  answer.status = status;
  answer.reason = reason;
  std::string phrase(http::obsolete_reason(static_cast<http::status>(status)));
  answer.body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
      "<p>Error code: " +
      std::to_string(status) + "</p>\n<p>Message: " + html_escape(message) + ".</p>\n<p>" +
      html_escape(phrase) + "</p>\n</body>\n</html>\n";
  answer.headers = {{"Connection", "close"},
                    {"Content-Type", "text/html;charset=utf-8"},
                    {"Content-Length", std::to_string(answer.body.size())}};
  return answer;
}

std::string serialize_answer(const HttpAnswer& answer, bool with_body) {
  std::string reason = answer.reason;
  if (reason.empty())
    reason = std::string(http::obsolete_reason(static_cast<http::status>(answer.status)));
  std::string out;
  out.reserve(256 + answer.body.size());
  out += "HTTP/1.0 " + std::to_string(answer.status) + " " + reason + "\r\n";
  out += "Server: " + std::string(SERVER_TOKEN) + "\r\n";
  out += "Date: " + http_date() + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (with_body) out += answer.body;
  return out;
}

// Connection threads that have finished their connection wait here a short while for the next
// one before they end: a new thread per connection costs more than the request itself. Every
// connection still has a thread to itself while it is served, and the number served at once
// is not limited.
struct ThreadCache {
  static constexpr auto LINGER = std::chrono::seconds(2);

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<tcp::socket> waiting;
  std::size_t idle = 0;
  RequestHandler handler;

  // Hands the connection to an idle thread, or starts a new detached one.
  static void dispatch(const std::shared_ptr<ThreadCache>& cache, tcp::socket socket) {
    {
      std::lock_guard lock(cache->mutex);
      if (cache->idle > cache->waiting.size()) {
        cache->waiting.push_back(std::move(socket));
        cache->ready.notify_one();
        return;
      }
    }
    std::thread([cache, first = std::move(socket)]() mutable {
      cache->serve_from(std::move(first));
    }).detach();
  }

  void serve_from(tcp::socket socket) {
    for (;;) {
      Connection(std::move(socket), handler).run();
      std::unique_lock lock(mutex);
      ++idle;
      bool got = ready.wait_for(lock, LINGER, [this] { return !waiting.empty(); });
      --idle;
      if (!got) return;
      socket = std::move(waiting.front());
      waiting.pop_front();
    }
  }
};

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<ThreadCache> threads = std::make_shared<ThreadCache>();

  void accept_next() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) ThreadCache::dispatch(threads, std::move(socket));
      accept_next();
    });
  }
};

HttpServer::HttpServer(const std::string& host, std::int64_t port, RequestHandler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->threads->handler = std::move(handler);
  const std::string where = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    throw std::runtime_error("cannot listen on " + where + ": the port must be 0 to 65535");
  }
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    throw std::runtime_error("cannot listen on " + where + ": " +
                             (ec ? ec.message() : std::string("no address")));
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::serve_until_interrupted() {
  asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
  signals.async_wait([this](boost::system::error_code, int) {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->accept_next();
  impl_->io.run();
}

}  // namespace tsly
