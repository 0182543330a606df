/*
 * Turns a request into an answer value, or into nothing for a method it does not serve. The Host
 * check comes first; after it the method picks a route function, and for GET the exact target
 * picks the body. JSON bodies are built by one helper, and a second adds the CORS headers when the
 * request's Origin is on the list. The handler refers to the service's parts and keeps its own
 * Host rule, control access and refusal log, the last being its only mutable member, since
 * handling is const.
 */
#include "agent/handler.hpp"

#include <cstdint>
#include <utility>

#include "agent/health_and_config.hpp"
#include "agent/service.hpp"
#include "agent/status_page.hpp"
#include "agent/transfer_limits.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tsly {

namespace {

// An answer with a JSON body in the answer form, without CORS headers.
HttpAnswer plain_json_answer(int status, const Json& payload) {
  HttpAnswer answer;
  answer.status = status;
  // The body is set before the headers because Content-Length is taken from its size in bytes, not
  // characters.
  answer.body = json_answer_text(payload);
  answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
  return answer;
}

// A header value as it may appear in a log line: printable ASCII, at most 200 characters.
std::string loggable(const std::string& value) {
  std::string out;
  for (unsigned char c : value.substr(0, 200)) {
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return out;
}

// The status answer's "limits".
Json limits_json(const LimitsInForce& limits) {
  Json out = Json::object();
  out["uploadBytesPerSecond"] = limits.upload_bytes_per_second;
  out["downloadBytesPerSecond"] = limits.download_bytes_per_second;
  out["source"] = limits.from_schedule ? "schedule" : "setting";
  // The key is present even without a coming change, then as null. Both branches are spelled as
  // Json because the conditional needs one common type.
  out["nextChangeAt"] = limits.next_change ? Json(*limits.next_change) : Json(nullptr);
  return out;
}

}  // namespace

BridgeHandler::BridgeHandler(BridgeService& service)
    : BridgeHandler(service, HostRule(service.config().listen_host,
                                      static_cast<std::uint16_t>(service.config().listen_port))) {}

BridgeHandler::BridgeHandler(BridgeService& service, HostRule host_rule, ControlAccess control)
    : config_(service.config()),
      layout_(service.layout()),
      handoffs_(service.handoffs()),
      board_(service.status_board()),
      pause_(service.pause()),
      host_rule_(std::move(host_rule)),
      control_(std::move(control)) {}

std::string BridgeHandler::allowed_origin(const HttpRequest& request) {
  std::string origin = trim_ascii(request.header("Origin").value_or(""), " \t\r\n\f\v");
  for (const char* allowed : ALLOWED_ORIGINS) {
    if (origin == allowed) return origin;
  }
  return {};
}

HttpAnswer BridgeHandler::json_answer(const HttpRequest& request, int status, const Json& payload) {
  HttpAnswer answer = plain_json_answer(status, payload);
  if (std::string origin = allowed_origin(request); !origin.empty()) {
    // Without an allowed origin the answer keeps its status and body and merely lacks these
    // headers, so a browser withholds it from the calling page.
    answer.headers.insert(answer.headers.begin(),
                          {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}});
  }
  return answer;
}

HttpAnswer BridgeHandler::refuse_host(const HttpRequest& request) const {
  const std::string host = request.header("Host").value_or("");
  // The raw host is the key here, while the log line gets the shortened, printable form.
  if (refusal_log_.should_log(host, RefusalLog::Clock::now())) {
    // Further requests for this host are not logged for a minute.
    log_event(LogLevel::warning, "host_refused",
              {{"client", request.peer}, {"host", loggable(host)}, {"next_line_in_s", "60"}});
  }
  return plain_json_answer(403, {{"error", "host_forbidden"}});
}

std::optional<HttpAnswer> BridgeHandler::handle(HttpRequest& request) const {
  if (!host_rule_.allows(request.header("Host"))) return refuse_host(request);
  if (request.method == "GET") return answer_get(request);
  if (request.method == "OPTIONS") return answer_options(request);
  if (request.method == "POST") {
    return is_control_route(request) ? answer_control(request) : answer_post(request);
  }
  return std::nullopt;
}

bool BridgeHandler::answers_at_once(const HttpRequest& request) {
  return request.method != "POST";
}

HttpAnswer BridgeHandler::answer_options(const HttpRequest& request) const {
  std::string origin = allowed_origin(request);
  // As the origin is empty here, json_answer adds no CORS headers to this refusal.
  if (origin.empty()) return json_answer(request, 403, {{"error", "origin_forbidden"}});
  HttpAnswer answer;
  answer.status = 204;
  answer.headers = {
      {"Access-Control-Allow-Origin", origin},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "Content-Type, Authorization, X-Jianying-Handoff-Token, X-Jianying-Filename"},
      {"Access-Control-Max-Age", "600"},
      {"Vary", "Origin"},
  };
  return answer;
}

HttpAnswer BridgeHandler::answer_get(const HttpRequest& request) const {
  if (request.target == "/health") return json_answer(request, 200, health_answer(layout_));
  if (request.target == "/v1/config")
    return json_answer(request, 200, public_config_answer(config_, layout_));
  if (request.target == "/v1/status") {
    // The board's state is taken first, then limits and pause are added from their own sources, so
    // the three are read one after another and not as one snapshot.
    Json status = board_.to_json();
    status["limits"] = limits_json(TransferLimits::process().in_force());
    status["paused"] = pause_.to_json();
    return json_answer(request, 200, status);
  }
  // Reached only when no target above matched; the page's routes are tried before the 404.
  if (std::optional<HttpAnswer> page = status_page_answer(request.target)) return std::move(*page);
  return json_answer(request, 404, {{"error", "not_found"}});
}

}  // namespace tsly
