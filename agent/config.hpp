#pragma once
// BridgeConfig: the service's settings and the content of config.json.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/config_fields.hpp"
#include "common/json_form.hpp"

namespace tsly {

// One member per field of CONFIG_FIELDS, in file order: the table gives each key, its kind and
// its default, and agent/config.cpp maps the keys to these members (checked when it compiles).
// The access token is held plain here and stored protected. The "seconds" fields keep the JSON
// number as stored, so a whole number stays whole and a real keeps its form when the file is
// written back.
struct BridgeConfig {
  std::string workspace_dir;
  std::string platform_base_url;
  std::string access_token;
  std::string listen_host = config_default::listen_host;
  std::int64_t listen_port = config_default::listen_port;
  Json export_poll_seconds = config_default::export_poll_seconds;
  std::int64_t max_upload_bytes = config_default::max_upload_bytes;
  Json export_stable_seconds = config_default::export_stable_seconds;
  std::string jianying_export_dir;
  std::string jianying_executable;
  // The longest pause between two tries of a return that failed.
  Json upload_retry_max_seconds = config_default::upload_retry_max_seconds;
  // Transfer limits in KiB/s, 0 for none, and the weekly schedule that sets others for given
  // days and hours ("" for none; see agent/bandwidth.hpp for its form).
  std::int64_t upload_limit_kib = 0;
  std::int64_t download_limit_kib = 0;
  std::string bandwidth_schedule;

  // The record with the default workspace and the detected editor path; searches every call.
  static BridgeConfig defaults();

  // Reads config.json: defaults when nothing exists at `path`; stored values of known keys
  // replace the defaults; unknown keys are ignored. Throws std::runtime_error naming the file
  // and the problem when it cannot be read, is not UTF-8, not JSON, not an object, holds a
  // value of the wrong JSON type for its key, a negative transfer limit or a wrong
  // bandwidth_schedule (the message quotes the wrong entry).
  static BridgeConfig load(const std::filesystem::path& path);

  // Writes every key of CONFIG_FIELDS in order, the token protected, creating the folder
  // first. Throws std::system_error when the folder or file cannot be written.
  void save(const std::filesystem::path& path) const;

  // Every key of CONFIG_FIELDS in order; `access_token` as given by `token_text`.
  Json to_json(const std::string& token_text) const;

  double poll_seconds() const { return export_poll_seconds.get<double>(); }
  double stable_seconds() const { return export_stable_seconds.get<double>(); }
  double retry_max_seconds() const { return upload_retry_max_seconds.get<double>(); }
};

// LOCALAPPDATA\TSLY\JianyingBridge, or ~/.tsly/jianying-bridge when LOCALAPPDATA is unset or
// empty. Reads the environment at each call.
std::filesystem::path default_root();

// The first existing editor program among the usual install places, or the empty text.
// Candidates whose environment variable is unset or empty are skipped, so nothing is ever
// looked up relative to the working folder.
std::string detect_jianying_executable();

}  // namespace tsly
