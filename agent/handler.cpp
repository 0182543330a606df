#include "agent/handler.hpp"

#include "agent/service.hpp"

namespace tsly {

namespace {

bool is_http_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string trim_ascii(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_http_space(text[begin])) ++begin;
  while (end > begin && is_http_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string BridgeHandler::_cors_origin(const HttpRequest& request) {
  std::string origin = trim_ascii(request.header("Origin").value_or(""));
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
