#include "agent/http_server.hpp"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent/version.hpp"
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
// the answer is not lost to a reset, and how much of it is read at most (the largest body a
// route takes, rounded up).
constexpr auto DRAIN_TIME = std::chrono::seconds(1);
constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;
// After a failed accept (out of descriptors, most often) the loop pauses before the next one:
// the first pause is short, each further failure doubles it up to the longest.
constexpr auto ACCEPT_PAUSE_FIRST = std::chrono::milliseconds(10);
constexpr auto ACCEPT_PAUSE_LONGEST = std::chrono::seconds(1);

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
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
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
  std::cerr << "tsly-jianying-bridge: request from " << peer << " failed: " << what << std::endl;
}

// Serves one connection on the calling thread. Every read waits with a deadline, so a client
// that stalls costs its thread only until then.
class Connection {
 public:
  Connection(tcp::socket socket, const RequestHandler& handler,
             std::chrono::milliseconds read_deadline)
      : socket_(std::move(socket)), handler_(handler), read_deadline_(read_deadline) {}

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
  using Clock = std::chrono::steady_clock;

  // Reads what has arrived, waiting for it until `deadline` at most; then `ec` is timed_out.
  // The wait is Asio's own portable one (poll, select on Windows): a blocking socket read has
  // no time limit of its own there.
  std::size_t read_some(asio::mutable_buffer buffer, Clock::time_point deadline,
                        boost::system::error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      int ready = asio::detail::socket_ops::poll_read(
          socket_.native_handle(), 0, static_cast<int>(std::min<long long>(left, 1 << 30)), ec);
      if (ready > 0 || (ready < 0 && ec != asio::error::interrupted)) break;
    }
    return socket_.read_some(buffer, ec);
  }

  void serve() {
    // The head is read whole before it is parsed, so a head the parser refuses can still be
    // looked at (a newer protocol version, a malformed Content-Length).
    std::string raw;
    boost::system::error_code ec;
    const auto head_deadline = Clock::now() + read_deadline_;
    std::size_t head_size = 0;
    for (;;) {
      char chunk[16 * 1024];
      std::size_t n =
          read_some(asio::buffer(chunk, std::min(sizeof chunk, HEADER_LIMIT - raw.size())),
                    head_deadline, ec);
      // The client went away, or took too long, before sending a whole request head.
      if (ec) return;
      std::size_t from = raw.size() < 3 ? 0 : raw.size() - 3;
      raw.append(chunk, n);
      if (auto end = raw.find("\r\n\r\n", from); end != std::string::npos) {
        head_size = end + 4;
        break;
      }
      if (raw.size() >= HEADER_LIMIT) {
        return write(http_error_answer(431, "", "Request header too large"), true);
      }
    }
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
    // Only the head goes through the parser; the routes read the body and judge its length.
    // (An absent limit is compared as less than any length in this Beast version.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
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
      std::size_t n = read_some(asio::buffer(chunk, std::min(sizeof chunk, count - out.size())),
                                Clock::now() + read_deadline_, ec);
      if (ec == asio::error::timed_out) {
        // A body cut short by a stalled client is never acted upon, nor answered.
        silent_ = true;
        throw std::runtime_error("no body bytes arrived within the time limit");
      }
      if (ec) break;
      out.append(chunk, n);
    }
    body_left_ -= std::min<std::uint64_t>(body_left_, out.size());
    return out;
  }

  void write(const HttpAnswer& answer, bool with_body) {
    if (silent_) return;
    std::string bytes = serialize_answer(answer, with_body);
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    if (ec) throw std::runtime_error("cannot write the answer: " + ec.message());
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if ((body_left_ > buffer_.size() || chunked_) && !ec && !silent_) {
      // Unread body bytes would turn the close into a reset that can destroy the answer
      // before the client reads it.
      const auto deadline = Clock::now() + DRAIN_TIME;
      std::size_t drained = 0;
      char chunk[64 * 1024];
      while (drained < DRAIN_LIMIT) {
        std::size_t n = read_some(asio::buffer(chunk), deadline, ec);
        if (ec) break;
        drained += n;
      }
    }
    socket_.close(ec);
  }

  tcp::socket socket_;
  const RequestHandler& handler_;
  const std::chrono::milliseconds read_deadline_;
  boost::beast::flat_buffer buffer_;
  std::string peer_;
  std::uint64_t body_left_ = 0;
  bool chunked_ = false;
  bool silent_ = false;  // the client stalled: no answer, no drain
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

  // The connections' sockets belong to this io_context: it stays while any thread runs.
  std::shared_ptr<asio::io_context> accept_io;
  RequestHandler handler;
  std::chrono::milliseconds read_deadline;

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable ended;
  std::deque<tcp::socket> waiting;
  std::size_t idle = 0;
  std::size_t threads = 0;  // alive, serving or lingering
  bool closing = false;

  // Hands the connection to an idle thread, or starts a new detached one. When no thread can
  // be started, that one connection is closed unanswered and serving goes on.
  static void dispatch(const std::shared_ptr<ThreadCache>& cache, tcp::socket connection) {
    {
      std::lock_guard lock(cache->mutex);
      if (cache->idle > cache->waiting.size()) {
        cache->waiting.push_back(std::move(connection));
        cache->ready.notify_one();
        return;
      }
      ++cache->threads;
    }
    try {
      std::thread([cache, first = std::move(connection)]() mutable {
        cache->serve_from(std::move(first));
      }).detach();
    } catch (const std::system_error& e) {
      // The thread's callable, and with it the connection, is gone: the client sees the close.
      cache->thread_ended();
      std::cerr << "tsly-jianying-bridge: a connection was closed unanswered: cannot start a "
                   "thread for it: "
                << e.what() << std::endl;
    }
  }

  void serve_from(tcp::socket connection) {
    try {
      for (;;) {
        Connection(std::move(connection), handler, read_deadline).run();
        std::unique_lock lock(mutex);
        ++idle;
        bool got = ready.wait_for(lock, LINGER, [this] { return closing || !waiting.empty(); });
        --idle;
        if (!got || closing) break;
        connection = std::move(waiting.front());
        waiting.pop_front();
      }
    } catch (const std::exception& e) {
      report("a client", e.what());
    }
    thread_ended();
  }

  void thread_ended() {
    std::lock_guard lock(mutex);
    --threads;
    ended.notify_all();
  }

  // Lets lingering threads end at once, closes connections no thread took yet, and waits up to
  // `limit` for every connection thread to end. True when none is left.
  bool finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    closing = true;
    waiting.clear();
    ready.notify_all();
    return ended.wait_for(lock, limit, [this] { return threads == 0; });
  }
};

struct HttpServer::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor{*io};
  asio::signal_set signals{*io};
  asio::steady_timer pause{*io};
  std::chrono::milliseconds next_pause = ACCEPT_PAUSE_FIRST;
  std::shared_ptr<ThreadCache> threads = std::make_shared<ThreadCache>();

  void accept_next() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return pause_then_accept();
      next_pause = ACCEPT_PAUSE_FIRST;
      ThreadCache::dispatch(threads, std::move(socket));
      accept_next();
    });
  }

  // A failed accept (such as EMFILE) fails again at once until something changes: wait first.
  void pause_then_accept() {
    pause.expires_after(next_pause);
    next_pause = std::min<std::chrono::milliseconds>(next_pause * 2, ACCEPT_PAUSE_LONGEST);
    pause.async_wait([this](boost::system::error_code ec) {
      if (ec || !acceptor.is_open()) return;
      accept_next();
    });
  }

  // Ends serving: no further accepts, no pause still pending, no signal wait.
  void close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    signals.cancel(ignored);
  }
};

HttpServer::HttpServer(const std::string& host, std::int64_t port, RequestHandler handler,
                       std::chrono::milliseconds read_deadline)
    : impl_(std::make_unique<Impl>()) {
  impl_->threads->accept_io = impl_->io;
  impl_->threads->handler = std::move(handler);
  impl_->threads->read_deadline = read_deadline;
  const std::string where = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    throw std::runtime_error("cannot listen on " + where + ": the port must be 0 to 65535");
  }
  boost::system::error_code ec;
  tcp::resolver resolver(*impl_->io);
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

HttpServer::~HttpServer() {
  impl_->threads->finish(std::chrono::milliseconds(0));
}

std::uint16_t HttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::serve_until_interrupted() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) impl_->close();
  });
  impl_->accept_next();
  impl_->io->run();
}

void HttpServer::stop() {
  asio::post(*impl_->io, [impl = impl_.get()] { impl->close(); });
}

bool HttpServer::wait_for_connections(std::chrono::milliseconds limit) {
  return impl_->threads->finish(limit);
}

}  // namespace tsly
