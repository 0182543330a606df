/*
 * Reads the stored configuration tolerantly and merges new choices into it, entirely in memory;
 * the callers receive the changed object and nothing is written here. The merge functions take the
 * configuration by value and turn anything but an object into an empty one before they set keys.
 * is_set decides throughout whether a stored value counts, so a key that is present but empty is
 * treated like a missing one when defaults or old folders are looked up.
 */
#include "installer/config_merge.hpp"

#include <stdexcept>
#include <system_error>

#include "common/bandwidth_schedule.hpp"
#include "common/config_fields.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "installer/constants.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

bool is_set(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !is_empty_json_value(*it);
}

Json load_existing_config(const fs::path& path) {
  std::error_code ec;
  // With the error code overload, a failed file query also ends here as "no file" instead of
  // throwing.
  if (!fs::is_regular_file(path, ec)) return Json::object();
  try {
    Json value = parse_json_text(read_file(path), "config file " + path_text(path));
    return value.is_object() ? value : Json::object();
  } catch (const std::runtime_error&) {
    // Unreadable, not UTF-8 or not JSON: the install starts from an empty object (a
    // std::system_error from the read is a runtime_error too).
    return Json::object();
  }
}

Json load_existing_config() {
  return load_existing_config(installed_config());
}

Json merge_install_config(Json config, const std::string& workspace_text,
                          const std::string& exports_text) {
  // The fields in the order an install adds missing keys; the file the service writes back
  // follows the table's own order instead.
  const ConfigField* install_order[CONFIG_FIELD_COUNT];
  // The array starts uninitialised, so the install_place values must be distinct and cover 0 to
  // CONFIG_FIELD_COUNT - 1; a gap would leave a wild pointer for the loop below.
  for (const ConfigField& field : CONFIG_FIELDS) install_order[field.install_place] = &field;
  if (!config.is_object()) config = Json::object();
  // Written before the loop, which then finds the key set and does not replace the chosen
  // workspace with the table's default.
  config["workspace_dir"] = workspace_text;
  for (const ConfigField* field : install_order) {
    const std::string key(field->key);
    if (is_set(config, key.c_str())) continue;
    config[key] = key == "jianying_export_dir" ? Json(exports_text) : field->fallback();
  }
  return config;
}

Json apply_transfer_choices(Json config, const TransferChoices& choices) {
  if (!config.is_object()) config = Json::object();
  // The test is whether a value was given, not whether it is nonzero: a given 0 is stored and
  // lifts an earlier limit.
  if (choices.upload_limit_kib) config["upload_limit_kib"] = *choices.upload_limit_kib;
  if (choices.bandwidth_schedule) config["bandwidth_schedule"] = *choices.bandwidth_schedule;
  return config;
}

std::optional<std::string> check_bandwidth_schedule(const std::string& text) {
  if (!is_valid_utf8(text)) return "the bandwidth schedule is not UTF-8 text";
  if (text.find_first_of("\r\n") != std::string::npos) {
    return "the bandwidth schedule must be one line";
  }
  // The service's own reading: what it would refuse at start is refused here.
  try {
    // Parsed only for its error; the result is dropped. Exceptions other than InvalidInput pass
    // through to the caller.
    BandwidthSchedule::parse(text);
  } catch (const InvalidInput& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

ListenPlace listen_place(const Json& config) {
  ListenPlace place{config_default::listen_host, config_default::listen_port};
  // Each field falls back on its own, so a bad port does not discard a good host. The type is
  // checked before the value is read: a port stored as the text "8080" gives the default.
  if (auto it = config.find("listen_host");
      it != config.end() && it->is_string() && !it->get<std::string>().empty()) {
    place.host = it->get<std::string>();
  }
  if (auto it = config.find("listen_port");
      it != config.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
    place.port = it->get<std::int64_t>();
  }
  return place;
}

bool export_folder_follows(const std::string& old_export_dir, const std::string& old_workspace) {
  // With the old workspace "D:\ws", an export folder "D:\ws\exports" follows it, while
  // "D:\ws\a\exports" does not, because only the direct parent counts.
  return old_export_dir.empty() ||
         winpath::same_folder(winpath::parent(old_export_dir), old_workspace);
}

namespace {

// A stored value as text: a string as it is, anything else in its JSON form.
std::string stored_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_answer_text(value);
}

}  // namespace

Json merge_settings_config(Json config, const std::string& workspace_text,
                           const std::string& exports_text) {
  if (!config.is_object()) config = Json::object();
  // Both old values must be read before workspace_dir is overwritten below; otherwise the export
  // folder would be compared with the new workspace.
  std::string old_workspace = is_set(config, "workspace_dir")
                                  ? path_text(expand_home(stored_text(config["workspace_dir"])))
                                  : std::string();
  std::string old_export =
      is_set(config, "jianying_export_dir") ? stored_text(config["jianying_export_dir"]) : "";
  config["workspace_dir"] = workspace_text;
  if (export_folder_follows(old_export, old_workspace))
    config["jianying_export_dir"] = exports_text;
  return config;
}

std::string initial_workspace_text(const Json& config) {
  // Returned as stored, without expanding a leading "~", so the user sees the text as it was
  // written.
  if (is_set(config, "workspace_dir")) return stored_text(config.at("workspace_dir"));
  return path_text(default_workspace());
}

}  // namespace tsly::installer
