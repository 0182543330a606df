#pragma once
// ExportMatcher: which handoff an exported video belongs to, found through the manifest files
// below the handoffs folder. Keeps what it read of those files between and within scans; one
// thread at a time (the watcher thread, or a test's thread while no watcher runs).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsly {

struct HandoffManifest;

// The extensions of video files, in lower case with the dot: the files the watcher takes for
// exports, and the extensions an export name may end in.
inline constexpr const char* VIDEO_EXTENSIONS[] = {".mov", ".mxf", ".webm", ".mp4"};

// The parts of an export file name that fits "EPnn[-EPnn...]_SCnn[-SCnn...]_Vnnn.<mp4|mov|mxf|
// webm>" (letters compared after full case folding, as the other name rules compare them;
// ASCII digits), both upper-cased.
struct ExportNameParts {
  std::string episode;
  std::string scene;
};
// The parts of `file_name` (name and extension, no folder), or nothing when it does not fit.
std::optional<ExportNameParts> export_name_parts(std::string_view file_name);

// A list of path texts (UTF-8) kept side by side in one buffer: a large workspace's tens of
// thousands of manifest files cost their characters and an offset each, not a string each.
class PathList {
 public:
  void push_back(std::string_view path);
  // Appends every path of `other`, in order.
  void append(const PathList& other);
  // Gives back the room grown beyond what the paths take.
  void shrink_to_fit();
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The path at `index`; valid while the list is not changed.
  std::string_view operator[](std::size_t index) const;

 private:
  std::string texts_;
  std::vector<std::size_t> ends_;  // where each path ends in texts_
};

// The global search's manifest files as walk_handoffs finds them, shared by whoever keeps them;
// null where they are not known.
using ManifestPaths = std::shared_ptr<const PathList>;

// The files that the global search's four patterns reach below `handoffs_dir` (paths as UTF-8
// text), in pattern order and, within a pattern, in the order the folders are listed. With
// `exports` given, also every entry directly inside an "exports" folder at any depth, in walk
// order. Folders that cannot be listed add nothing; links to folders are not followed. With
// `exports` given, manifest temporary files ("<name>.json.tmp-...", left by a write that was
// cut short) last written before `remove_temps_before` are removed on the way.
PathList walk_handoffs(
    const std::filesystem::path& handoffs_dir,
    std::vector<std::filesystem::directory_entry>* exports,
    std::filesystem::file_time_type remove_temps_before = std::filesystem::file_time_type::min());

class ExportMatcher {
 public:
  explicit ExportMatcher(std::filesystem::path handoffs_dir);
  ~ExportMatcher();
  ExportMatcher(const ExportMatcher&) = delete;
  ExportMatcher& operator=(const ExportMatcher&) = delete;

  // The handoff the export file at `path` belongs to, as a fresh record read from its manifest
  // file, or nothing. Throws the file-system error of a manifest that cannot be read,
  // DecodeFailure for one that is not UTF-8 JSON, and ManifestMismatch for one that does not
  // fit the record, when that file lies in the place searched. Reads files only.
  std::optional<HandoffManifest> manifest_for_export(const std::filesystem::path& path);

  // A scan's bracket. begin_scan: from now until end_scan each place is searched once, and the
  // global search takes `global_paths` (walk_handoffs of the scan's walk) as its candidates;
  // without them it walks the handoffs folder itself, once, when it first needs them.
  // forget_scan_findings: what the scan learned is dropped, as after the watcher wrote a
  // manifest. end_scan: the scan's findings go, and with `completed` the manifest files no
  // completed scan has met for a while leave the cache.
  void begin_scan(ManifestPaths global_paths);
  void forget_scan_findings();
  void end_scan(bool completed);

 private:
  struct Cache;  // the parsed manifest files and the scan's findings (matching.cpp)

  const std::filesystem::path handoffs_dir_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace tsly
