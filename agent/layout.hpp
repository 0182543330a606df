#pragma once
// WorkspaceLayout: where each handoff's folders and files lie under the workspace, and the rule
// that keeps them there. A value: it computes path texts only, never reads or touches the disk,
// and any thread may use it. Paths use the platform's separator.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tsly {

struct BridgeConfig;
struct HandoffManifest;

// The workspace's folder names: its "handoffs", "exports" and "logs" folders, and in a handoff
// folder the "source" and "manifests" folders, the readable folder's "exports" and the
// manifest.json of a handoff without a canvas key.
inline constexpr const char* HANDOFFS_FOLDER = "handoffs";
inline constexpr const char* EXPORTS_FOLDER = "exports";
inline constexpr const char* LOGS_FOLDER = "logs";
inline constexpr const char* SOURCE_FOLDER = "source";
inline constexpr const char* MANIFESTS_FOLDER = "manifests";
inline constexpr const char* MANIFEST_FILE = "manifest.json";

// Where one handoff record lies: its folder and the files and folders in it, worked out once.
struct RecordPlaces {
  std::filesystem::path handoff_dir;  // the handoff's folder (see handoff_dir)
  std::filesystem::path manifest;     // its manifest file (see manifest_path)
  std::filesystem::path source;       // its source file (see source_path)
  std::filesystem::path export_dir;   // where its exports go (see export_dir)
  // The handoff id and the task id standing in for the task number enter the paths as sent.
  bool readable = false;  // the handoff folder is the readable one
  bool task_is_id = false;
};

class WorkspaceLayout {
 public:
  // The workspace root and its folders, as given.
  WorkspaceLayout(std::filesystem::path root, std::filesystem::path handoffs_dir,
                  std::filesystem::path exports_dir, std::filesystem::path logs_dir);
  // The configured workspace (home-expanded, absolute, links resolved) with "handoffs" and
  // "logs" in it, and jianying_export_dir resolved the same way, else root / "exports". Reads
  // the working folder and follows links that exist; creates nothing.
  static WorkspaceLayout from_config(const BridgeConfig& config);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& handoffs_dir() const { return handoffs_dir_; }
  const std::filesystem::path& exports_dir() const { return exports_dir_; }
  const std::filesystem::path& logs_dir() const { return logs_dir_; }

  // The handoff id followed by "__": the start of every export file name of the handoff.
  static std::string export_filename_prefix(const HandoffManifest& record);
  // The page's suggested export file name, else the handoff id followed by "__export.mp4".
  static std::string export_filename(const HandoffManifest& record);

  // A single safe file name from the source name's last component, else the URL name, else
  // "source.mp4"; reserved characters become "_", spaces and dots leave the ends, and a name
  // without extension takes the URL name's (or ".mp4"). Never empty, ".", or "..".
  static std::string safe_source_name(std::string_view source_name, std::string_view url_name = {});
  // The canvas key reduced to ASCII letters, digits, ".", "_" and "-" (other runs become "_"),
  // without dots at the ends, at most 180 characters; possibly empty, never "." or "..".
  static std::string safe_canvas_key(std::string_view canvas_key);
  // A folder name: trimmed, reserved characters as "_", white space runs as one space, no
  // spaces or dots at the ends; the fallback (uncleaned) when nothing is left; at most 120
  // characters.
  static std::string safe_directory_name(std::string_view value, std::string_view fallback);

  // handoffs_dir / project / episode / scene / task when the record has a project name and a
  // task number; nothing otherwise.
  std::optional<std::filesystem::path> readable_handoff_dir(const HandoffManifest& record) const;
  // The readable folder, else handoffs_dir / cleaned canvas key, else handoffs_dir / handoff id.
  std::filesystem::path handoff_dir(const HandoffManifest& record) const;
  // manifests/<handoff id>.json in the handoff folder when the record has a canvas key, else
  // manifest.json there.
  std::filesystem::path manifest_path(const HandoffManifest& record) const;
  // The readable folder's "exports" folder, else exports_dir.
  std::filesystem::path export_dir(const HandoffManifest& record) const;
  // handoff folder / "source" / the cleaned source name.
  std::filesystem::path source_path(const HandoffManifest& record,
                                    std::string_view url_name = {}) const;
  // Where a source named `source_file_name` lies for a handoff keyed by `canvas_key`:
  // handoffs_dir / cleaned canvas key / "source" / cleaned name; nothing when the key cleans
  // to nothing.
  std::optional<std::filesystem::path> canvas_source_path(std::string_view canvas_key,
                                                          std::string_view source_file_name) const;

  // All of the record's places at once; `url_name` as for source_path.
  RecordPlaces places(const HandoffManifest& record, std::string_view url_name = {}) const;

  // The payload key a refusal names when the record's layout would leave the workspace, or
  // nothing when its handoff folder lies inside handoffs_dir and its manifest and source files
  // inside the handoff folder. "taskId" when a readable folder breaks the rule, "handoffId" for
  // every other breach. A record text that enters a path unchanged (the handoff id, the task id
  // standing in for the task number) breaks it when it is absolute or drive-bound. Compares
  // path texts only, as spelled: stricter than ignoring letter case, since a case variant of
  // the handoffs folder reached through ".." is another folder on a case-sensitive disk.
  // Follows no link.
  // `places` are the record's own (places(record, ...)).
  std::optional<std::string> containment_breach(const HandoffManifest& record,
                                                const RecordPlaces& places) const;
  std::optional<std::string> containment_breach(const HandoffManifest& record,
                                                std::string_view url_name = {}) const {
    return containment_breach(record, places(record, url_name));
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path handoffs_dir_;
  std::filesystem::path exports_dir_;
  std::filesystem::path logs_dir_;
};

}  // namespace tsly
