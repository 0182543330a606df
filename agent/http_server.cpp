#include "agent/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/http_connection.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/plain_cause.hpp"

namespace tsly {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

namespace ops = asio::detail::socket_ops;
using NativeSocket = asio::detail::socket_type;

// After a failed accept (out of descriptors, most often) the loop pauses before the next one:
// the first pause is short, each further failure doubles it up to the longest.
constexpr auto ACCEPT_PAUSE_FIRST = std::chrono::milliseconds(10);
constexpr auto ACCEPT_PAUSE_LONGEST = std::chrono::seconds(1);

}  // namespace

// Why the listening socket could not be made. A port another program holds says so: on
// Windows the bind then fails with "access denied", which would send the reader looking at
// permissions.
std::string listen_failure_text(const boost::system::error_code& ec, std::int64_t port) {
  if (ec.category() == boost::system::system_category() &&
      plain_cause(std::error_code(ec.value(), std::system_category())) == PlainCause::port_taken) {
    return "another program is using port " + std::to_string(port) + " (" + ec.message() + ")";
  }
  return ec.message();
}

// A connection closed without an answer leaves a line; when even that cannot be made (out of
// memory), the close alone must do.
void report_unanswered(const char* cause, const char* detail) noexcept {
  try {
    log_line(std::string("a connection was closed unanswered: ") + cause + detail);
  } catch (const std::exception&) {
  }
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
  std::deque<HttpConnection> waiting;
  std::size_t idle = 0;
  std::size_t threads = 0;  // alive, serving or lingering
  bool closing = false;

  // Hands the connection to an idle thread, or starts a new detached one. When no thread can
  // be started, that one connection is closed unanswered and serving goes on.
  static void dispatch(const std::shared_ptr<ThreadCache>& cache, HttpConnection connection) {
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
    } catch (const std::exception& e) {
      // The thread's callable, and with it the connection, is gone: the client sees the close.
      cache->thread_ended();
      report_unanswered("cannot start a thread for it: ", e.what());
    }
  }

  void serve_from(HttpConnection first) {
    try {
      std::optional<HttpConnection> connection(std::move(first));
      for (;;) {
        connection->run();
        connection.reset();
        std::unique_lock lock(mutex);
        ++idle;
        bool got = ready.wait_for(lock, LINGER, [this] { return closing || !waiting.empty(); });
        --idle;
        if (!got || closing) break;
        connection.emplace(std::move(waiting.front()));
        waiting.pop_front();
      }
    } catch (const std::exception& e) {
      log_line(std::string("request from a client failed: ") + e.what());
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

// "address:port" of an accepted client. Out of memory gives "unknown client", which needs
// no allocation.
std::string peer_text(const asio::detail::sockaddr_storage_type& address,
                      std::size_t length) noexcept {
  tcp::endpoint endpoint;
  if (length > endpoint.capacity()) return "unknown client";
  std::memcpy(endpoint.data(), &address, length);
  endpoint.resize(length);
  try {
    boost::system::error_code ec;
    std::string text = endpoint.address().to_string(ec);
    if (ec) return "unknown client";
    return text + ":" + std::to_string(endpoint.port());
  } catch (const std::exception&) {
    return "unknown client";
  }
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
      take(handle, peer_text(address, length));
    }
    return Taken::batch_full;
  }

  // Out of memory (or threads) costs only this one connection: it is closed unanswered and
  // serving goes on.
  void take(NativeSocket socket, std::string peer) noexcept {
    try {
      // The connection owns the socket from here, also when its making fails.
      HttpConnection connection(static_cast<std::intptr_t>(socket), std::move(peer),
                                threads->handler, threads->read_deadline);
      if (quick && connection.answer_at_once(quick)) return;
      ThreadCache::dispatch(threads, std::move(connection));
    } catch (const std::exception& e) {
      report_unanswered("", e.what());
    }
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
  // Stop signals are taken before the port opens: a client may connect, and a stop arrive, from
  // then on, before serving starts; the signal waits in the set until serving does.
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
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
  if (ec)
    throw std::runtime_error("cannot listen on " + where + ": " + listen_failure_text(ec, port));
  if (impl_->quick) accept_when_data_arrives(static_cast<std::intptr_t>(acceptor.native_handle()));
}

HttpServer::~HttpServer() {
  impl_->threads->finish(std::chrono::milliseconds(0));
}

std::uint16_t HttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::serve_until_interrupted() {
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
