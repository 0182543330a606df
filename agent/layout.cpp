// The workspace layout operations of BridgeService and the containment rule.

#include "agent/layout.hpp"

#include <algorithm>

#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CANVAS_KEY_LIMIT = 180;
constexpr std::size_t DIRECTORY_NAME_LIMIT = 120;
constexpr std::size_t SHORT_PROJECT_ID_LENGTH = 8;
constexpr std::string_view UNNAMED_PROJECT = "未命名项目";

// Characters Windows does not allow in a file name, the separators included.
bool is_reserved(char32_t c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

bool is_outside_canvas_alphabet(char32_t c) {
  const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
  return !allowed;
}

// `name` with "_" after the device name it starts with ("NUL.txt" becomes "NUL_.txt"), so that
// Windows makes a file or folder of that name instead of opening the device.
std::string without_device_name(std::string name) {
  if (!winpath::names_device(name)) return name;
  std::size_t end = std::min(name.find('.'), name.size());
  while (end > 0 && name[end - 1] == ' ') --end;
  name.insert(end, "_");
  return name;
}

// The four folder names below handoffs_dir of a readable handoff.
struct ReadableParts {
  std::string project;
  std::string episode;
  std::string scene;
  std::string task;
  bool task_is_id;  // the task number cleaned to nothing, so the raw task id stands in
};

std::optional<ReadableParts> readable_parts(const HandoffManifest& record) {
  if (record.project_name.empty() || record.task_no.empty()) return std::nullopt;
  ReadableParts parts;
  const std::string short_id = first_code_points(
      BridgeService::_safe_directory_name(record.project_id, "project"), SHORT_PROJECT_ID_LENGTH);
  parts.project =
      BridgeService::_safe_directory_name(record.project_name, UNNAMED_PROJECT) + "__" + short_id;
  parts.episode = BridgeService::_safe_directory_name(record.episode_code, "EP00");
  parts.scene = BridgeService::_safe_directory_name(record.scene_code, "SC00");
  parts.task = BridgeService::_safe_directory_name(record.task_no, "");
  parts.task_is_id = parts.task.empty();
  if (parts.task_is_id) parts.task = first_code_points(record.task_id, DIRECTORY_NAME_LIMIT);
  return parts;
}

// The cleaned parts hold no separator and are never "." or "..", so one join of the four
// gives the same folder as four joins.
fs::path readable_dir(const fs::path& handoffs_dir, const ReadableParts& parts) {
  return winpath::join(handoffs_dir,
                       parts.project + '/' + parts.episode + '/' + parts.scene + '/' + parts.task);
}

fs::path handoff_dir_of(const BridgeService& service, const HandoffManifest& record,
                        const std::optional<ReadableParts>& parts) {
  if (parts) return readable_dir(service.handoffs_dir, *parts);
  const std::string canvas = BridgeService::_safe_canvas_key(record.canvas_key);
  return winpath::join(service.handoffs_dir, canvas.empty() ? record.handoff_id : canvas);
}

fs::path manifest_in(const fs::path& handoff_dir, const HandoffManifest& record) {
  if (record.canvas_key.empty()) return handoff_dir / "manifest.json";
  return winpath::join(handoff_dir / "manifests", record.handoff_id + ".json");
}

fs::path source_in(const fs::path& handoff_dir, const HandoffManifest& record,
                   std::string_view url_name) {
  return handoff_dir / "source" /
         path_from_text(BridgeService::_safe_source_name(record.source_file_name, url_name));
}

// Every layout path starts from the handoffs folder's own text, so a path reached without
// climbing out keeps that spelling. Comparing as spelled therefore implies the rule's
// case-ignoring comparison, and it also refuses a case variant of the folder reached through
// "..", which a case-sensitive disk treats as another folder.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  return winpath::is_inside(path_text(path), path_text(folder), winpath::LetterCase::exact);
}

}  // namespace

std::string BridgeService::export_filename_prefix(const HandoffManifest& record) const {
  return record.handoff_id + "__";
}

std::string BridgeService::export_filename(const HandoffManifest& record) const {
  if (!record.suggested_export_filename.empty()) return record.suggested_export_filename;
  return record.handoff_id + "__export.mp4";
}

