#pragma once
// The fields of config.json, the one record both programs share: each key with the JSON kind
// its value must have, its default and the place an install adds it, in the order the service
// writes the file. The service reads and writes its configuration by this table (agent/config.cpp
// maps each key to its member) and the installer fills in missing keys from it. Immutable; any
// thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <variant>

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

// A default as the table holds it, one alternative per kind in the order of ConfigKind.
using ConfigDefault = std::variant<std::string_view, std::int64_t, double>;

struct ConfigField {
  std::string_view key;
  ConfigKind kind;
  ConfigDefault default_value;  // "" where the program finds the value itself
  // Where an install adds the key when config.json lacks it: 0 first. The install's order puts
  // the workspace, the export folder, the listening and scanning settings first, then the
  // platform, the token, the editor, the pause between tries of a return, and the transfer
  // limits.
  int install_place;

  // The default as a JSON value: a string, a whole number or a real number.
  Json fallback() const;
};

// Key, kind, default and install place.
inline constexpr ConfigField CONFIG_FIELDS[] = {
    {"workspace_dir", ConfigKind::text, "", 0},
    {"platform_base_url", ConfigKind::text, "", 7},
    {"access_token", ConfigKind::text, "", 8},
    {"listen_host", ConfigKind::text, config_default::listen_host, 2},
    {"listen_port", ConfigKind::whole, config_default::listen_port, 3},
    {"export_poll_seconds", ConfigKind::number, config_default::export_poll_seconds, 4},
    {"max_upload_bytes", ConfigKind::whole, config_default::max_upload_bytes, 5},
    {"export_stable_seconds", ConfigKind::number, config_default::export_stable_seconds, 6},
    {"jianying_export_dir", ConfigKind::text, "", 1},
    {"jianying_executable", ConfigKind::text, "", 9},
    {"upload_retry_max_seconds", ConfigKind::number, config_default::upload_retry_max_seconds, 10},
    {"upload_limit_kib", ConfigKind::whole, std::int64_t{0}, 11},
    {"download_limit_kib", ConfigKind::whole, std::int64_t{0}, 12},
    {"bandwidth_schedule", ConfigKind::text, "", 13},
};

inline constexpr std::size_t CONFIG_FIELD_COUNT = std::size(CONFIG_FIELDS);

// The field named `key`. Throws std::out_of_range for a key that is not a field.
const ConfigField& config_field(std::string_view key);

// Whether `value` has the kind `kind` asks for.
bool fits_kind(const Json& value, ConfigKind kind);

// "a string", "a whole number" or "a number", for messages.
const char* kind_name(ConfigKind kind);

}  // namespace tsly
