#pragma once
// The status page the service serves to the editor's browser: one HTML page, its script, its
// style sheet and its icon, carried inside the program (embedded at build time from
// agent/status_page/ and the mark in assets/). The page only reads GET /v1/status and
// GET /health of the service that served it.

#include <optional>
#include <span>
#include <string_view>

#include "agent/http_message.hpp"

namespace tsly {

// One embedded file: its file name and its exact bytes.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// The page's files as they were at build time (a generated source).
std::span<const EmbeddedFile> status_page_files();

// The content policy every file of the page is served with: it may load only what its own
// origin serves (no inline script or style, nothing from elsewhere) and no page may frame it.
inline constexpr std::string_view STATUS_PAGE_CSP = "default-src 'self'; frame-ancestors 'none'";

// The answer to a GET of `target` when it names a file of the page ("/" the page itself,
// "/status.js" its script, "/status.css" its style sheet, "/favicon.svg" the mark; exact
// match): 200 with the file, its content type and length, STATUS_PAGE_CSP as
// Content-Security-Policy and "X-Frame-Options: DENY". Nothing for every other target. Reads
// only fixed data; any thread.
std::optional<HttpAnswer> status_page_answer(std::string_view target);

}  // namespace tsly
