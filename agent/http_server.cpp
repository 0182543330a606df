#include "agent/http_server.hpp"

#include <algorithm>
#include <atomic>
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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
// How long a closing connection waits for the client to finish sending what nobody read (a
// body, the rest of a refused head), so the answer is not lost to a reset, and how much of it
// is read at most (the largest body a route takes, rounded up).
constexpr auto DRAIN_TIME = std::chrono::seconds(1);
constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;
// The largest answer the accepting thread writes itself: a fresh connection's send buffer
// takes it whole, so the write never waits for the client to read.
constexpr std::size_t AT_ONCE_ANSWER_LIMIT = 8 * 1024;
// After a failed accept (out of descriptors, most often) the loop pauses before the next one:
// the first pause is short, each further failure doubles it up to the longest.
constexpr auto ACCEPT_PAUSE_FIRST = std::chrono::milliseconds(10);
constexpr auto ACCEPT_PAUSE_LONGEST = std::chrono::seconds(1);

std::size_t find_ignoring_case(const std::string& text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (equal_ignoring_ascii_case(std::string_view(text).substr(i, needle.size()), needle)) {
      return i;
    }
  }
  return std::string::npos;
}

// The current time in the HTTP date form. The text changes once a second; each thread keeps the
// last one it made.
const std::string& http_date() {
  // From the calendar types rather than the C library's gmtime_r, which Windows lacks.
  using namespace std::chrono;
  static const char* const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local sys_seconds made_for{};
  thread_local std::string text;
  const auto now = floor<seconds>(system_clock::now());
  if (now == made_for && !text.empty()) return text;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                DAY_NAMES[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                MONTH_NAMES[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  text = buffer;
  made_for = now;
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

// Serves one connection. It starts on the accepting thread, which answers at once a request
// that is already there whole, has no body and needs no waiting (see answer_at_once); any
// other goes on on a connection thread of its own (run). Every read there waits with a
// deadline, so a client that stalls costs its thread only until then.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(ConnectionSocket socket, std::string peer, const RequestHandler& handler,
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

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) return value;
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
  std::string_view reason = answer.reason;
  if (reason.empty()) {
    const auto phrase = http::obsolete_reason(static_cast<http::status>(answer.status));
    reason = std::string_view(phrase.data(), phrase.size());
  }
  const std::string& date = http_date();
  const std::string_view server(SERVER_TOKEN);
  std::size_t size = 64 + reason.size() + server.size() + date.size();
  for (const auto& [name, value] : answer.headers) size += name.size() + value.size() + 4;
  if (with_body) size += answer.body.size();
  char status[16];
  int status_size = std::snprintf(status, sizeof status, "%d", answer.status);
  std::string out;
  out.reserve(size);
  out.append("HTTP/1.0 ").append(status, static_cast<std::size_t>(status_size));
  out.append(" ").append(reason).append("\r\n");
  out.append("Server: ").append(server).append("\r\n");
  out.append("Date: ").append(date).append("\r\n");
  for (const auto& [name, value] : answer.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  if (with_body) out.append(answer.body);
  return out;
}

// Connection threads that have finished their connection wait here a short while for the next
// one before they end: a new thread per connection costs more than the request itself. Every
// connection still has a thread to itself while it is served, and the number served at once
// is not limited.
struct ThreadCache {
  static constexpr auto LINGER = std::chrono::seconds(2);

  RequestHandler handler;
  std::chrono::milliseconds read_deadline;

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable ended;
  std::deque<std::unique_ptr<Connection>> waiting;
  std::size_t idle = 0;
  std::size_t threads = 0;  // alive, serving or lingering
  bool closing = false;

  // Hands the connection to an idle thread, or starts a new detached one. When no thread can
  // be started, that one connection is closed unanswered and serving goes on.
  static void dispatch(const std::shared_ptr<ThreadCache>& cache,
                       std::unique_ptr<Connection> connection) {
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
      log_line(std::string("a connection was closed unanswered: cannot start a thread for it: ") +
               e.what());
    }
  }

  void serve_from(std::unique_ptr<Connection> connection) {
    try {
      for (;;) {
        connection->run();
        connection.reset();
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

// "address:port" of an accepted client.
std::string peer_text(const asio::detail::sockaddr_storage_type& address, std::size_t length) {
  tcp::endpoint endpoint;
  if (length > endpoint.capacity()) return "unknown client";
  std::memcpy(endpoint.data(), &address, length);
  endpoint.resize(length);
  boost::system::error_code ec;
  std::string text = endpoint.address().to_string(ec);
  if (ec) return "unknown client";
  return text + ":" + std::to_string(endpoint.port());
}

struct HttpServer::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor{*io};
  asio::signal_set signals{*io};
  asio::steady_timer pause{*io};
  std::chrono::milliseconds next_pause = ACCEPT_PAUSE_FIRST;
  std::shared_ptr<ThreadCache> threads = std::make_shared<ThreadCache>();
  QuickRequest quick;

  // Beside the main thread, further threads take connections from the same queue, so that on
  // a busy machine a request waits for whichever of them the system runs first. They stop on
  // `stopping`; the listening socket is closed only once they have ended.
  std::vector<std::thread> helpers;
  std::atomic<bool> stopping{false};
  std::mutex helper_mutex;
  std::condition_variable helper_wake;

  // How many connections one turn takes before the io_context gets to its other work (a stop
  // signal) again.
  static constexpr int ACCEPT_BATCH = 64;
  // How long a helper's wait for a connection lasts at most before it looks at `stopping`
  // (where the system cannot wake it sooner).
  static constexpr int HELPER_WAIT_MS = 250;

  enum class Taken { all, batch_full, failed };

  // Takes the connections that wait in the listening socket's queue (the socket does not
  // block) and serves or hands on each. Any accepting thread.
  Taken accept_batch() {
    for (int taken = 0; taken < ACCEPT_BATCH; ++taken) {
      asio::detail::sockaddr_storage_type address{};
      std::size_t length = sizeof address;
      boost::system::error_code ec;
      NativeSocket handle =
          ops::accept(acceptor.native_handle(),
                      reinterpret_cast<asio::detail::socket_addr_type*>(&address), &length, ec);
      if (handle == asio::detail::invalid_socket) {
        if (ec == asio::error::would_block || ec == asio::error::try_again) return Taken::all;
        // The client gave up while it waited in the queue: nothing to serve.
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
        return Taken::failed;
      }
      take(ConnectionSocket(handle), peer_text(address, length));
    }
    return Taken::batch_full;
  }

  void take(ConnectionSocket socket, std::string peer) {
    auto connection = std::make_unique<Connection>(std::move(socket), std::move(peer),
                                                   threads->handler, threads->read_deadline);
    if (quick && connection->answer_at_once(quick)) return;
    ThreadCache::dispatch(threads, std::move(connection));
  }

  // The main thread's turn: wait in the io_context, take what came, wait again.
  void wait_for_connection() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted || stopping) return;
      if (ec) return pause_then_accept();
      accept_waiting();
    });
  }

  void accept_waiting() {
    switch (accept_batch()) {
      case Taken::all:
        next_pause = ACCEPT_PAUSE_FIRST;
        return wait_for_connection();
      case Taken::batch_full:
        next_pause = ACCEPT_PAUSE_FIRST;
        return asio::post(*io, [this] {
          if (!stopping) accept_waiting();
        });
      case Taken::failed:
        return pause_then_accept();
    }
  }

  // A failed accept (such as EMFILE) fails again at once until something changes: wait first.
  void pause_then_accept() {
    pause.expires_after(next_pause);
    next_pause = std::min<std::chrono::milliseconds>(next_pause * 2, ACCEPT_PAUSE_LONGEST);
    pause.async_wait([this](boost::system::error_code ec) {
      if (ec || stopping) return;
      accept_waiting();
    });
  }

  // A helper thread's loop: the same as the main thread's, with a plain wait.
  void help_accept() {
    set_current_thread_name("tsly-accept");
    auto helper_pause = ACCEPT_PAUSE_FIRST;
    while (!stopping) {
      boost::system::error_code ec;
      if (ops::poll_read(acceptor.native_handle(), 0, HELPER_WAIT_MS, ec) <= 0) continue;
      if (stopping) break;
      if (accept_batch() != Taken::failed) {
        helper_pause = ACCEPT_PAUSE_FIRST;
        continue;
      }
      std::unique_lock lock(helper_mutex);
      helper_wake.wait_for(lock, helper_pause, [this] { return stopping.load(); });
      helper_pause = std::min<std::chrono::milliseconds>(helper_pause * 2, ACCEPT_PAUSE_LONGEST);
    }
  }

  void start_helpers() {
    // At least one: where the io_context's wait on the listening socket does not complete
    // (seen under Wine), the helpers are the ones that accept.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < cores; ++i) {
      try {
        helpers.emplace_back([this] { help_accept(); });
      } catch (const std::system_error& e) {
        log_line(std::string("serving with fewer accepting threads: ") + e.what());
        break;
      }
    }
  }

  // Ends serving: no further accepts, no pause still pending, no signal wait. The listening
  // socket stops taking connections at once; it is closed once the helpers have ended.
  void close() {
    {
      std::lock_guard lock(helper_mutex);
      stopping = true;
    }
    helper_wake.notify_all();
    boost::system::error_code ignored;
    // Where the system allows it this refuses new connections and wakes the helpers' waits.
    ops::shutdown(acceptor.native_handle(), asio::socket_base::shutdown_receive, ignored);
    acceptor.cancel(ignored);
    pause.cancel();
    signals.cancel(ignored);
  }

  void join_helpers() {
    for (auto& helper : helpers) helper.join();
    helpers.clear();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

HttpServer::HttpServer(const std::string& host, std::int64_t port, RequestHandler handler,
                       std::chrono::milliseconds read_deadline, QuickRequest quick)
    : impl_(std::make_unique<Impl>()) {
  impl_->threads->handler = std::move(handler);
  impl_->threads->read_deadline = read_deadline;
  impl_->quick = std::move(quick);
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
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  if (impl_->quick) accept_when_data_arrives(static_cast<std::intptr_t>(acceptor.native_handle()));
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
  impl_->start_helpers();
  impl_->wait_for_connection();
  try {
    impl_->io->run();
  } catch (...) {
    impl_->close();
    impl_->join_helpers();
    throw;
  }
  impl_->join_helpers();
}

void HttpServer::stop() {
  asio::post(*impl_->io, [impl = impl_.get()] { impl->close(); });
}

bool HttpServer::wait_for_connections(std::chrono::milliseconds limit) {
  return impl_->threads->finish(limit);
}

}  // namespace tsly
