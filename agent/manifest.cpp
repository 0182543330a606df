#include "agent/manifest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#include "common/utf8.hpp"

namespace tsly {

namespace {

// The required payload keys, in the order the missing ones are reported.
constexpr std::array<const char*, 7> REQUIRED_KEYS = {
    "handoffId",       "projectId",      "taskId",   "sourceNodeId",
    "sourceVersionId", "sourceMediaUrl", "createdBy"};

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void invalid(std::string_view key, const std::string& reason) {
  throw InvalidInput("Invalid value for handoff field \"" + std::string(key) + "\": " + reason);
}

// The text quoted for a message.
std::string quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* find(const Json& payload, std::string_view key) {
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Refuses the values no field can take: true, non-empty arrays and objects, non-finite
// numbers, and text that cannot become a name.
void check_acceptable(const Json& value, std::string_view key) {
  if (is_empty_payload_value(value)) return;
  switch (value.type()) {
    case Json::value_t::boolean:
      invalid(key, "true");
    case Json::value_t::array:
      invalid(key, "a non-empty array");
    case Json::value_t::object:
      invalid(key, "a non-empty object");
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) invalid(key, "a non-finite number");
      return;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!is_valid_utf8(text)) invalid(key, "text that is not UTF-8");
      if (text.find('\0') != std::string::npos) invalid(key, "text holding a NUL character");
      return;
    }
    default:
      return;
  }
}

// Optional sign, digits with an optional fraction, an optional exponent; ASCII only.
bool is_decimal_notation(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

bool is_whole_notation(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string_view without_plus(std::string_view s) {
  return !s.empty() && s[0] == '+' ? s.substr(1) : s;
}

Json created_at_from(const Json& value) {
  constexpr std::string_view key = "createdAt";
  check_acceptable(value, key);
  if (is_empty_payload_value(value)) return now_seconds();
  if (value.is_number()) return value;
  const std::string& raw = value.get_ref<const std::string&>();
  const std::string text = trim_white_space(raw);
  if (!is_decimal_notation(text)) invalid(key, quoted(raw) + " is not a decimal number");
  const std::string_view digits = without_plus(text);
  double seconds = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(seconds)) {
    invalid(key, quoted(raw) + " is out of range");
  }
  return seconds;
}

std::int64_t export_version_from(const Json& value) {
  constexpr std::string_view key = "exportVersion";
  check_acceptable(value, key);
  if (is_empty_payload_value(value)) return 0;
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      invalid(key, value.dump() + " is out of range");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
      invalid(key, value.dump() + " is out of range");
    }
    return static_cast<std::int64_t>(whole);
  }
  const std::string& raw = value.get_ref<const std::string&>();
  const std::string text = trim_white_space(raw);
  if (!is_whole_notation(text)) invalid(key, quoted(raw) + " is not a whole decimal number");
  const std::string_view digits = without_plus(text);
  std::int64_t version = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    invalid(key, quoted(raw) + " is out of range");
  }
  return version;
}

// The trimmed text form of an optional text field.
std::string trimmed_text(const Json& payload, std::string_view key) {
  return trim_white_space(payload_text(payload, key));
}

[[noreturn]] void unfit(const std::string& what, const std::string& reason) {
  throw std::runtime_error(what + " does not hold a handoff record: " + reason);
}

void take_text(const Json& value, const std::string& key, std::string& field,
               const std::string& what) {
  if (!value.is_string()) unfit(what, "\"" + key + "\" is " + json_type_name(value));
  field = value.get<std::string>();
}

}  // namespace

bool is_empty_payload_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

std::string payload_text(const Json& payload, std::string_view key) {
  const Json* value = find(payload, key);
  if (value == nullptr) return {};
  check_acceptable(*value, key);
  if (is_empty_payload_value(*value)) return {};
  if (value->is_string()) return value->get<std::string>();
  // Whole numbers as their digits, reals in their shortest form ("2.5", "3.0", "1e+16").
  return value->dump();
}

