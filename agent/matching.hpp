#pragma once
// Export matching: which handoff an exported video belongs to. The operation,
// BridgeService::_manifest_for_export, is declared in service.hpp and defined in matching.cpp;
// this header holds the export name pattern and what matching keeps between and within scans.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/os.hpp"

namespace tsly {

struct HandoffManifest;

// The parts of an export file name that fits "EPnn[-EPnn...]_SCnn[-SCnn...]_Vnnn.<mp4|mov|mxf|
// webm>" (letters compared after full case folding, as the other name rules compare them;
// ASCII digits), both upper-cased.
struct ExportNameParts {
  std::string episode;
  std::string scene;
};
// The parts of `file_name` (name and extension, no folder), or nothing when it does not fit.
std::optional<ExportNameParts> export_name_parts(std::string_view file_name);

// One manifest file as the matching rules read it, taken from the file at one stamp (identity,
// size and times). A file that does not parse or does not fit the record keeps its failure,
// which is thrown again wherever the file is read.
struct StoredManifest {
  FileStamp stamp;
  std::exception_ptr failure;
  bool active = false;   // stored "status" is exactly "sent" or "returned"
  std::string name_key;  // case-folded suggested export name, else handoff id + "__export.mp4"
  std::string episode;   // upper-cased "episode_code"
  std::string scene;     // upper-cased "scene_code"
  double created_at = 0.0;
  bool kept = false;                              // held in the cache between scans
  std::uint64_t scan = 0;                         // the last scan that read it
  std::shared_ptr<const HandoffManifest> record;  // made when the file is first chosen
};

// A manifest file found by a search (its path as UTF-8 text), with what it holds.
struct ManifestCandidate {
  std::string path;
  std::shared_ptr<StoredManifest> stored;
};

// The candidates of the global search with the two rules' answers prepared.
struct GlobalCandidates {
  std::vector<ManifestCandidate> list;
  std::unordered_map<std::string, std::size_t> first_by_name;                  // rule 1
  std::map<std::pair<std::string, std::string>, std::size_t> newest_by_codes;  // rule 2
};

// What one scan has learned of the places matching searches. Dropped when the scan ends and
// whenever the watcher writes a manifest, so a scan never uses what it changed itself.
struct MatchMemo {
  std::map<std::string, std::vector<ManifestCandidate>> local;  // by manifest place
  std::optional<std::vector<std::string>> global_paths;         // from the scan's walk
  std::optional<GlobalCandidates> global;
};

// Parsed manifest files kept between scans by path and stamp (watcher thread only). matching.cpp
// explains why a hit gives what reading the file afresh gives.
struct ManifestCache {
  std::unordered_map<std::string, std::shared_ptr<StoredManifest>> files;
  std::uint64_t scan_number = 0;  // counts the scans
  std::optional<MatchMemo> scan;  // present while a scan runs
};

// The files that the global search's four patterns reach below `handoffs_dir` (paths as UTF-8
// text), in pattern order and, within a pattern, in the order the folders are listed. With
// `exports` given, also every entry directly inside an "exports" folder at any depth, in walk
// order. Folders that cannot be listed add nothing; links to folders are not followed.
std::vector<std::string> walk_handoffs(const std::filesystem::path& handoffs_dir,
                                       std::vector<std::filesystem::directory_entry>* exports);

}  // namespace tsly
