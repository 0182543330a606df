/*
 * Converts a handoff record between three forms: the page's payload, the HandoffManifest in memory
 * and the JSON of a manifest file. One table, FIELDS, drives from_payload, to_json and
 * from_file_json, so a new field is mostly a new row. The payload side is lenient, turning numbers
 * into text and empty values into defaults, and refuses with InvalidInput; the file side demands
 * exact types and known keys and refuses with a runtime_error. The token passes through
 * protect_token on its way to the file and unprotect_token on its way back.
 */
#include "agent/manifest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#include "common/utf8.hpp"

namespace tsly {

namespace {

// One field of the record: its key in the manifest file, its key in the page's payload
// (nullptr for the fields the service alone sets), the member it is kept in, whose type says
// how the field is read and written, and whether the payload and the file must hold it.
struct Field {
  const char* file_key;
  // A required field needs a payload key, because from_payload builds a string from it without
  // testing for nullptr.
  const char* payload_key;
  // The type alone picks the converter. In from_payload the Json member goes to created_at_from
  // and the int64 member to export_version_from, so a second payload field of either type would be
  // parsed and reported as createdAt or exportVersion. A new type needs a branch in from_payload
  // and take_stored.
  std::variant<std::string HandoffManifest::*, Json HandoffManifest::*,
               std::int64_t HandoffManifest::*, ReturnedExports HandoffManifest::*>
      member;
  bool required = false;
};

using M = HandoffManifest;

// Every field in file order. The required ones come first, in the order missing ones are
// reported. Defaults are those of the members.
const Field FIELDS[] = {
    {"handoff_id", "handoffId", &M::handoff_id, true},
    {"project_id", "projectId", &M::project_id, true},
    {"task_id", "taskId", &M::task_id, true},
    {"source_node_id", "sourceNodeId", &M::source_node_id, true},
    {"source_version_id", "sourceVersionId", &M::source_version_id, true},
    {"source_media_url", "sourceMediaUrl", &M::source_media_url, true},
    {"created_by", "createdBy", &M::created_by, true},
    {"source_file_name", "sourceFileName", &M::source_file_name},
    {"canvas_key", "canvasKey", &M::canvas_key},
    {"project_name", "projectName", &M::project_name},
    {"task_no", "taskNo", &M::task_no},
    {"episode_code", "episodeCode", &M::episode_code},
    {"scene_code", "sceneCode", &M::scene_code},
    {"editor", "editor", &M::editor},
    {"status", nullptr, &M::status},
    {"created_at", "createdAt", &M::created_at},
    {"returned_file", nullptr, &M::returned_file},
    {"returned_sha256", nullptr, &M::returned_sha256},
    {"returned_exports", nullptr, &M::returned_exports},
    {"handoff_token", "handoffToken", &M::handoff_token},
    {"return_url", "returnUrl", &M::return_url},
    {"export_version", "exportVersion", &M::export_version},
    {"suggested_export_filename", "suggestedExportFileName", &M::suggested_export_filename},
};

double now_seconds() {
  using namespace std::chrono;
  // A duration of double keeps the fraction of a second.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Being [[noreturn]] matters: the refusing cases in check_acceptable have no break and rely on
// this call not coming back.
[[noreturn]] void invalid(std::string_view key, const std::string& reason) {
  throw InvalidInput("Invalid value for handoff field \"" + std::string(key) + "\": " + reason);
}

// The text quoted for a message.
std::string quoted(const std::string& text) {
  // The default dump throws on bytes that are not UTF-8; replacing them lets the message be built
  // for any text.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The pointer leads into `payload` and is good only while that lives unchanged. nullptr means the
// key is absent; a key holding JSON null gives a pointer to that null.
const Json* find(const Json& payload, std::string_view key) {
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Refuses the values no field can take: true, non-empty arrays and objects, non-finite
// numbers, and text that cannot become a name.
void check_acceptable(const Json& value, std::string_view key) {
  // Empty values leave first, so the messages below can speak of "true" and "non-empty" without
  // looking further.
  if (is_empty_payload_value(value)) return;
  switch (value.type()) {
    case Json::value_t::boolean:
      invalid(key, "true");
    case Json::value_t::array:
      invalid(key, "a non-empty array");
    case Json::value_t::object:
      invalid(key, "a non-empty object");
    case Json::value_t::number_float:
      // JSON has no notation for NaN or infinity, and dump would write them as null.
      if (!std::isfinite(value.get<double>())) invalid(key, "a non-finite number");
      return;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!is_valid_utf8(text)) invalid(key, "text that is not UTF-8");
      // A system call taking a C string would stop at the NUL and see a shorter name than the
      // record holds.
      if (text.find('\0') != std::string::npos) invalid(key, "text holding a NUL character");
      return;
    }
    // Whole numbers pass here; export_version_from checks their range itself.
    default:
      return;
  }
}

// Optional sign, digits with an optional fraction, an optional exponent; ASCII only.
bool is_decimal_notation(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "+" do not.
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
    // An exponent needs its own digit: "1e5" passes, "1e" and "1e+" fail.
    std::size_t exponent_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over, as the "s" in "1.5s", refuses the text.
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

// std::from_chars takes a leading minus but not a plus. The result is a view into `s`, so the
// caller's string must outlive it.
std::string_view without_plus(std::string_view s) {
  return !s.empty() && s[0] == '+' ? s.substr(1) : s;
}

// A number keeps its JSON kind, so an integer stays an integer, while text becomes a double: "
// +12.5e1 " is trimmed, loses its plus and gives 125.0. Text of white space alone is refused, not
// replaced by the current time.
Json created_at_from(const Json& value) {
  constexpr std::string_view key = "createdAt";
  check_acceptable(value, key);
  if (is_empty_payload_value(value)) return now_seconds();
  if (value.is_number()) return value;
  // Only a string can be left after the checks above; get_ref would throw on any other type.
  const std::string& raw = value.get_ref<const std::string&>();
  const std::string text = trim_white_space(raw);
  // Needed before from_chars, which would also accept "inf" and "nan".
  if (!is_decimal_notation(text)) invalid(key, quoted(raw) + " is not a decimal number");
  const std::string_view digits = without_plus(text);
  double seconds = 0;
  // from_chars ignores the locale, so the point is the decimal sign everywhere. "1e999" has valid
  // notation but fails here as out of range.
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
  // Must come before the is_number_integer test, which is also true for unsigned values; a value
  // above INT64_MAX would otherwise turn negative.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      invalid(key, value.dump() + " is out of range");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double whole = std::trunc(value.get<double>());
    // The upper bound is 2^63 and exclusive because INT64_MAX has no exact double. Written as a
    // negated range, the test also refuses NaN; casting a value outside the range would be
    // undefined.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
      invalid(key, value.dump() + " is out of range");
    }
    return static_cast<std::int64_t>(whole);
  }
  const std::string& raw = value.get_ref<const std::string&>();
  const std::string text = trim_white_space(raw);
  // Text is stricter than a number here: "2.0" is refused although the number 2.0 gives 2.
  if (!is_whole_notation(text)) invalid(key, quoted(raw) + " is not a whole decimal number");
  const std::string_view digits = without_plus(text);
  std::int64_t version = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    invalid(key, quoted(raw) + " is out of range");
  }
  return version;
}

[[noreturn]] void unfit(const std::string& what, const std::string& reason) {
  throw std::runtime_error(what + " does not hold a handoff record: " + reason);
}

// Takes a stored value into its field, refusing a JSON type that does not fit it.
void take_stored(HandoffManifest& record, const Field& field, const Json& value,
                 const std::string& what) {
  const std::string key = field.file_key;
  if (auto text = std::get_if<std::string HandoffManifest::*>(&field.member)) {
    // No conversion as in payload_text: a number stored in a text field refuses the file.
    if (!value.is_string()) unfit(what, "\"" + key + "\" is " + json_type_name(value));
    // `text` points at the member pointer inside the variant, so one star reads that pointer and
    // `.*` applies it to the record.
    record.** text = value.get<std::string>();
  } else if (auto number = std::get_if<Json HandoffManifest::*>(&field.member)) {
    if (!value.is_number() || (value.is_number_float() && !std::isfinite(value.get<double>()))) {
      unfit(what, "\"" + key + "\" is " + json_type_name(value));
    }
    record.** number = value;
  } else if (auto whole = std::get_if<std::int64_t HandoffManifest::*>(&field.member)) {
    // is_number_integer covers signed and unsigned values, hence the separate upper bound. A
    // stored 2.0 is refused, unlike in a payload.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      unfit(what, "\"" + key + "\" is " + json_type_name(value));
    }
    record.** whole = value.get<std::int64_t>();
  } else {
    // Fills the record's own map entry by entry; if a later digest is refused, the exception
    // leaves the record half filled, and from_file_json drops it.
    ReturnedExports& exports = record.*std::get<ReturnedExports HandoffManifest::*>(field.member);
    if (!value.is_object()) unfit(what, "\"" + key + "\" is " + json_type_name(value));
    for (const auto& [name, digest] : value.items()) {
      if (!digest.is_string()) unfit(what, "\"" + key + "\" holds " + json_type_name(digest));
      exports[name] = digest.get<std::string>();
    }
  }
}

}  // namespace