HandoffManifest HandoffManifest::from_payload(const Json& payload) {
  if (!payload.is_object()) throw InvalidInput("The handoff payload must be a JSON object");
  std::string missing;
  for (const char* key : REQUIRED_KEYS) {
    const Json* value = find(payload, key);
    bool absent = value == nullptr || is_empty_payload_value(*value);
    if (!absent && (value->is_string() || value->is_number())) {
      absent = trim_white_space(payload_text(payload, key)).empty();
    }
    if (absent) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) throw InvalidInput("Missing handoff fields: " + missing);

  HandoffManifest record;
  record.handoff_id = trimmed_text(payload, "handoffId");
  record.project_id = trimmed_text(payload, "projectId");
  record.task_id = trimmed_text(payload, "taskId");
  record.source_node_id = trimmed_text(payload, "sourceNodeId");
  record.source_version_id = trimmed_text(payload, "sourceVersionId");
  record.source_media_url = trimmed_text(payload, "sourceMediaUrl");
  record.created_by = trimmed_text(payload, "createdBy");
  record.source_file_name = trimmed_text(payload, "sourceFileName");
  record.canvas_key = trimmed_text(payload, "canvasKey");
  record.project_name = trimmed_text(payload, "projectName");
  record.task_no = trimmed_text(payload, "taskNo");
  record.episode_code = trimmed_text(payload, "episodeCode");
  record.scene_code = trimmed_text(payload, "sceneCode");
  // Only an empty value gives the default; white space alone gives an empty editor.
  const std::string editor = payload_text(payload, "editor");
  if (!editor.empty()) record.editor = trim_white_space(editor);
  const Json* created_at = find(payload, "createdAt");
  record.created_at = created_at_from(created_at ? *created_at : Json());
  record.handoff_token = trimmed_text(payload, "handoffToken");
  record.return_url = trimmed_text(payload, "returnUrl");
  const Json* export_version = find(payload, "exportVersion");
  record.export_version = export_version_from(export_version ? *export_version : Json());
  record.suggested_export_filename = trimmed_text(payload, "suggestedExportFileName");
  return record;
}

Json HandoffManifest::to_json() const {
  Json out = Json::object();
  out["handoff_id"] = handoff_id;
  out["project_id"] = project_id;
  out["task_id"] = task_id;
  out["source_node_id"] = source_node_id;
  out["source_version_id"] = source_version_id;
  out["source_media_url"] = source_media_url;
  out["created_by"] = created_by;
  out["source_file_name"] = source_file_name;
  out["canvas_key"] = canvas_key;
  out["project_name"] = project_name;
  out["task_no"] = task_no;
  out["episode_code"] = episode_code;
  out["scene_code"] = scene_code;
  out["editor"] = editor;
  out["status"] = status;
  out["created_at"] = created_at;
  out["returned_file"] = returned_file;
  out["returned_sha256"] = returned_sha256;
  Json exports = Json::object();
  for (const auto& [name, digest] : returned_exports) exports[name] = digest;
  out["returned_exports"] = std::move(exports);
  out["handoff_token"] = handoff_token;
  out["return_url"] = return_url;
  out["export_version"] = export_version;
  out["suggested_export_filename"] = suggested_export_filename;
  return out;
}

Json HandoffManifest::file_json() const {
  Json out = to_json();
  out["handoff_token"] = protect_token(handoff_token);
  return out;
}

void HandoffManifest::write_file(const std::filesystem::path& path) const {
  write_json_file(path, file_json());
}

