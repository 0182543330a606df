// The control routes of the loopback API: pausing and resuming returns. Only the user's own
// programs may use them (control.hpp); the status page's buttons and the settings program's
// --pause and --resume send them.

#include <cmath>
#include <optional>
#include <string>

#include "agent/handler.hpp"
#include "agent/return_pause.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tsly {

namespace {

// The longest pause asked for in minutes: a year.
constexpr std::int64_t MAX_PAUSE_MINUTES = 525600;
constexpr std::uint64_t MAX_CONTROL_BODY_BYTES = 4096;

// The body as a JSON object; an empty body is {}.
Json control_payload(HttpRequest& request) {
  const std::string text = request.header("Content-Length").value_or("");
  std::optional<std::uint64_t> length =
      text.empty() ? std::optional<std::uint64_t>(0) : parse_content_length(text);
  if (!length || *length > MAX_CONTROL_BODY_BYTES) throw InvalidInput("Invalid request body");
  if (*length == 0) return Json::object();
  const std::string body = request.read_body(static_cast<std::size_t>(*length));
  Json payload;
  try {
    payload = Json::parse(body);
  } catch (const Json::exception&) {
    throw InvalidInput("Request body is not JSON");
  }
  if (!payload.is_object()) throw InvalidInput("Request body must be a JSON object");
  return payload;
}

// When a pause asked for by `payload` ends: nothing for {} (until resumed).
std::optional<double> pause_end(const Json& payload, double now) {
  const auto minutes = payload.find("minutes");
  const auto until = payload.find("until");
  if (minutes != payload.end() && until != payload.end()) {
    throw InvalidInput("Give either \"minutes\" or \"until\", not both");
  }
  if (minutes != payload.end()) {
    if (!minutes->is_number_integer() || minutes->get<std::int64_t>() < 1 ||
        minutes->get<std::int64_t>() > MAX_PAUSE_MINUTES) {
      throw InvalidInput("\"minutes\" must be a whole number from 1 to " +
                         std::to_string(MAX_PAUSE_MINUTES));
    }
    return std::floor(now) + 60.0 * static_cast<double>(minutes->get<std::int64_t>());
  }
  if (until != payload.end()) {
    if (*until != "tomorrow") throw InvalidInput("\"until\" must be \"tomorrow\"");
    return tomorrow_at_eight(now);
  }
  return std::nullopt;
}

}  // namespace

bool BridgeHandler::is_control_route(const HttpRequest& request) {
  return request.target == "/v1/pause" || request.target == "/v1/resume";
}

HttpAnswer BridgeHandler::answer_control(HttpRequest& request) const {
  if (!control_allowed(request, control_)) {
    log_event(LogLevel::warning, "control_refused",
              {{"client", request.peer}, {"route", request.target}});
    return json_answer(request, 403, {{"error", "control_forbidden"}});
  }
  try {
    const Json payload = control_payload(request);
    if (request.target == "/v1/pause") {
      pause_.pause(pause_end(payload, pause_.now()));
    } else {
      pause_.resume();
    }
  } catch (const InvalidInput& e) {
    return json_answer(request, 400, {{"error", valid_utf8(e.what())}});
  }
  HttpAnswer answer;
  answer.status = 204;
  return answer;
}

}  // namespace tsly