bool is_empty_payload_value(const Json& value) {
  return is_empty_json_value(value);
}

// Absent and empty values both give an empty text, so callers cannot tell them apart. Strings come
// back untrimmed, and unacceptable values throw InvalidInput.
std::string payload_text(const Json& payload, std::string_view key) {
  const Json* value = find(payload, key);
  if (value == nullptr) return {};
  check_acceptable(*value, key);
  if (is_empty_payload_value(*value)) return {};
  if (value->is_string()) return value->get<std::string>();
  // Whole numbers as their digits, reals in their shortest form ("2.5", "3.0", "1e+16").
  return value->dump();
}

// Works in two passes: the first gathers every missing required key into one message, the second
// converts the values.
HandoffManifest HandoffManifest::from_payload(const Json& payload) {
  if (!payload.is_object()) throw InvalidInput("The handoff payload must be a JSON object");
  std::string missing;
  for (const Field& field : FIELDS) {
    if (!field.required) continue;
    const char* key = field.payload_key;
    const Json* value = find(payload, key);
    bool absent = value == nullptr || is_empty_payload_value(*value);
    // Required text of white space alone counts as missing. Values such as true or a filled array
    // do not; the second pass refuses them with their own message.
    if (!absent && (value->is_string() || value->is_number())) {
      absent = trim_white_space(payload_text(payload, key)).empty();
    }
    if (absent) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) throw InvalidInput("Missing handoff fields: " + missing);

  HandoffManifest record;
  for (const Field& field : FIELDS) {
    // A payload cannot set these fields: a "status" sent by the page is ignored and the default
    // stays.
    if (field.payload_key == nullptr) continue;
    const std::string_view key = field.payload_key;
    if (auto text = std::get_if<std::string HandoffManifest::*>(&field.member)) {
      // Only an empty value leaves the default; white space alone gives an empty text.
      const std::string value = payload_text(payload, key);
      if (!value.empty()) record.** text = trim_white_space(value);
      continue;
    }
    const Json* found = find(payload, key);
    // An absent key is handed on as JSON null, so the converters treat both alike.
    const Json value = found ? *found : Json();
    if (auto number = std::get_if<Json HandoffManifest::*>(&field.member)) {
      record.** number = created_at_from(value);
    } else if (auto whole = std::get_if<std::int64_t HandoffManifest::*>(&field.member)) {
      record.** whole = export_version_from(value);
    }
  }
  return record;
}

