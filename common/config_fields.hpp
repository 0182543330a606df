#pragma once
// The fields of config.json, the one record both programs share: each key with the JSON kind
// its value must have and its default, in the order the service writes the file. The service
// reads and writes its configuration by this table and the installer fills in missing keys
// from it. Immutable; any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json_form.hpp"

namespace tsly {

// The defaults that are the same on every machine. `workspace_dir` and `jianying_executable`
// have none here: each program finds them on the machine; the rest default to the empty text.
namespace config_default {
inline constexpr const char* listen_host = "127.0.0.1";
inline constexpr std::int64_t listen_port = 18787;
inline constexpr double export_poll_seconds = 2.0;
inline constexpr std::int64_t max_upload_bytes = 4294967296;
inline constexpr double export_stable_seconds = 2.0;
inline constexpr double upload_retry_max_seconds = 300.0;
}  // namespace config_default

// What a stored value must be: a string, a whole number that fits in 64 signed bits, or any
// number (kept as stored, so a whole number stays whole and a real keeps its form).
enum class ConfigKind { text, whole, number };

struct ConfigField {
  std::string_view key;
  ConfigKind kind;
  Json fallback;  // the default; "" where the program finds the value itself
};

// The eleven fields in file order.
const std::vector<ConfigField>& config_fields();

// The field named `key`. Throws std::out_of_range for a key that is not a field.
const ConfigField& config_field(std::string_view key);

// Whether `value` has the kind `kind` asks for.
bool fits_kind(const Json& value, ConfigKind kind);

// "a string", "a whole number" or "a number", for messages.
const char* kind_name(ConfigKind kind);

}  // namespace tsly
