/*
 * Answers requests for the status page from files held in the program. The target is matched
 * exactly against a fixed table, the matching route names an embedded file, and that file's bytes
 * go out with their content type and security headers; a target without a route or an embedded
 * file yields nothing.
 */
#include "agent/status_page.hpp"

#include <string>

namespace tsly {

namespace {

struct PageRoute {
  std::string_view target;
  std::string_view file;
  std::string_view content_type;
};

constexpr PageRoute PAGE_ROUTES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/status.js", "status.js", "text/javascript; charset=utf-8"},
    {"/status.css", "status.css", "text/css; charset=utf-8"},
    {"/favicon.svg", "tessaly-mark.svg", "image/svg+xml"},
};

std::optional<std::string_view> embedded(std::string_view name) {
  for (const EmbeddedFile& file : status_page_files()) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HttpAnswer> status_page_answer(std::string_view target) {
  for (const PageRoute& route : PAGE_ROUTES) {
    if (route.target != target) continue;
    const std::optional<std::string_view> bytes = embedded(route.file);
    if (!bytes) return std::nullopt;
    HttpAnswer answer;
    answer.body = std::string(*bytes);
    // Built after the body is filled, because Content-Length is read from the body's size.
    answer.headers = {
        {"Content-Type", std::string(route.content_type)},
        {"Content-Length", std::to_string(answer.body.size())},
        {"Content-Security-Policy", std::string(STATUS_PAGE_CSP)},
        {"X-Frame-Options", "DENY"},
    };
    return answer;
  }
  return std::nullopt;
}

}  // namespace tsly
