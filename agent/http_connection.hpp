#pragma once
// HttpConnection: one accepted connection of the loopback HTTP server, from its first byte to its
// close. It reads the request head whole within the head deadline, parses it, hands the request
// to the handler (whose read_body reads the body, each wait within the read deadline), writes the
// answer or the layer's own error answer, and before closing drains what the client may still
// send (an unread body, the rest of a head refused as too large) so the close does not become a
// reset that destroys the answer. A client that stalls is closed without an answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/http_message.hpp"

namespace tsly {

class HttpConnection {
 public:
  // Takes `socket`, an accepted connection's native handle in blocking mode, and closes it at
  // the end whatever happens. `handler` must outlive the connection. The whole head must have
  // arrived within `read_deadline` of this call; each wait for body bytes may last as long.
  HttpConnection(std::intptr_t socket, std::string peer, const RequestHandler& handler,
                 std::chrono::milliseconds read_deadline);
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) = delete;
  ~HttpConnection();

  // On the accepting thread: reads what has arrived, without waiting, and when that is a whole
  // request without a body for which `quick` holds (or one the layer refuses with nothing left
  // to drain), answers it and closes; true then. False when the connection must go on with
  // run() on a thread of its own: what was read, a parsed request, an answer too large to
  // write without waiting, or a body to drain is kept for it. A failure is logged and closes
  // the connection (true then).
  bool answer_at_once(const QuickRequest& quick);

  // On a connection thread: serves the connection to its end and closes it. A failure, the
  // handler's included, is logged and closes the connection without (further) answer.
  void run();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsly
