#include "agent/config.hpp"

#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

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

// Where each field of config_fields() lives in the record.
using Member =
    std::variant<std::string BridgeConfig::*, std::int64_t BridgeConfig::*, Json BridgeConfig::*>;

Member member_of(std::string_view key) {
  static const std::pair<std::string_view, Member> members[] = {
      {"workspace_dir", &BridgeConfig::workspace_dir},
      {"platform_base_url", &BridgeConfig::platform_base_url},
      {"access_token", &BridgeConfig::access_token},
      {"listen_host", &BridgeConfig::listen_host},
      {"listen_port", &BridgeConfig::listen_port},
      {"export_poll_seconds", &BridgeConfig::export_poll_seconds},
      {"max_upload_bytes", &BridgeConfig::max_upload_bytes},
      {"export_stable_seconds", &BridgeConfig::export_stable_seconds},
      {"jianying_export_dir", &BridgeConfig::jianying_export_dir},
      {"jianying_executable", &BridgeConfig::jianying_executable},
      {"upload_retry_max_seconds", &BridgeConfig::upload_retry_max_seconds},
  };
  for (const auto& [name, member] : members) {
    if (name == key) return member;
  }
  throw std::logic_error("configuration field without a member: " + std::string(key));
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
  for (const ConfigField& field : config_fields()) {
    auto it = stored.find(std::string(field.key));
    if (it == stored.end()) continue;
    if (!fits_kind(*it, field.kind)) {
      throw std::runtime_error("config file " + path_text(path) + ": \"" + std::string(field.key) +
                               "\" must be " + kind_name(field.kind) + ", not " +
                               json_type_name(*it));
    }
    std::visit(
        [&](auto member) {
          using Value = std::remove_reference_t<decltype(config.*member)>;
          config.*member = it->get<Value>();
        },
        member_of(field.key));
  }
  config.access_token = unprotect_token(config.access_token);
  return config;
}

Json BridgeConfig::to_json(const std::string& token_text) const {
  Json out = Json::object();
  for (const ConfigField& field : config_fields()) {
    const std::string key(field.key);
    if (key == "access_token") {
      out[key] = token_text;
    } else {
      std::visit([&](auto member) { out[key] = this->*member; }, member_of(field.key));
    }
  }
  return out;
}

void BridgeConfig::save(const fs::path& path) const {
  fs::path folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  write_json_file(path, to_json(protect_token(access_token)));
}

}  // namespace tsly