std::string BridgeService::_safe_source_name(std::string_view source_name,
                                             std::string_view url_name) {
  std::string name;
  if (!source_name.empty()) {
    name = winpath::last_component(source_name);
  } else if (!url_name.empty()) {
    name = url_name;
  } else {
    name = "source.mp4";
  }
  name = trim_ascii(replace_runs(name, is_reserved, "_"), " .");
  if (name.empty()) name = "source";
  if (winpath::extension(name).empty()) {
    // A URL extension with characters Windows refuses (a ":" would name a data stream) is
    // cleaned like the name.
    const std::string extension = winpath::extension(winpath::last_component(url_name));
    name += extension.empty() ? ".mp4" : replace_runs(extension, is_reserved, "_");
  }
  return without_device_name(name);
}

std::string BridgeService::_safe_canvas_key(std::string_view canvas_key) {
  std::string key = replace_runs(trim_white_space(canvas_key), is_outside_canvas_alphabet, "_");
  key = trim_ascii(key, " .");
  key.resize(std::min(key.size(), CANVAS_KEY_LIMIT));  // ASCII only by now
  // Windows drops dots at the end of a name, so the cut must not leave one.
  return without_device_name(trim_ascii(key, " ."));
}

std::string BridgeService::_safe_directory_name(std::string_view value, std::string_view fallback) {
  // White space at the ends becomes a space and goes with the spaces and dots, so no separate
  // trim is needed.
  std::string name = trim_ascii(collapse_white_space(replace_runs(value, is_reserved, "_")), " .");
  // Windows drops dots and spaces at the end of a name, so the cut must not leave any.
  name = trim_ascii(first_code_points(name.empty() ? fallback : name, DIRECTORY_NAME_LIMIT), " .");
  return without_device_name(name);
}

std::optional<fs::path> BridgeService::_readable_handoff_dir(const HandoffManifest& record) const {
  const auto parts = readable_parts(record);
  if (!parts) return std::nullopt;
  return readable_dir(handoffs_dir, *parts);
}

fs::path BridgeService::_handoff_dir(const HandoffManifest& record) const {
  return handoff_dir_of(*this, record, readable_parts(record));
}

fs::path BridgeService::_manifest_path(const HandoffManifest& record) const {
  return manifest_in(_handoff_dir(record), record);
}

fs::path BridgeService::_export_dir(const HandoffManifest& record) const {
  if (auto readable = _readable_handoff_dir(record)) return *readable / "exports";
  return exports_dir;
}

fs::path BridgeService::_source_path(const HandoffManifest& record,
                                     std::string_view url_name) const {
  return source_in(_handoff_dir(record), record, url_name);
}

std::optional<std::string> containment_breach(const BridgeService& service,
                                              const HandoffManifest& record,
                                              std::string_view url_name) {
  const auto readable = readable_parts(record);
  const std::string folder_key = readable ? "taskId" : "handoffId";
  // A record text that becomes part of a path as it was sent must not name a device either.
  if (readable) {
    if (readable->task_is_id && (winpath::is_absolute_or_drive_bound(readable->task) ||
                                 winpath::any_component_names_device(readable->task))) {
      return "taskId";
    }
  } else if (BridgeService::_safe_canvas_key(record.canvas_key).empty() &&
             (winpath::is_absolute_or_drive_bound(record.handoff_id) ||
              winpath::any_component_names_device(record.handoff_id))) {
    return "handoffId";
  }
  const fs::path folder = handoff_dir_of(service, record, readable);
  if (!lies_inside(folder, service.handoffs_dir)) return folder_key;
  // The per-handoff manifest name carries the handoff id as it was sent.
  if (!record.canvas_key.empty() && (winpath::is_absolute_or_drive_bound(record.handoff_id) ||
                                     winpath::any_component_names_device(record.handoff_id))) {
    return "handoffId";
  }
  if (!lies_inside(manifest_in(folder, record), folder)) return "handoffId";
  if (!lies_inside(source_in(folder, record, url_name), folder)) return folder_key;
  return std::nullopt;
}

}  // namespace tsly
