#include "agent/handler.hpp"

#include "agent/service.hpp"
#include "common/text.hpp"

namespace tsly {

std::string BridgeHandler::_cors_origin(const HttpRequest& request) {
  std::string origin = trim_ascii(request.header("Origin").value_or(""), " \t\r\n\f\v");
  for (const char* allowed : ALLOWED_ORIGINS) {
    if (origin == allowed) return origin;
  }
  return {};
}

HttpAnswer BridgeHandler::_json(const HttpRequest& request, int status, const Json& payload) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = json_answer_text(payload);
  if (std::string origin = _cors_origin(request); !origin.empty()) {
    answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
    answer.headers.emplace_back("Vary", "Origin");
  }
  answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
  return answer;
}

std::optional<HttpAnswer> BridgeHandler::handle(HttpRequest& request) const {
  if (request.method == "GET") return do_GET(request);
  if (request.method == "OPTIONS") return do_OPTIONS(request);
  if (request.method == "POST") return do_POST(request);
  return std::nullopt;
}

HttpAnswer BridgeHandler::do_OPTIONS(const HttpRequest& request) const {
  std::string origin = _cors_origin(request);
  if (origin.empty()) return _json(request, 403, {{"error", "origin_forbidden"}});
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

HttpAnswer BridgeHandler::do_GET(const HttpRequest& request) const {
  if (request.target == "/health") return _json(request, 200, service.health());
  if (request.target == "/v1/config") return _json(request, 200, service.public_config());
  return _json(request, 404, {{"error", "not_found"}});
}

}  // namespace tsly
