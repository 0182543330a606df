
#include "agent/layout.hpp"

#include <algorithm>

#include "agent/config.hpp"
#include "agent/manifest.hpp"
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
      WorkspaceLayout::safe_directory_name(record.project_id, "project"), SHORT_PROJECT_ID_LENGTH);
  parts.project =
      WorkspaceLayout::safe_directory_name(record.project_name, UNNAMED_PROJECT) + "__" + short_id;
  parts.episode = WorkspaceLayout::safe_directory_name(record.episode_code, "EP00");
  parts.scene = WorkspaceLayout::safe_directory_name(record.scene_code, "SC00");
  parts.task = WorkspaceLayout::safe_directory_name(record.task_no, "");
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

fs::path handoff_dir_of(const fs::path& handoffs_dir, const HandoffManifest& record,
                        const std::optional<ReadableParts>& parts) {
  if (parts) return readable_dir(handoffs_dir, *parts);
  const std::string canvas = WorkspaceLayout::safe_canvas_key(record.canvas_key);
  return winpath::join(handoffs_dir, canvas.empty() ? record.handoff_id : canvas);
}

fs::path manifest_in(const fs::path& handoff_dir, const HandoffManifest& record) {
  if (record.canvas_key.empty()) return handoff_dir / MANIFEST_FILE;
  return winpath::join(handoff_dir / MANIFESTS_FOLDER, record.handoff_id + ".json");
}

fs::path source_in(const fs::path& handoff_dir, const HandoffManifest& record,
                   std::string_view url_name) {
  return handoff_dir / SOURCE_FOLDER /
         path_from_text(WorkspaceLayout::safe_source_name(record.source_file_name, url_name));
}

// Every layout path starts from the handoffs folder's own text, so a path reached without
// climbing out keeps that spelling. Comparing as spelled therefore implies the rule's
// case-ignoring comparison, and it also refuses a case variant of the folder reached through
// "..", which a case-sensitive disk treats as another folder.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  return winpath::is_inside(path_text(path), path_text(folder), winpath::LetterCase::exact);
}

fs::path resolved_exports_dir(const BridgeConfig& config, const fs::path& root) {
  if (config.jianying_export_dir.empty()) return root / EXPORTS_FOLDER;
  return resolve_user_path(config.jianying_export_dir);
}

}  // namespace

WorkspaceLayout::WorkspaceLayout(fs::path root, fs::path handoffs_dir, fs::path exports_dir,
                                 fs::path logs_dir)
    : root_(std::move(root)),
      handoffs_dir_(std::move(handoffs_dir)),
      exports_dir_(std::move(exports_dir)),
      logs_dir_(std::move(logs_dir)) {}

WorkspaceLayout WorkspaceLayout::from_config(const BridgeConfig& config) {
  fs::path root = resolve_user_path(config.workspace_dir);
  fs::path exports = resolved_exports_dir(config, root);
  return WorkspaceLayout(root, root / HANDOFFS_FOLDER, std::move(exports), root / LOGS_FOLDER);
}

std::string WorkspaceLayout::export_filename_prefix(const HandoffManifest& record) {
  return record.handoff_id + "__";
}

std::string WorkspaceLayout::export_filename(const HandoffManifest& record) {
  if (!record.suggested_export_filename.empty()) return record.suggested_export_filename;
  return record.handoff_id + "__export.mp4";
}

std::string WorkspaceLayout::safe_source_name(std::string_view source_name,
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

std::string WorkspaceLayout::safe_canvas_key(std::string_view canvas_key) {
  std::string key = replace_runs(trim_white_space(canvas_key), is_outside_canvas_alphabet, "_");
  key = trim_ascii(key, " .");
  key.resize(std::min(key.size(), CANVAS_KEY_LIMIT));  // ASCII only by now
  // Windows drops dots at the end of a name, so the cut must not leave one.
  return without_device_name(trim_ascii(key, " ."));
}

std::string WorkspaceLayout::safe_directory_name(std::string_view value,
                                                 std::string_view fallback) {
  // White space at the ends becomes a space and goes with the spaces and dots, so no separate
  // trim is needed.
  std::string name = trim_ascii(collapse_white_space(replace_runs(value, is_reserved, "_")), " .");
  // Windows drops dots and spaces at the end of a name, so the cut must not leave any.
  name = trim_ascii(first_code_points(name.empty() ? fallback : name, DIRECTORY_NAME_LIMIT), " .");
  return without_device_name(name);
}

std::optional<fs::path> WorkspaceLayout::readable_handoff_dir(const HandoffManifest& record) const {
  const auto parts = readable_parts(record);
  if (!parts) return std::nullopt;
  return readable_dir(handoffs_dir_, *parts);
}

RecordPlaces WorkspaceLayout::places(const HandoffManifest& record,
                                     std::string_view url_name) const {
  const auto parts = readable_parts(record);
  RecordPlaces places;
  places.readable = parts.has_value();
  places.task_is_id = parts && parts->task_is_id;
  places.handoff_dir = handoff_dir_of(handoffs_dir_, record, parts);
  places.manifest = manifest_in(places.handoff_dir, record);
  places.source = source_in(places.handoff_dir, record, url_name);
  places.export_dir = parts ? places.handoff_dir / EXPORTS_FOLDER : exports_dir_;
  return places;
}

fs::path WorkspaceLayout::handoff_dir(const HandoffManifest& record) const {
  return handoff_dir_of(handoffs_dir_, record, readable_parts(record));
}

fs::path WorkspaceLayout::manifest_path(const HandoffManifest& record) const {
  return manifest_in(handoff_dir(record), record);
}

fs::path WorkspaceLayout::export_dir(const HandoffManifest& record) const {
  if (auto readable = readable_handoff_dir(record)) return *readable / EXPORTS_FOLDER;
  return exports_dir_;
}

fs::path WorkspaceLayout::source_path(const HandoffManifest& record,
                                      std::string_view url_name) const {
  return source_in(handoff_dir(record), record, url_name);
}

std::optional<fs::path> WorkspaceLayout::canvas_source_path(
    std::string_view canvas_key, std::string_view source_file_name) const {
  const std::string canvas = safe_canvas_key(canvas_key);
  if (canvas.empty()) return std::nullopt;
  return handoffs_dir_ / path_from_text(canvas) / SOURCE_FOLDER /
         path_from_text(safe_source_name(source_file_name));
}

std::optional<std::string> WorkspaceLayout::containment_breach(const HandoffManifest& record,
                                                               const RecordPlaces& places) const {
  const std::string folder_key = places.readable ? "taskId" : "handoffId";
  // A record text that becomes part of a path as it was sent must not name a device either.
  auto unsafe_as_sent = [](const std::string& text) {
    return winpath::is_absolute_or_drive_bound(text) || winpath::any_component_names_device(text);
  };
  if (places.readable) {
    if (places.task_is_id &&
        unsafe_as_sent(first_code_points(record.task_id, DIRECTORY_NAME_LIMIT))) {
      return "taskId";
    }
  } else if (WorkspaceLayout::safe_canvas_key(record.canvas_key).empty() &&
             unsafe_as_sent(record.handoff_id)) {
    return "handoffId";
  }
  if (!lies_inside(places.handoff_dir, handoffs_dir_)) return folder_key;
  // The per-handoff manifest name carries the handoff id as it was sent.
  if (!record.canvas_key.empty() && unsafe_as_sent(record.handoff_id)) return "handoffId";
  if (!lies_inside(places.manifest, places.handoff_dir)) return "handoffId";
  if (!lies_inside(places.source, places.handoff_dir)) return folder_key;
  return std::nullopt;
}

}  // namespace tsly
