#include "agent/http_connection.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/os.hpp"
#include "common/text.hpp"

namespace tsly {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t MAX_HEADERS = 100;
// How long a closing connection waits for the client to finish sending what nobody read (a
// body, the rest of a refused head), so the answer is not lost to a reset, and how much of it
// is read at most (the largest body a route takes, rounded up).
constexpr auto DRAIN_TIME = std::chrono::seconds(1);
constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;
// The largest answer the accepting thread writes itself: a fresh connection's send buffer
// takes it whole, so the write never waits for the client to read.
constexpr std::size_t AT_ONCE_ANSWER_LIMIT = 8 * 1024;

std::size_t find_ignoring_case(const std::string& text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (equal_ignoring_ascii_case(std::string_view(text).substr(i, needle.size()), needle)) {
      return i;
    }
  }
  return std::string::npos;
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

namespace ops = asio::detail::socket_ops;
using NativeSocket = asio::detail::socket_type;

// An accepted connection's socket as a bare handle: it belongs to no io_context, so taking,
// reading, writing and closing it cost one system call each. Blocking, whatever the listening
// socket is.
class ConnectionSocket {
 public:
  explicit ConnectionSocket(NativeSocket handle) : handle_(handle) {}
  ConnectionSocket(ConnectionSocket&& other) noexcept
      : handle_(std::exchange(other.handle_, asio::detail::invalid_socket)) {}
  ConnectionSocket& operator=(ConnectionSocket&&) = delete;
  ~ConnectionSocket() { close(); }

  NativeSocket get() const { return handle_; }
  // The state Asio's socket operations expect of a blocking stream socket.
  static ops::state_type state() { return ops::stream_oriented; }

  void close() {
    if (handle_ == asio::detail::invalid_socket) return;
    ops::state_type state = ops::stream_oriented;
    boost::system::error_code ignored;
    ops::close(handle_, state, false, ignored);
    handle_ = asio::detail::invalid_socket;
  }

 private:
  NativeSocket handle_;
};

}  // namespace

// The connection's state and steps; see HttpConnection for the contract.
class HttpConnection::Impl {
 public:
  using Clock = std::chrono::steady_clock;

  Impl(ConnectionSocket socket, std::string peer, const RequestHandler& handler,
       std::chrono::milliseconds read_deadline)
      : socket_(std::move(socket)),
        handler_(handler),
        read_deadline_(read_deadline),
        head_deadline_(Clock::now() + read_deadline),
        peer_(std::move(peer)) {}

  // On the accepting thread: reads what has arrived, without waiting, and when that is a
  // whole request for which `quick` holds (or one the layer answers itself), answers it and
  // closes. False when the connection must go on on a thread of its own; what was read stays.
  bool answer_at_once(const QuickRequest& quick) {
    try {
      char chunk[4096];
      std::size_t n =
          receive_arrived(static_cast<std::intptr_t>(socket_.get()), chunk, sizeof chunk);
      if (n == 0) return false;
      raw_.append(chunk, n);
      head_size_ = head_end(0);
      if (head_size_ == 0) return false;
      auto request = parse();
      if (request && (body_left_ > 0 || chunked_ || !quick(*request))) {
        request_ = std::move(request);
        return false;
      }
      if (request) answer(*request);
      // An answer too large to go out without waiting for the client is written there, and a
      // refused request's body is drained there.
      if (!unsent_.empty() || must_drain()) return false;
    } catch (const std::exception& e) {
      report(peer_, e.what());
    }
    close();
    return true;
  }

  // On a connection thread: serves the connection to its end.
  void run() {
    on_accepting_thread_ = false;
    try {
      if (!unsent_.empty()) {
        send_all(unsent_);
      } else if (head_size_ == 0 && read_head()) {
        if (auto request = parse()) answer(*request);
      } else if (request_) {
        answer(*request_);
      }
    } catch (const std::exception& e) {
      report(peer_, e.what());
    }
    close();
  }

