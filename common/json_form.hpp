#pragma once
// The two JSON text forms the system writes: the file form (config.json, manifests) and the
// one-line answer form of HTTP bodies. Both keep key order, write non-ASCII as is, keep whole
// numbers whole and write reals in their shortest form with ".0" when they have no fraction.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tsly {

using Json = nlohmann::ordered_json;

// Indented by two spaces, the platform's line ends (CR LF on Windows), a final line end.
std::string json_file_text(const Json& value);

// One line, ", " between members and ": " after keys; only quotes, backslashes and control
// characters are escaped. Throws Json::type_error for strings that are not valid UTF-8.
std::string json_answer_text(const Json& value);

// Writes json_file_text(value) to `path` through a temporary file renamed over it, readable by
// the owner only: the JSON files (config.json, manifests) hold the user's paths and the
// protected token.
void write_json_file(const std::filesystem::path& path, const Json& value);

// Parses `text` as JSON after checking it is valid UTF-8. Throws std::runtime_error with a
// message naming `what` (a file or "request body") and the problem.
Json parse_json_text(const std::string& text, const std::string& what);

// Whether `value` is one of the empty values: null, false, 0, 0.0, "", [] or {}.
bool is_empty_json_value(const Json& value);

// Name of a JSON type for messages: "a string", "a whole number", "an object", ...
std::string json_type_name(const Json& value);

}  // namespace tsly
