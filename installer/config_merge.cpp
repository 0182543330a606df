#include "installer/config_merge.hpp"

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "common/files.hpp"
#include "installer/constants.hpp"
#include "installer/text_rules.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

bool is_set(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

bool is_set(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && is_set(*it);
}

Json load_existing_config(const fs::path& path) {
  std::error_code ec;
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
  if (!config.is_object()) config = Json::object();
  auto keep_or = [&config](const char* key, Json fallback) {
    if (!is_set(config, key)) config[key] = std::move(fallback);
  };
  config["workspace_dir"] = workspace_text;
  keep_or("jianying_export_dir", exports_text);
  keep_or("listen_host", "127.0.0.1");
  keep_or("listen_port", 18787);
  keep_or("export_poll_seconds", 2.0);
  keep_or("max_upload_bytes", std::int64_t{4294967296});
  keep_or("export_stable_seconds", 2.0);
  keep_or("platform_base_url", "");
  keep_or("access_token", "");
  keep_or("jianying_executable", "");
  return config;
}

bool export_folder_follows(const std::string& old_export_dir, const std::string& old_workspace) {
  return old_export_dir.empty() ||
         same_windows_folder(windows_parent(old_export_dir), old_workspace);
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
  if (is_set(config, "workspace_dir")) return stored_text(config.at("workspace_dir"));
  return path_text(default_workspace());
}

}  // namespace tsly::installer
