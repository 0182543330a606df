#include "agent/handler.hpp"

#include "agent/service.hpp"
#include "common/text.hpp"

namespace tsly {

std::string BridgeHandler::allowed_origin(const HttpRequest& request) {
  std::string origin = trim_ascii(request.header("Origin").value_or(""), " \t\r\n\f\v");
  for (const char* allowed : ALLOWED_ORIGINS) {
    if (origin == allowed) return origin;
  }
  return {};
}

HttpAnswer BridgeHandler::json_answer(const HttpRequest& request, int status, const Json& payload) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = json_answer_text(payload);
  if (std::string origin = allowed_origin(request); !origin.empty()) {
    answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
    answer.headers.emplace_back("Vary", "Origin");
  }
  answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
  return answer;
}

std::optional<HttpAnswer> BridgeHandler::handle(HttpRequest& request) const {
  if (request.method == "GET") return answer_get(request);
  if (request.method == "OPTIONS") return answer_options(request);
  if (request.method == "POST") return answer_post(request);
  return std::nullopt;
}

bool BridgeHandler::answers_at_once(const HttpRequest& request) {
  return request.method != "POST";
}

HttpAnswer BridgeHandler::answer_options(const HttpRequest& request) const {
  std::string origin = allowed_origin(request);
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
  if (request.target == "/health") return json_answer(request, 200, service_.health());
  if (request.target == "/v1/config") return json_answer(request, 200, service_.public_config());
  if (request.target == "/v1/status") {
    return json_answer(request, 200, service_.status_board().to_json());
  }
  return json_answer(request, 404, {{"error", "not_found"}});
}

}  // namespace tsly
