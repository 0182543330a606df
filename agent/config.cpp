/*
 * Builds, reads and writes the settings record kept as a JSON file. Loading starts from the
 * defaults, overlays each stored value whose key is known, then checks the limits and the schedule
 * before it turns the stored token into plain text. A constant table of member pointers ties each
 * JSON key to its field; loading and writing both go through it, and a compile-time check holds it
 * to the shared field table. Saving protects the token again, so the plain text lives only in the
 * record.
 */
#include "agent/config.hpp"

#include <iterator>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/bandwidth_schedule.hpp"
#include "common/errors.hpp"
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
    // The order is the preference: the per-user places come before the machine-wide ones, and the
    // first hit wins.
    candidates.push_back(path_from_text(local) / "JianyingPro" / "Apps" / "JianyingPro.exe");
    candidates.push_back(path_from_text(local) / tail);
  }
  for (const char* var : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    std::string base = env_or_empty(var);
    if (!base.empty()) candidates.push_back(path_from_text(base) / tail);
  }
  for (const fs::path& candidate : candidates) {
    // With an error code, a candidate that cannot be examined counts as absent and the search goes
    // on instead of throwing.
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

// Where each field of CONFIG_FIELDS lives in the record, in the table's order. The alternatives
// follow ConfigKind: text, whole number, number.
using Member =
    std::variant<std::string BridgeConfig::*, std::int64_t BridgeConfig::*, Json BridgeConfig::*>;

// The key views a string literal, so it stays valid for the whole run.
struct KeyMember {
  std::string_view key;
  Member member;
};

// One name yields both the key text and the member pointer, so the two cannot drift apart.
// Renaming a member therefore renames its key in the file.
#define TSLY_CONFIG_MEMBER(name) \
  KeyMember {                    \
#name, &BridgeConfig::name   \
  }
// A new setting needs its entry here at the same position as in CONFIG_FIELDS, because load pairs
// the two tables by index.
constexpr KeyMember MEMBERS[] = {
    TSLY_CONFIG_MEMBER(workspace_dir),
    TSLY_CONFIG_MEMBER(platform_base_url),
    TSLY_CONFIG_MEMBER(access_token),
    TSLY_CONFIG_MEMBER(listen_host),
    TSLY_CONFIG_MEMBER(listen_port),
    TSLY_CONFIG_MEMBER(export_poll_seconds),
    TSLY_CONFIG_MEMBER(max_upload_bytes),
    TSLY_CONFIG_MEMBER(export_stable_seconds),
    TSLY_CONFIG_MEMBER(jianying_export_dir),
    TSLY_CONFIG_MEMBER(jianying_executable),
    TSLY_CONFIG_MEMBER(upload_retry_max_seconds),
    TSLY_CONFIG_MEMBER(upload_limit_kib),
    TSLY_CONFIG_MEMBER(download_limit_kib),
    TSLY_CONFIG_MEMBER(bandwidth_schedule),
};
#undef TSLY_CONFIG_MEMBER

// The members name the table's keys in its order, each of the type its kind keeps.
constexpr bool members_follow_the_table() {
  // Compared first, so the loop never indexes past the end of MEMBERS.
  if (std::size(MEMBERS) != CONFIG_FIELD_COUNT) return false;
  for (std::size_t i = 0; i < CONFIG_FIELD_COUNT; ++i) {
    // The variant's index must equal the kind's number: a std::int64_t member has index 1, so its
    // field's kind must have the value 1. This keeps the type load extracts in step with the kind
    // it checked.
    if (MEMBERS[i].key != CONFIG_FIELDS[i].key ||
        MEMBERS[i].member.index() != static_cast<std::size_t>(CONFIG_FIELDS[i].kind)) {
      return false;
    }
  }
  return true;
}
static_assert(members_follow_the_table(), "BridgeConfig's members and CONFIG_FIELDS disagree");

}  // namespace

BridgeConfig BridgeConfig::load(const fs::path& path) {
  std::error_code ec;
  // Defaults are returned only when the path is known to be absent. If the lookup itself fails,
  // control goes on to the read, so existing settings are not silently taken for missing.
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
  for (std::size_t i = 0; i < CONFIG_FIELD_COUNT; ++i) {
    const ConfigField& field = CONFIG_FIELDS[i];
    auto it = stored.find(std::string(field.key));
    if (it == stored.end()) continue;
    // Checked before the conversion, so the error can name the file, the key and both types.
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
        MEMBERS[i].member);
  }
  for (const auto& [key, kib] : {std::pair{"upload_limit_kib", config.upload_limit_kib},
                                 std::pair{"download_limit_kib", config.download_limit_kib}}) {
    // Both ends are allowed: 0 and MAX_LIMIT_KIB pass, -1 and MAX_LIMIT_KIB + 1 are refused.
    if (kib < 0 || kib > MAX_LIMIT_KIB) {
      throw std::runtime_error("config file " + path_text(path) + ": \"" + key +
                               "\" must be a whole number of KiB/s from 0 (no limit) to " +
                               std::to_string(MAX_LIMIT_KIB) + ", not " + std::to_string(kib));
    }
  }
  try {
    // Parsed only for its errors; the record keeps the schedule as text.
    BandwidthSchedule::parse(config.bandwidth_schedule);
  } catch (const InvalidInput& e) {
    throw std::runtime_error("config file " + path_text(path) + ": " + e.what());
  }
  config.access_token = unprotect_token(config.access_token);
  return config;
}

Json BridgeConfig::to_json(const std::string& token_text) const {
  Json out = Json::object();
  for (const KeyMember& field : MEMBERS) {
    const std::string key(field.key);
    // The member itself is never read here, so the plain token reaches the output only if the
    // caller passes it in.
    if (key == "access_token") {
      out[key] = token_text;
    } else {
      std::visit([&](auto member) { out[key] = this->*member; }, field.member);
    }
  }
  return out;
}

// Keys that load ignored are not in the record, so saving over the same file drops them.
void BridgeConfig::save(const fs::path& path) const {
  fs::path folder = path.parent_path();
  // A bare file name has an empty parent, which names no folder to create.
  if (!folder.empty()) fs::create_directories(folder);
  write_json_file(path, to_json(protect_token(access_token)));
}

}  // namespace tsly
