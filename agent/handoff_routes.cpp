// The POST routes of the API: checking a source name and creating a handoff.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "agent/handler.hpp"
#include "agent/handoff_desk.hpp"
#include "agent/launch.hpp"
#include "agent/manifest.hpp"
#include "agent/settling.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX_BODY_BYTES = 1000000;

// Reads "Content-Length" as a decimal whole number; absent or empty counts as 0. A number too
// long to hold is simply over every limit.
std::uint64_t content_length(const HttpRequest& request) {
  const std::string text = request.header("Content-Length").value_or("");
  if (text.empty()) return 0;
  if (const auto length = parse_content_length(text)) return *length;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  throw InvalidInput("Content-Length is not a whole number: " + text);
}

Json read_payload(HttpRequest& request) {
  const std::uint64_t length = content_length(request);
  if (length == 0 || length > MAX_BODY_BYTES) throw InvalidInput("Invalid request body");
  std::string body = request.read_body(static_cast<std::size_t>(length));
  if (!is_valid_utf8(body)) throw InvalidInput("Request body is not UTF-8 text");
  Json payload;
  try {
    payload = Json::parse(body);
  } catch (const Json::exception& e) {  // syntax, and numbers out of range
    throw InvalidInput(std::string("Request body is not JSON: ") + e.what());
  }
  if (!payload.is_object()) {
    throw InvalidInput("Request body must be a JSON object, not " + json_type_name(payload));
  }
  return payload;
}

// What a refusal's message says before its first ":", at most 120 bytes: the messages quote
// what the client sent (URLs with their query, bits of the body) after that.
std::string refusal_reason(const std::string& message) {
  std::string reason = message.substr(0, message.find(':'));
  if (reason.size() > 120) reason.resize(120);
  return valid_utf8(reason);
}

// The first entry of the folder in path order, or nothing when it is empty or missing: the
// source of a handoff that has no file of its own (its folder may hold other handoffs' ones).
std::optional<fs::path> first_entry(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (entries.empty()) return std::nullopt;
  return *std::min_element(entries.begin(), entries.end());
}

}  // namespace

HttpAnswer BridgeHandler::answer_post(HttpRequest& request) const {
  const bool check = request.target == "/v1/handoffs/check";
  if (!check && request.target != "/v1/handoffs") {
    return json_answer(request, 404, {{"error", "not_found"}});
  }
  if (request.header("Origin") && allowed_origin(request).empty()) {
    return json_answer(request, 403, {{"error", "origin_forbidden"}});
  }
  try {
    Json payload = read_payload(request);
    if (check) return json_answer(request, 200, handoffs_.check_source_name(payload));

    const double started = steady_seconds();
    auto [record, places, source] = handoffs_.create_handoff(payload);
    const double seconds = steady_seconds() - started;
    std::error_code ec;
    const std::uintmax_t bytes = source ? fs::file_size(*source, ec) : 0;
    log_event(LogLevel::info, "handoff_taken",
              {{"handoff", record.handoff_id},
               {"source_bytes", std::to_string(ec ? 0 : bytes)},
               {"seconds", seconds_text(seconds)},
               {"mib_per_s", mib_per_second_text(ec ? 0 : bytes, seconds)}});
    if (!source) source = first_entry(places.source.parent_path());
    Json answer = Json::object();
    answer["handoff"] = record.to_json();
    answer["workspaceDir"] = path_text(layout_.root());
    answer["sourcePath"] = source ? path_text(*source) : "";
    answer["exportDir"] = path_text(places.export_dir);
    answer["exportFilePrefix"] = WorkspaceLayout::export_filename_prefix(record);
    answer["suggestedExportFileName"] = WorkspaceLayout::export_filename(record);
    answer["jianyingLaunchStatus"] = launch_jianying(config_, source);
    return json_answer(request, 201, answer);
  } catch (const AlreadyExists& e) {
    log_event(LogLevel::warning, check ? "handoff_check_refused" : "handoff_refused",
              {{"status", "409"}, {"reason", refusal_reason(e.what())}});
    return json_answer(request, 409,
                       {{"error", valid_utf8(e.what())}, {"code", "source_name_conflict"}});
  } catch (const InvalidInput& e) {
    // Messages quote what the client sent (a header, the JSON parser's last bytes, which can
    // end inside a character), and the answer must stay UTF-8 JSON.
    log_event(LogLevel::warning, check ? "handoff_check_refused" : "handoff_refused",
              {{"status", "400"}, {"reason", refusal_reason(e.what())}});
    return json_answer(request, 400, {{"error", valid_utf8(e.what())}});
  }
}

}  // namespace tsly
