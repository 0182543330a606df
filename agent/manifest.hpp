#pragma once
// HandoffManifest: the record of one handoff, built from the page's payload, shown in the
// creation answer and stored as the handoff's manifest file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_form.hpp"

namespace tsly {

// Export file name to its SHA-256 (lower-case hex), in the order the exports were returned.
using ReturnedExports = nlohmann::ordered_map<std::string, std::string>;

// One handoff, its 23 fields in file order. Holds the plain handoff token. A record built by
// from_payload has non-empty, trimmed required fields, status "sent" and nothing returned.
struct HandoffManifest {
  std::string handoff_id;
  std::string project_id;
  std::string task_id;
  std::string source_node_id;
  std::string source_version_id;
  std::string source_media_url;
  std::string created_by;
  std::string source_file_name;
  std::string canvas_key;
  std::string project_name;
  std::string task_no;
  std::string episode_code;
  std::string scene_code;
  std::string editor = "jianying";
  std::string status = "sent";
  // Seconds since 1970-01-01 UTC; always a JSON number, kept whole when it came in whole.
  Json created_at = 0.0;
  std::string returned_file;
  std::string returned_sha256;
  ReturnedExports returned_exports;
  std::string handoff_token;
  std::string return_url;
  std::int64_t export_version = 0;
  std::string suggested_export_filename;

  // Builds a new record from the parsed payload (camelCase keys; others ignored). Throws
  // InvalidInput with "Missing handoff fields: " and the missing required keys, or with a
  // message naming the key and value that cannot be converted (true, a non-empty array or
  // object, a non-finite number, text that is not UTF-8 or holds NUL, a bad "createdAt" or
  // "exportVersion" text). Reads the system clock when "createdAt" is empty; nothing else.
  static HandoffManifest from_payload(const Json& payload);

  // The JSON object form: the 23 snake_case keys in order, the token plain.
  Json to_json() const;

  // The manifest file form: to_json() with the token protected. Throws std::runtime_error
  // when the per-user token key cannot be made.
  Json file_json() const;

  // Writes file_json() to `path` through a temporary file renamed over it. Throws
  // std::system_error when it cannot be written.
  void write_file(const std::filesystem::path& path) const;

  // Reads a manifest file into a record: values as stored, the token unprotected. Throws
  // std::runtime_error (std::system_error when the file cannot be read) when the file cannot be
  // read, is not JSON, or does not fit the record. Any thread.
  static HandoffManifest read_file(const std::filesystem::path& path);

  // A record from a parsed manifest file: values as stored, the token unprotected, absent
  // optional keys at their defaults. Throws std::runtime_error naming `what` when the value is
  // not an object, lacks a required key, holds a key that is no field, or holds a value whose
  // JSON type does not fit its field.
  static HandoffManifest from_file_json(const Json& stored, const std::string& what);

  // Every export returned so far, file name to digest: returned_exports, or in the older file
  // form that kept no map, the one return of returned_file and returned_sha256.
  ReturnedExports all_returned() const;
};

// Manifest files larger than this are not read: no record comes near it, and reading one would
// hold many times its size in memory.
constexpr std::uintmax_t MAX_MANIFEST_BYTES = 16 * 1024 * 1024;

// The bytes of a manifest file, read with that bound. Throws ManifestMismatch for a file over
// MAX_MANIFEST_BYTES (it does not fit the record) and std::system_error naming the path when
// the file cannot be read. Any thread.
std::string read_manifest_bytes(const std::filesystem::path& path);

// Whether a payload value counts as empty: null, false, 0, "", [] or {}.
bool is_empty_payload_value(const Json& value);

// The text form of payload[key], untrimmed: the text of a string, the digits of a whole number,
// the shortest decimal form of a real number, and "" for an absent or empty value. Throws
// InvalidInput naming the key for true, a non-empty array or object, a non-finite number, or
// text that is not UTF-8 or holds NUL.
std::string payload_text(const Json& payload, std::string_view key);

}  // namespace tsly
