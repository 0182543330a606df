#pragma once
// BridgeHandler: the routes of the loopback API, bound to the parts of the one BridgeService
// they use (the handoff desk, the status board, the configuration and layout). Handling a
// request produces an answer without touching a socket, so routes are tested directly.

#include <optional>
#include <string>

#include "agent/control.hpp"
#include "agent/host_rule.hpp"
#include "agent/http_message.hpp"
#include "common/json_form.hpp"

namespace tsly {

class BridgeService;
class HandoffDesk;
class ReturnPause;
class StatusBoard;
class WorkspaceLayout;
struct BridgeConfig;

// The page origins allowed to call the API. "null" (sandboxed frames, data: and file pages of
// any site) is deliberately not among them.
inline constexpr const char* ALLOWED_ORIGINS[] = {"http://127.0.0.1:8787", "http://localhost:8787"};

class BridgeHandler {
 public:
  // The Host rule is that of the service's listen_host and listen_port. The service must
  // outlive the handler.
  explicit BridgeHandler(BridgeService& service);
  // With the rule given: a server asked for any free port (listen_port 0) knows its own port
  // only once bound. Control requests (pause, resume) need `control`; without a token every
  // one is refused.
  BridgeHandler(BridgeService& service, HostRule host_rule, ControlAccess control = {});

  // Refuses a Host the rule does not allow with 403 {"error": "host_forbidden"}, whatever the
  // method and target, before anything is routed or read, and logs it (once a minute per
  // host). Otherwise dispatches by method; nothing for a method without an operation (the
  // layer answers 501). Throws for failures that must end the exchange without an answer.
  // Request threads.
  std::optional<HttpAnswer> handle(HttpRequest& request) const;

  // True for the requests whose answer is made from fixed state without waiting: every method
  // but POST (the handoff routes read a body, take the creation lock and download). Any thread.
  static bool answers_at_once(const HttpRequest& request);

  // The request's Origin (first header, trimmed) when it is allowed, else the empty text.
  static std::string allowed_origin(const HttpRequest& request);

 private:
  // The 403 answer to a request for another host: no CORS headers, nothing else done.
  HttpAnswer refuse_host(const HttpRequest& request) const;

  // An answer with a JSON body in the answer form and the CORS headers for the request.
  static HttpAnswer json_answer(const HttpRequest& request, int status, const Json& payload);

  // The CORS preflight: 204 with the allowed methods and headers, 403 for other origins.
  HttpAnswer answer_options(const HttpRequest& request) const;
  // The status routes: /health, /v1/config and /v1/status (which takes only the status board's
  // own short lock, never one a download or a scan holds), and the status page ("/" and its
  // script and style sheet, status_page.hpp); 404 otherwise.
  HttpAnswer answer_get(const HttpRequest& request) const;
  // The handoff routes (handoff_routes.cpp): 404 and 403 before the body is read; 400 for
  // invalid input, 409 for a source-name conflict; other failures propagate (no answer).
  HttpAnswer answer_post(HttpRequest& request) const;
  // The control routes (control_routes.cpp), POST /v1/pause and /v1/resume: 403
  // {"error": "control_forbidden"} unless control_allowed, before the body is read; 400 for a
  // body that is not what the route takes; 204 once done.
  HttpAnswer answer_control(HttpRequest& request) const;
  static bool is_control_route(const HttpRequest& request);

  const BridgeConfig& config_;
  const WorkspaceLayout& layout_;
  HandoffDesk& handoffs_;
  StatusBoard& board_;
  ReturnPause& pause_;
  const HostRule host_rule_;
  const ControlAccess control_;
  mutable RefusalLog refusal_log_;
};

}  // namespace tsly
