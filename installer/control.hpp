#pragma once
// Pause and resume of the running service from the command line ("--pause MINUTES",
// "--pause-until-tomorrow", "--resume"): one HTTP/1.1 POST over loopback to the service's
// control routes, carrying the control token the service keeps beside config.json. No window
// opens. The request itself is this module's one use of Boost.Beast.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tsly::installer {

// What the service is asked: the route and its JSON body.
struct ControlRequest {
  std::string target;
  std::string body;
};

// POST /v1/pause with {"minutes": N}, or {"until": "tomorrow"} without minutes.
ControlRequest pause_request(std::optional<std::int64_t> minutes);
// POST /v1/resume with {}.
ControlRequest resume_request();

// The service's answer: its status, reason phrase and the "error" text of a JSON object body
// (empty when the body is none).
struct ControlAnswer {
  int status = 0;
  std::string reason;
  std::string error;
};

// Sends `request` as an HTTP/1.1 POST to `address` (an IP address literal, without brackets)
// and `port`, with the headers "Host" (the address and port it connects to), "Content-Type:
// application/json" and "X-Bridge-Control: <token>", and reads the answer. Throws
// std::system_error when nothing accepts the connection (its code is the system's, e.g.
// connection_refused), when connecting, sending and reading together take longer than
// `time_out` (std::errc::timed_out), or when the answer is not HTTP. Blocks the calling thread.
ControlAnswer send_control_request(const std::string& address, std::uint16_t port,
                                   const ControlRequest& request, const std::string& token,
                                   std::chrono::milliseconds time_out = std::chrono::seconds(5));

// The command: reads the installed config.json for the service's address (status_page_place)
// and its control token (read_control_token), sends `request`, and returns the exit status:
// 0 when the service answered 204; 1 with one line on `err` otherwise (no token: the service
// is not running; nothing at the address; another status, with the answer's "error").
int run_control_command(const ControlRequest& request, std::ostream& err);

}  // namespace tsly::installer