 private:
  // Reads what has arrived, waiting for it until `deadline` at most; then `ec` is timed_out.
  // The wait is Asio's own portable one (poll, select on Windows): a blocking socket read has
  // no time limit of its own there.
  std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline,
                        boost::system::error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      int ready = ops::poll_read(socket_.get(), 0,
                                 static_cast<int>(std::min<long long>(left, 1 << 30)), ec);
      if (ready > 0 || (ready < 0 && ec != asio::error::interrupted)) break;
    }
    for (;;) {
      std::size_t n = ops::sync_recv1(socket_.get(), ConnectionSocket::state(), data, size, 0, ec);
      if (ec != asio::error::interrupted) return n;
    }
  }

  // The offset just past the blank line that ends the head in what was read, searched from
  // `from` on; 0 while it has not arrived.
  std::size_t head_end(std::size_t from) const {
    auto end = raw_.find("\r\n\r\n", from);
    return end == std::string::npos ? 0 : end + 4;
  }

  // Reads until the head is whole. False when the client went away or took too long (nothing
  // is answered then), or when the head was too large (answered here).
  bool read_head() {
    // The head is read whole before it is parsed, so a head the parser refuses can still be
    // looked at (a newer protocol version, a malformed Content-Length).
    if ((head_size_ = head_end(0)) != 0) return true;
    boost::system::error_code ec;
    for (;;) {
      if (raw_.size() >= HEADER_LIMIT) {
        // The rest of the head is still on its way, and a body may follow.
        unread_ = true;
        write(http_error_answer(431, "", "Request header too large"), true);
        return false;
      }
      char chunk[16 * 1024];
      std::size_t n =
          read_some(chunk, std::min(sizeof chunk, HEADER_LIMIT - raw_.size()), head_deadline_, ec);
      // The client went away, or took too long, before sending a whole request head.
      if (ec) return false;
      std::size_t from = raw_.size() < 3 ? 0 : raw_.size() - 3;
      raw_.append(chunk, n);
      if ((head_size_ = head_end(from)) != 0) return true;
    }
  }

  // Parses the whole head in raw_. Nothing when the head was refused: the layer's error
  // answer has been written then.
  std::optional<HttpRequest> parse() {
    const std::string_view head(raw_.data(), head_size_);
    boost::system::error_code ec;
    std::optional<http::request_parser<http::empty_body>> parser;
    parse_head(parser, head, ec);
    std::optional<std::string> unparsed_length;
    if (ec == http::error::bad_content_length) {
      // The routes answer a malformed length themselves: parse the head again with that
      // header set aside and hand its text on.
      unparsed_length = content_length_text(head);
      const std::string renamed = rename_content_length(std::string(head));
      parse_head(parser, renamed, ec);
    }
    if (ec == http::error::header_limit) {
      write(http_error_answer(431, "", "Request header too large"), true);
      return std::nullopt;
    }
    if (ec == http::error::bad_version && requests_newer_major_version(head)) {
      write(http_error_answer(505, "", "Unsupported HTTP version"), true);
      return std::nullopt;
    }
    if (ec) {
      write(http_error_answer(400, "", "Bad request (" + ec.message() + ")"), true);
      return std::nullopt;
    }
    const auto& message = parser->get();
    if (unparsed_length) {
      chunked_ = true;  // length unknown: drain whatever follows before closing
    } else {
      // The announced length: the message's own payload size is that of its (empty) body.
      if (auto length = parser->content_length()) body_left_ = *length;
      chunked_ = message.chunked();
    }
    if (message.version() < 10 || message.version() >= 20) {
      write(http_error_answer(505, "", "Unsupported HTTP version"), true);
      return std::nullopt;
    }
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = reduce_leading_slashes(std::string(message.target()));
    request.peer = peer_;
    request.headers.reserve(8);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (request.headers.size() > MAX_HEADERS) {
      write(http_error_answer(431, "", "Too many headers"), true);
      return std::nullopt;
    }
    if (unparsed_length) request.headers.emplace_back("Content-Length", *unparsed_length);
    return request;
  }

  void answer(HttpRequest& request) {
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
                         std::string_view head, boost::system::error_code& ec) {
    parser.emplace();
    parser->header_limit(HEADER_LIMIT);
    // Only the head goes through the parser; the routes read the body and judge its length.
    // (An absent limit is compared as less than any length in this Beast version.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    ec = {};
    parser->put(asio::buffer(head.data(), head.size()), ec);
    if (ec == http::error::need_more && parser->is_header_done()) ec = {};
  }

  // The value of the first Content-Length line of the head, without surrounding blanks.
  static std::string content_length_text(std::string_view head) {
    const std::string text(head);
    std::size_t at = find_ignoring_case(text, "\r\ncontent-length:", 0);
    std::size_t start = at + 17;
    return trim_ascii(text.substr(start, text.find("\r\n", start) - start), " \t");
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
  static bool requests_newer_major_version(std::string_view head) {
    std::string_view text = head.substr(0, head.find("\r\n"));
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

  // Body bytes that arrived with the head and are not read yet.
  std::size_t buffered() const { return raw_.size() - head_size_ - body_taken_; }

  std::string read_body(std::size_t count) {
    std::string out;
    out.reserve(std::min<std::size_t>(count, 1 << 20));
    auto take = std::min(count, buffered());
    out.append(raw_, head_size_ + body_taken_, take);
    body_taken_ += take;
    while (out.size() < count) {
      char chunk[64 * 1024];
      boost::system::error_code ec;
      std::size_t n = read_some(chunk, std::min(sizeof chunk, count - out.size()),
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
    // Head and body go out in one send.
    std::string bytes = serialize_answer(answer, with_body);
    if (on_accepting_thread_ && bytes.size() > AT_ONCE_ANSWER_LIMIT) {
      unsent_ = std::move(bytes);
      return;
    }
    send_all(bytes);
  }

  void send_all(const std::string& bytes) {
    boost::system::error_code ec;
    for (std::size_t done = 0; done < bytes.size();) {
      done += ops::sync_send1(socket_.get(), ConnectionSocket::state(), bytes.data() + done,
                              bytes.size() - done, 0, ec);
      if (ec == asio::error::interrupted) continue;
      if (ec) throw std::runtime_error("cannot write the answer: " + ec.message());
    }
  }

  // True when the client may still send bytes nobody read: a body, or the rest of a head
  // refused as too large. Closing on them would turn the close into a reset that can destroy
  // the answer before the client reads it.
  bool must_drain() const { return (unread_ || body_left_ > buffered() || chunked_) && !silent_; }

  void close() {
    boost::system::error_code ec;
    if (must_drain() && ops::shutdown(socket_.get(), asio::socket_base::shutdown_send, ec) == 0) {
      const auto deadline = Clock::now() + DRAIN_TIME;
      std::size_t drained = 0;
      char chunk[64 * 1024];
      while (drained < DRAIN_LIMIT) {
        std::size_t n = read_some(chunk, sizeof chunk, deadline, ec);
        if (ec) break;
        drained += n;
      }
    }
    socket_.close();
  }

  ConnectionSocket socket_;
  const RequestHandler& handler_;
  const std::chrono::milliseconds read_deadline_;
  const Clock::time_point head_deadline_;  // the whole head must have come by then
  std::string peer_;
  std::string raw_;             // the bytes read: the head, then body bytes that came with it
  std::size_t head_size_ = 0;   // 0 while the head is not whole
  std::size_t body_taken_ = 0;  // of the body bytes in raw_
  std::optional<HttpRequest> request_;  // parsed on the accepting thread, to be answered here
  std::uint64_t body_left_ = 0;
  bool chunked_ = false;
  bool unread_ = false;  // a head refused before its end: the rest of it was not read
  bool silent_ = false;  // the client stalled: no answer, no drain
  bool on_accepting_thread_ = true;
  std::string unsent_;  // an answer made on the accepting thread, to be written here
};
HttpConnection::HttpConnection(std::intptr_t socket, std::string peer,
                               const RequestHandler& handler,
                               std::chrono::milliseconds read_deadline) {
  ConnectionSocket owned(static_cast<NativeSocket>(socket));
  impl_ = std::make_unique<Impl>(std::move(owned), std::move(peer), handler, read_deadline);
}

HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection::~HttpConnection() = default;

bool HttpConnection::answer_at_once(const QuickRequest& quick) {
  return impl_->answer_at_once(quick);
}

void HttpConnection::run() {
  impl_->run();
}

}  // namespace tsly
