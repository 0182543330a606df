#include "agent/config.hpp"

#include <stdexcept>
#include <system_error>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/token.hpp"

namespace tsly {

namespace fs = std::filesystem;

fs::path default_root() {
  std::string local = env_or_empty("LOCALAPPDATA");
  if (!local.empty()) return path_from_text(local) / "TSLY" / "JianyingBridge";
  return home_dir() / ".tsly" / "jianying-bridge";
}

std::string detect_jianying_executable() {
  const fs::path tail = fs::path("JianyingPro") / "JianyingPro.exe";
  std::vector<fs::path> candidates;
  std::string local = env_or_empty("LOCALAPPDATA");
  if (!local.empty()) {
    candidates.push_back(path_from_text(local) / "JianyingPro" / "Apps" / "JianyingPro.exe");
    candidates.push_back(path_from_text(local) / tail);
  }
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    std::string base = env_or_empty(var);
    if (!base.empty()) candidates.push_back(path_from_text(base) / tail);
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return path_text(candidate);
  }
  return {};
}

BridgeConfig BridgeConfig::defaults() {
  BridgeConfig config;
  config.workspace_dir = path_text(default_root() / "workspace");
  config.jianying_executable = detect_jianying_executable();
  return config;
}

namespace {

enum class Kind { Text, Whole, Number };

void check_kind(const Json& value, const std::string& key, Kind kind, const fs::path& path) {
  bool ok = kind == Kind::Text    ? value.is_string()
            : kind == Kind::Whole ? value.is_number_integer()
                                  : value.is_number();
  if (ok && kind == Kind::Whole && value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    ok = false;
  }
  if (!ok) {
    const char* expected = kind == Kind::Text    ? "a string"
                           : kind == Kind::Whole ? "a whole number"
                                                 : "a number";
    throw std::runtime_error("config file " + path_text(path) + ": \"" + key + "\" must be " +
                             expected + ", not " + json_type_name(value));
  }
}

}  // namespace

BridgeConfig BridgeConfig::load(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return defaults();
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const std::system_error& e) {
    throw std::runtime_error("config file " + path_text(path) +
                             " cannot be read: " + e.code().message());
  }
  Json stored = parse_json_text(bytes, "config file " + path_text(path));
  if (!stored.is_object()) {
    throw std::runtime_error("config file " + path_text(path) + " must hold a JSON object, not " +
                             json_type_name(stored));
  }
  BridgeConfig config = defaults();
  auto take_text = [&](const char* key, std::string& field) {
    if (!stored.contains(key)) return;
    check_kind(stored[key], key, Kind::Text, path);
    field = stored[key].get<std::string>();
  };
  auto take_whole = [&](const char* key, std::int64_t& field) {
    if (!stored.contains(key)) return;
    check_kind(stored[key], key, Kind::Whole, path);
    field = stored[key].get<std::int64_t>();
  };
  auto take_number = [&](const char* key, Json& field) {
    if (!stored.contains(key)) return;
    check_kind(stored[key], key, Kind::Number, path);
    field = stored[key];
  };
  take_text("workspace_dir", config.workspace_dir);
  take_text("platform_base_url", config.platform_base_url);
  take_text("access_token", config.access_token);
  take_text("listen_host", config.listen_host);
  take_whole("listen_port", config.listen_port);
  take_number("export_poll_seconds", config.export_poll_seconds);
  take_whole("max_upload_bytes", config.max_upload_bytes);
  take_number("export_stable_seconds", config.export_stable_seconds);
  take_text("jianying_export_dir", config.jianying_export_dir);
  take_text("jianying_executable", config.jianying_executable);
  config.access_token = unprotect_token(config.access_token);
  return config;
}

Json BridgeConfig::to_json(const std::string& token_text) const {
  Json out = Json::object();
  out["workspace_dir"] = workspace_dir;
  out["platform_base_url"] = platform_base_url;
  out["access_token"] = token_text;
  out["listen_host"] = listen_host;
  out["listen_port"] = listen_port;
  out["export_poll_seconds"] = export_poll_seconds;
  out["max_upload_bytes"] = max_upload_bytes;
  out["export_stable_seconds"] = export_stable_seconds;
  out["jianying_export_dir"] = jianying_export_dir;
  out["jianying_executable"] = jianying_executable;
  return out;
}

void BridgeConfig::save(const fs::path& path) const {
  fs::path folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  write_json_file(path, to_json(protect_token(access_token)));
}

}  // namespace tsly
