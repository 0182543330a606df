#pragma once
// The loopback HTTP/1.0 server: one request per connection, the connection closed after every
// answer; a request that does work runs on a connection thread of its own, a quick one may be
// answered by the thread that accepted it. Routes live in the handler; this layer accepts and
// hands each connection to an HttpConnection (http_connection.hpp), which parses, writes, and
// answers what it cannot hand on (unparseable requests, methods without an operation).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/http_message.hpp"

namespace tsly {

// How long a connection may take to send its request head, and each wait for body bytes may
// last; then the connection is closed without an answer.
inline constexpr std::chrono::milliseconds REQUEST_READ_DEADLINE = std::chrono::seconds(30);

class HttpServer {
 public:
  // Opens the listening socket. Throws std::runtime_error naming host and port when it cannot.
  // Without `quick` every request is served on a connection thread. With it, a request that
  // has arrived whole with the connection, has no body and for which `quick` holds (or that
  // the layer answers itself, as a malformed one) is answered on the accepting thread; the
  // listening socket then also asks the system to hand out connections once their first
  // bytes are there (a connection that sends nothing may wait a second or more to be taken).
  HttpServer(const std::string& host, std::int64_t port, RequestHandler handler,
             std::chrono::milliseconds read_deadline = REQUEST_READ_DEADLINE,
             QuickRequest quick = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound (useful when 0 was asked for).
  std::uint16_t port() const;

  // Accepts connections on the calling thread, and on one further thread per additional
  // processor core, until SIGINT or SIGTERM arrives (or stop() is called); then refuses new
  // connections, waits for those accepting threads, closes the listening socket and returns.
  // Connection threads are detached and may still run; a failed accept is retried after a
  // pause of up to a second.
  void serve_until_interrupted();

  // Makes serve_until_interrupted return soon. Any thread.
  void stop();

  // After serving: waits up to `limit` for every connection thread to end. Returns false when
  // some still run a request by then; those may use the request handler until they end, so
  // whatever the handler uses must then stay alive (or the process end).
  bool wait_for_connections(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsly
