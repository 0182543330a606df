/*
 * Serves the configuration table to its users: it finds a row by key, turns the row's default into
 * JSON and tests stored values against the row's kind. The table is constant, so its consistency
 * is proved while compiling and the lookups need no lock. Only an unknown key throws; a value of
 * the wrong kind just yields false, and kind_name gives the wording for a message.
 */
#include "common/config_fields.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>

namespace tsly {

namespace {

// Every default has the alternative of its field's kind, and the install places are 0 to
// CONFIG_FIELD_COUNT - 1, each once.
constexpr bool config_fields_are_consistent() {
  bool placed[CONFIG_FIELD_COUNT] = {};
  for (const ConfigField& field : CONFIG_FIELDS) {
    // ConfigKind doubles as the variant index: whole is 1, and so is std::int64_t. Reordering
    // either one alone stops the build here.
    if (field.default_value.index() != static_cast<std::size_t>(field.kind)) return false;
    // The range test must come first, since the place then indexes `placed`.
    if (field.install_place < 0 || field.install_place >= static_cast<int>(CONFIG_FIELD_COUNT) ||
        placed[field.install_place]) {
      return false;
    }
    placed[field.install_place] = true;
  }
  return true;
}
static_assert(config_fields_are_consistent(), "a config field's default or install place is off");

}  // namespace

Json ConfigField::fallback() const {
  return std::visit(
      [](auto value) {
        if constexpr (std::is_same_v<decltype(value), std::string_view>) {
          return Json(std::string(value));
        } else {
          return Json(value);
        }
      },
      default_value);
}

const ConfigField& config_field(std::string_view key) {
  for (const ConfigField& field : CONFIG_FIELDS) {
    if (field.key == key) return field;
  }
  throw std::out_of_range("no configuration field \"" + std::string(key) + "\"");
}

bool fits_kind(const Json& value, ConfigKind kind) {
  switch (kind) {
    case ConfigKind::text:
      return value.is_string();
    case ConfigKind::whole:
      // The JSON library counts unsigned values as integers too, so 9223372036854775808 gets this
      // far and is refused for not fitting 64 signed bits.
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
