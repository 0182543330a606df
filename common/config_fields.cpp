#include "common/config_fields.hpp"

#include <stdexcept>
#include <string>

namespace tsly {

const std::vector<ConfigField>& config_fields() {
  static const std::vector<ConfigField> fields = {
      {"workspace_dir", ConfigKind::text, ""},
      {"platform_base_url", ConfigKind::text, ""},
      {"access_token", ConfigKind::text, ""},
      {"listen_host", ConfigKind::text, config_default::listen_host},
      {"listen_port", ConfigKind::whole, config_default::listen_port},
      {"export_poll_seconds", ConfigKind::number, config_default::export_poll_seconds},
      {"max_upload_bytes", ConfigKind::whole, config_default::max_upload_bytes},
      {"export_stable_seconds", ConfigKind::number, config_default::export_stable_seconds},
      {"jianying_export_dir", ConfigKind::text, ""},
      {"jianying_executable", ConfigKind::text, ""},
      {"upload_retry_max_seconds", ConfigKind::number, config_default::upload_retry_max_seconds},
  };
  return fields;
}

const ConfigField& config_field(std::string_view key) {
  for (const ConfigField& field : config_fields()) {
    if (field.key == key) return field;
  }
  throw std::out_of_range("no configuration field \"" + std::string(key) + "\"");
}

bool fits_kind(const Json& value, ConfigKind kind) {
  switch (kind) {
    case ConfigKind::text:
      return value.is_string();
    case ConfigKind::whole:
      return value.is_number_integer() &&
             !(value.is_number_unsigned() &&
               value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    case ConfigKind::number:
      return value.is_number();
  }
  return false;
}

const char* kind_name(ConfigKind kind) {
  switch (kind) {
    case ConfigKind::text:
      return "a string";
    case ConfigKind::whole:
      return "a whole number";
    case ConfigKind::number:
      return "a number";
  }
  return "";
}

}  // namespace tsly