// Writes every field, defaults included, with the token as it is held in memory; file_json is the
// form meant for disk.
Json HandoffManifest::to_json() const {
  Json out = Json::object();
  for (const Field& field : FIELDS) {
    std::visit(
        [&](auto member) {
          Json& value = out[field.file_key];
          if constexpr (std::is_same_v<decltype(member), ReturnedExports HandoffManifest::*>) {
            // Starting from an object makes an empty map come out as {}; a null would be refused
            // by take_stored on reading.
            value = Json::object();
            for (const auto& [name, digest] : this->*member) value[name] = digest;
          } else {
            value = this->*member;
          }
        },
        field.member);
  }
  return out;
}

Json HandoffManifest::file_json() const {
  Json out = to_json();
  // from_file_json reverses this with unprotect_token, so the two must change together.
  out["handoff_token"] = protect_token(handoff_token);
  return out;
}

void HandoffManifest::write_file(const std::filesystem::path& path) const {
  write_json_file(path, file_json());
}

HandoffManifest HandoffManifest::from_file_json(const Json& stored, const std::string& what) {
  if (!stored.is_object()) unfit(what, "it is " + json_type_name(stored) + ", not an object");
  HandoffManifest record;
  // Runs parallel to FIELDS. It records presence, not content, so a required field stored as an
  // empty text is accepted.
  std::array<bool, std::size(FIELDS)> seen{};
  for (const auto& [key, value] : stored.items()) {
    // Bound by name: clang 14 (the fuzz build) cannot capture a structured binding.
    const Field* field = std::find_if(std::begin(FIELDS), std::end(FIELDS),
                                      [&name = key](const Field& f) { return name == f.file_key; });
    // One unknown key refuses the whole file, so removing or renaming a row makes manifests that
    // hold the old key unreadable. Adding an optional row does not, since absent optional fields
    // keep their defaults.
    if (field == std::end(FIELDS)) unfit(what, "\"" + key + "\" is not a field");
    take_stored(record, *field, value, what);
    seen[field - std::begin(FIELDS)] = true;
  }
  for (std::size_t i = 0; i < std::size(FIELDS); ++i) {
    if (FIELDS[i].required && !seen[i]) {
      unfit(what, "\"" + std::string(FIELDS[i].file_key) + "\" is missing");
    }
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
  // The size is only a hint for the allocation, capped so that a huge file does not reserve its
  // full length; a failed lookup just skips it.
  if (!ec) bytes.reserve(static_cast<std::size_t>(std::min(size, MAX_MANIFEST_BYTES)) + 1);
  char block[65536];
  while (in) {
    in.read(block, sizeof block);
    // The last read usually comes up short and sets the fail bit, yet gcount still tells how many
    // bytes arrived, so they are appended before the loop tests the stream.
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
    // Tested after each block, so the buffer passes the bound by at most one block.
    if (bytes.size() > MAX_MANIFEST_BYTES) {
      throw ManifestMismatch("manifest file " + path_text(path) + " is larger than " +
                             std::to_string(MAX_MANIFEST_BYTES / (1024 * 1024)) + " MiB");
    }
  }
  // Reaching the end sets eof and fail but not bad, which marks a real read error.
  if (in.bad()) throw system_failure("cannot read " + path_text(path), errno);
  return bytes;
}

HandoffManifest HandoffManifest::read_file(const std::filesystem::path& path) {
  const std::string what = "manifest file " + path_text(path);
  Json stored;
  {
    // The read stands outside the try, so its failures pass on unchanged and only parser errors
    // are reworded. The inner scope frees the raw text before the record is built.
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

// The single returned_file and returned_sha256 pair counts only when the map is empty and both are
// set; otherwise the map is given as it is, possibly empty. The result is a copy, so changing it
// leaves the record alone.
ReturnedExports HandoffManifest::all_returned() const {
  if (returned_exports.empty() && !returned_file.empty() && !returned_sha256.empty()) {
    return ReturnedExports{{returned_file, returned_sha256}};
  }
  return returned_exports;
}

}  // namespace tsly