HandoffManifest HandoffManifest::from_file_json(const Json& stored, const std::string& what) {
  if (!stored.is_object()) unfit(what, "it is " + json_type_name(stored) + ", not an object");
  HandoffManifest record;
  std::array<bool, REQUIRED_KEYS.size()> required_seen{};
  static const std::array<std::pair<const char*, std::string HandoffManifest::*>, 20> text_fields =
      {{{"handoff_id", &HandoffManifest::handoff_id},
        {"project_id", &HandoffManifest::project_id},
        {"task_id", &HandoffManifest::task_id},
        {"source_node_id", &HandoffManifest::source_node_id},
        {"source_version_id", &HandoffManifest::source_version_id},
        {"source_media_url", &HandoffManifest::source_media_url},
        {"created_by", &HandoffManifest::created_by},
        {"source_file_name", &HandoffManifest::source_file_name},
        {"canvas_key", &HandoffManifest::canvas_key},
        {"project_name", &HandoffManifest::project_name},
        {"task_no", &HandoffManifest::task_no},
        {"episode_code", &HandoffManifest::episode_code},
        {"scene_code", &HandoffManifest::scene_code},
        {"editor", &HandoffManifest::editor},
        {"status", &HandoffManifest::status},
        {"returned_file", &HandoffManifest::returned_file},
        {"returned_sha256", &HandoffManifest::returned_sha256},
        {"handoff_token", &HandoffManifest::handoff_token},
        {"return_url", &HandoffManifest::return_url},
        {"suggested_export_filename", &HandoffManifest::suggested_export_filename}}};
  for (const auto& [key, value] : stored.items()) {
    bool known = false;
    for (std::size_t i = 0; i < text_fields.size(); ++i) {
      if (key != text_fields[i].first) continue;
      take_text(value, key, record.*text_fields[i].second, what);
      if (i < required_seen.size()) required_seen[i] = true;
      known = true;
      break;
    }
    if (known) continue;
    if (key == "created_at") {
      if (!value.is_number() || (value.is_number_float() && !std::isfinite(value.get<double>()))) {
        unfit(what, "\"created_at\" is " + json_type_name(value));
      }
      record.created_at = value;
    } else if (key == "export_version") {
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() &&
           value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        unfit(what, "\"export_version\" is " + json_type_name(value));
      }
      record.export_version = value.get<std::int64_t>();
    } else if (key == "returned_exports") {
      if (!value.is_object()) unfit(what, "\"returned_exports\" is " + json_type_name(value));
      for (const auto& [name, digest] : value.items()) {
        if (!digest.is_string())
          unfit(what, "\"returned_exports\" holds " + json_type_name(digest));
        record.returned_exports[name] = digest.get<std::string>();
      }
    } else {
      unfit(what, "\"" + key + "\" is not a field");
    }
  }
  for (std::size_t i = 0; i < required_seen.size(); ++i) {
    if (!required_seen[i]) unfit(what, "\"" + std::string(text_fields[i].first) + "\" is missing");
  }
  record.handoff_token = unprotect_token(record.handoff_token);
  return record;
}

std::string read_manifest_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw system_failure("cannot read " + path_text(path), errno);
  // Read in blocks up to one byte past the bound, never trusting a size taken beforehand: the
  // file may grow while it is read.
  std::string bytes;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(std::min(size, MAX_MANIFEST_BYTES)) + 1);
  char block[65536];
  while (in) {
    in.read(block, sizeof block);
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > MAX_MANIFEST_BYTES) {
      throw ManifestMismatch("manifest file " + path_text(path) + " is larger than " +
                             std::to_string(MAX_MANIFEST_BYTES / (1024 * 1024)) + " MiB");
    }
  }
  if (in.bad()) throw system_failure("cannot read " + path_text(path), errno);
  return bytes;
}

HandoffManifest HandoffManifest::read_file(const std::filesystem::path& path) {
  const std::string what = "manifest file " + path_text(path);
  Json stored;
  {
    const std::string bytes = read_manifest_bytes(path);
    try {
      stored = parse_json_text(bytes, what);
    } catch (const Json::exception& e) {
      // Numbers beyond the range of a double are reported by the parser as a range error.
      throw std::runtime_error(what + " is not JSON: " + e.what());
    }
  }
  return HandoffManifest::from_file_json(stored, what);
}

}  // namespace tsly
