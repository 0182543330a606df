// ExportMatcher: the matching rules and the manifest cache they read through.
//
// The cache. A manifest file is read, parsed and checked against the record once, and what the
// rules need (active or not, the compared names and codes, "created_at"), or the failure that
// reading it gave, is kept under its path together with its stamp: file identity, size,
// modification and change times (FileStamp). A later lookup examines the file again and uses
// the kept content only when the stamp is unchanged; a changed or vanished file is read again
// (a vanished one fails as a fresh read would). Content is kept only when the file is a regular
// one whose last modification and change lay at least two seconds before the read began, and
// the file did not change while it was read, so a rewrite after the read always moves the
// change time, which no user can set back, even on file systems with coarse timestamps. A hit
// therefore stands for the same bytes, and parsing the same bytes gives the same outcome, failure
// included. Within one scan each place is searched once (MatchMemo); the memo is dropped whenever
// the watcher writes a manifest, so a scan always sees its own writes. The record of a chosen file
// is read afresh the first time and then kept with that file's entry; the token in it also depends
// on the per-user token key, which the service never changes.

#include "agent/matching.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <regex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/layout.hpp"
#include "agent/manifest.hpp"
#include "agent/settling.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

// One manifest file as the matching rules read it, taken from the file at one stamp (identity,
// size and times). A file that does not parse or does not fit the record keeps its failure,
// which is thrown again wherever the file is read. Tens of thousands are kept, so the texts
// share one allocation and the cache holds the entries themselves, keyed by their own path.
struct StoredManifest {
  FileStamp stamp;
  std::exception_ptr failure;
  // Made when the file is first chosen; the cache's entries change only here and in `scan`.
  mutable std::unique_ptr<const HandoffManifest> record;
  double created_at = 0.0;
  mutable std::uint64_t scan = 0;  // the last scan that read it
  // Side by side: the file's path as UTF-8 text, the case-folded suggested export name (else
  // handoff id + "__export.mp4"), the upper-cased "episode_code" and "scene_code".
  std::string texts;
  std::uint32_t name_at = 0;
  std::uint32_t episode_at = 0;
  std::uint32_t scene_at = 0;
  bool active = false;  // stored "status" is exactly "sent" or "returned"
  bool kept = false;    // held in the cache between scans

  std::string_view path() const { return std::string_view(texts).substr(0, name_at); }
  std::string_view name_key() const {
    return std::string_view(texts).substr(name_at, episode_at - name_at);
  }
  std::string_view episode() const {
    return std::string_view(texts).substr(episode_at, scene_at - episode_at);
  }
  std::string_view scene() const { return std::string_view(texts).substr(scene_at); }
  void set_texts(std::string_view path, std::string_view name_key, std::string_view episode,
                 std::string_view scene) {
    texts.clear();
    texts.reserve(path.size() + name_key.size() + episode.size() + scene.size());
    texts.append(path);
    name_at = static_cast<std::uint32_t>(texts.size());
    texts.append(name_key);
    episode_at = static_cast<std::uint32_t>(texts.size());
    texts.append(episode);
    scene_at = static_cast<std::uint32_t>(texts.size());
    texts.append(scene);
  }
};

// A manifest file found by a search, with what it holds; its path is stored->path(). The entry
// lives in the cache, or in the scan's memo, for as long as the memo that found it.
struct ManifestCandidate {
  const StoredManifest* stored;
};

// The candidates of the global search with both matching rules' answers prepared.
struct GlobalCandidates {
  std::vector<ManifestCandidate> list;
  // The first candidate suggesting each export name, and the newest candidate of each episode
  // and scene. The keys view the texts of the candidates' stored manifests, which `list` holds.
  std::unordered_map<std::string_view, std::size_t> first_by_name;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> newest_by_codes;
};

// The cache's entries by the path they hold (UTF-8 text): each entry is its own key.
struct ByPath {
  using is_transparent = void;
  static std::string_view key(std::string_view path) { return path; }
  static std::string_view key(const StoredManifest& stored) { return stored.path(); }
  template <typename A>
  std::size_t operator()(const A& a) const {
    return std::hash<std::string_view>()(key(a));
  }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return key(a) == key(b);
  }
};
using StoredManifests = std::unordered_set<StoredManifest, ByPath, ByPath>;

// What one scan has learned of the places matching searches. Dropped when the scan ends and
// whenever the watcher writes a manifest, so a scan never uses what it changed itself.
struct MatchMemo {
  std::map<std::string, std::vector<ManifestCandidate>> local;  // by manifest place
  ManifestPaths global_paths;                                   // from the scan's walk
  std::optional<GlobalCandidates> global;
  // The entries its candidates point at that the cache does not hold: files read while they
  // were still fresh, and entries the cache replaced since.
  std::deque<StoredManifest> unkept;
  std::vector<StoredManifests::node_type> replaced;
};

// Parsed manifest files kept between scans by path and stamp; the file's head explains why a
// hit gives what reading the file afresh gives. Nodes keep their entries in place, so candidates
// may point at them.
struct ManifestCache {
  StoredManifests files;
  std::uint64_t scan_number = 0;  // counts the scans
  std::optional<MatchMemo> scan;  // present while a scan runs
};

// Depth below the handoffs folder of the deepest global candidate: */*/*/*/manifests/*.json.
constexpr int GLOBAL_PATTERN_DEPTH = 6;

// A name as lower-case text for sorting; full case folding stands in for lower-casing outside
// ASCII.
std::string sort_key(std::string_view name) {
  return is_ascii(name) ? ascii_lower(name) : fold_case(name);
}

// The last component of a path as UTF-8 text; cheap for the paths a listing gives where paths
// are UTF-8 already.
[[maybe_unused]] std::string name_of_native(const std::string& text) {
  return text.substr(text.find_last_of(fs::path::preferred_separator) + 1);
}
[[maybe_unused]] std::string name_of_native(const std::wstring& text) {
  return path_text(fs::path(text).filename());
}
std::string name_of(const fs::path& path) {
  return name_of_native(path.native());
}

bool is_regular_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec);
}

bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

// Walks one folder at `depth` below the handoffs folder. `patterns` gathers the global
// candidates per pattern; `exports` the entries of "exports" folders when given.
void walk_folder(const fs::path& folder, int depth, PathList (&patterns)[4],
                 std::vector<fs::directory_entry>* exports,
                 fs::file_time_type remove_temps_before) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const bool in_manifests = depth >= 2 && folder.filename() == MANIFESTS_FOLDER;
  // The handoffs folder itself is no export folder, whatever its name.
  const bool lists_exports = exports != nullptr && depth > 0 && folder.filename() == EXPORTS_FOLDER;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (lists_exports) exports->push_back(entry);
    const std::string name = name_of(entry.path());
    const int entry_depth = depth + 1;
    if (is_real_directory(entry)) {
      if (exports != nullptr || entry_depth < GLOBAL_PATTERN_DEPTH) {
        walk_folder(entry.path(), entry_depth, patterns, exports, remove_temps_before);
      }
      continue;
    }
    if (exports != nullptr && name.find(".json.tmp-") != std::string::npos &&
        is_regular_entry(entry)) {
      std::error_code time_ec;
      if (entry.last_write_time(time_ec) < remove_temps_before && !time_ec) {
        fs::remove(entry.path(), time_ec);
      }
      continue;
    }
    if (entry_depth == 2 && name == MANIFEST_FILE) {
      if (is_regular_entry(entry)) patterns[0].push_back(path_text(entry.path()));
    } else if (in_manifests && name.ends_with(".json")) {
      const int slot = entry_depth == 3 ? 1 : entry_depth == 4 ? 2 : entry_depth == 6 ? 3 : -1;
      if (slot >= 0 && is_regular_entry(entry)) {
        patterns[slot].push_back(path_text(entry.path()));
      }
    }
  }
}

// Reads one manifest file into what the rules need; with `keep_record`, the record too.
StoredManifest read_manifest(std::string_view key, bool keep_record) {
  const fs::path path = path_from_text(std::string(key));
  const double read_time = wall_clock_seconds();
  const FileStamp before = file_stamp(path);
  StoredManifest stored;
  stored.stamp = before;
  stored.set_texts(key, {}, {}, {});
  const std::string what = "manifest file " + path_text(path);
  try {
    Json content;
    {
      // The bytes go as soon as they are parsed.
      const std::string bytes = read_manifest_bytes(path);
      try {
        content = parse_json_text(bytes, what);
      } catch (const std::runtime_error& e) {
        throw DecodeFailure(e.what());
      }
    }
    HandoffManifest record;
    try {
      record = HandoffManifest::from_file_json(content, what);
    } catch (const std::runtime_error& e) {
      throw ManifestMismatch(e.what());
    }
    // The record holds the stored values as they are, so its fields are the file's keys; only
    // "status" differs when absent, and an absent status is not active.
    auto status = content.find("status");
    stored.active = status != content.end() && status->is_string() &&
                    (*status == "sent" || *status == "returned");
    stored.set_texts(key, fold_case(WorkspaceLayout::export_filename(record)),
                     upper_case(record.episode_code), upper_case(record.scene_code));
    stored.created_at = record.created_at.get<double>();
    if (keep_record) stored.record = std::make_unique<const HandoffManifest>(std::move(record));
  } catch (const DecodeFailure&) {
    stored.failure = std::current_exception();
  } catch (const ManifestMismatch&) {
    stored.failure = std::current_exception();
  }
  stored.kept = settled(before, read_time) && file_stamp(path) == before;
  return stored;
}

// What the file at `key` holds now, from the cache when it is unchanged; an entry the cache
// does not keep stays in `memo`. Throws the failure of a file that does not parse or fit, and
// the file-system error of one that cannot be read.
const StoredManifest& stored_manifest(ManifestCache& cache, MatchMemo& memo, std::string_view key) {
  auto hit = cache.files.find(key);
  const StoredManifest* stored = nullptr;
  if (hit != cache.files.end() && hit->stamp == file_stamp(path_from_text(std::string(key)))) {
    stored = &*hit;
  } else {
    StoredManifest fresh = read_manifest(key, false);
    // Candidates of this scan may still point at the entry it replaces.
    if (hit != cache.files.end()) memo.replaced.push_back(cache.files.extract(hit));
    stored = fresh.kept ? &*cache.files.insert(std::move(fresh)).first
                        : &memo.unkept.emplace_back(std::move(fresh));
  }
  stored->scan = cache.scan_number;
  if (stored->failure) std::rethrow_exception(stored->failure);
  return *stored;
}

// The record of a chosen file: read afresh the first time, then kept with its entry.
HandoffManifest chosen_record(const ManifestCandidate& candidate) {
  const StoredManifest& stored = *candidate.stored;
  if (stored.record) return *stored.record;
  StoredManifest again = read_manifest(stored.path(), true);
  if (again.failure) std::rethrow_exception(again.failure);
  if (stored.kept && again.kept && again.stamp == stored.stamp) {
    stored.record = std::move(again.record);
    return *stored.record;
  }
  return *again.record;
}

// The active manifests among `files` (a PathList or a vector of path texts), read in order;
// the first failure ends the search.
template <typename Files>
std::vector<ManifestCandidate> active_candidates(ManifestCache& cache, MatchMemo& memo,
                                                 const Files& files) {
  std::vector<ManifestCandidate> candidates;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const StoredManifest& stored = stored_manifest(cache, memo, files[i]);
    if (stored.active) candidates.push_back({&stored});
  }
  return candidates;
}

// The ".json" files directly inside a "manifests" folder, by name as lower-case text.
std::vector<std::string> manifests_in(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = name_of(it->path());
    if (name.ends_with(".json") && is_regular_entry(*it)) {
      files.emplace_back(sort_key(name), path_text(it->path()));
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& file : files) out.push_back(std::move(file.second));
  return out;
}

// The first candidate whose suggested export name (folded) is the folded file name.
const ManifestCandidate* matches_suggested_name(const std::vector<ManifestCandidate>& candidates,
                                                const std::string& folded_name) {
  for (const ManifestCandidate& c : candidates) {
    if (c.stored->name_key() == folded_name) return &c;
  }
  return nullptr;
}

// Among the candidates of the export name's episode and scene, the one with the greatest
// "created_at", the earliest among equals.
const ManifestCandidate* newest_matching_episode_scene(
    const std::vector<ManifestCandidate>& candidates, const ExportNameParts& parts) {
  const ManifestCandidate* best = nullptr;
  for (const ManifestCandidate& c : candidates) {
    if (c.stored->episode() != parts.episode || c.stored->scene() != parts.scene) continue;
    if (best == nullptr || c.stored->created_at > best->stored->created_at) best = &c;
  }
  return best;
}

GlobalCandidates& global_candidates(ManifestCache& cache, MatchMemo& memo,
                                    const fs::path& handoffs_dir) {
  if (memo.global) return *memo.global;
  GlobalCandidates global;
  PathList walked;
  if (!memo.global_paths) walked = walk_handoffs(handoffs_dir, nullptr);
  global.list = active_candidates(cache, memo, memo.global_paths ? *memo.global_paths : walked);
  for (std::size_t i = 0; i < global.list.size(); ++i) {
    const StoredManifest& stored = *global.list[i].stored;
    global.first_by_name.emplace(stored.name_key(), i);
    auto [slot, fresh] = global.newest_by_codes.emplace(
        std::pair<std::string_view, std::string_view>(stored.episode(), stored.scene()), i);
    if (!fresh && stored.created_at > global.list[slot->second].stored->created_at)
      slot->second = i;
  }
  memo.global = std::move(global);
  return *memo.global;
}

// The handoff id an export file name starts with: the name without its extension, cut before
// the first "__". Nothing when that is no single folder name.
std::optional<std::string> handoff_id_of(const std::string& name) {
  std::string stem = name.substr(0, name.size() - winpath::extension(name).size());
  std::string id = stem.substr(0, stem.find("__"));
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

struct ExportMatcher::Cache : ManifestCache {};

std::optional<ExportNameParts> export_name_parts(std::string_view file_name) {
  // The name is folded as a whole, so "ſ" meets the pattern's "s" as every other name rule
  // would have it; the pattern is then written in folded (small) letters.
  // Never destroyed: the watcher thread may still match while the process ends.
  static const std::regex* const pattern = [] {
    std::string extensions;
    for (const char* extension : VIDEO_EXTENSIONS) {
      extensions += (extensions.empty() ? "" : "|") + std::string(extension + 1);
    }
    return new std::regex(
        R"((ep[0-9]+(?:-ep[0-9]+)*)_(sc[0-9]+(?:-sc[0-9]+)*)_v[0-9]{3}\.(?:)" + extensions + ")",
        std::regex::ECMAScript | std::regex::optimize);
  }();
  const std::string folded = fold_case(file_name);
  std::smatch match;
  if (!std::regex_match(folded, match, *pattern)) return std::nullopt;
  return ExportNameParts{upper_case(match[1].str()), upper_case(match[2].str())};
}

void PathList::push_back(std::string_view path) {
  texts_.append(path);
  ends_.push_back(texts_.size());
}

void PathList::append(const PathList& other) {
  const std::size_t base = texts_.size();
  texts_.append(other.texts_);
  for (std::size_t end : other.ends_) ends_.push_back(base + end);
}

void PathList::shrink_to_fit() {
  texts_.shrink_to_fit();
  ends_.shrink_to_fit();
}

std::string_view PathList::operator[](std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(texts_).substr(begin, ends_[index] - begin);
}

PathList walk_handoffs(const fs::path& handoffs_dir, std::vector<fs::directory_entry>* exports,
                       fs::file_time_type remove_temps_before) {
  PathList patterns[4];
  walk_folder(handoffs_dir, 0, patterns, exports, remove_temps_before);
  for (int i = 1; i < 4; ++i) {
    patterns[0].append(patterns[i]);
    patterns[i] = PathList();
  }
  patterns[0].shrink_to_fit();
  return std::move(patterns[0]);
}

ExportMatcher::ExportMatcher(fs::path handoffs_dir)
    : handoffs_dir_(std::move(handoffs_dir)), cache_(std::make_unique<Cache>()) {}

ExportMatcher::~ExportMatcher() = default;

void ExportMatcher::begin_scan(ManifestPaths global_paths) {
  ++cache_->scan_number;
  cache_->scan.emplace();
  cache_->scan->global_paths = std::move(global_paths);
}

void ExportMatcher::forget_scan_findings() {
  if (cache_->scan) cache_->scan.emplace();
}

void ExportMatcher::end_scan(bool completed) {
  if (completed) {
    const std::uint64_t scan = cache_->scan_number;
    std::erase_if(cache_->files, [scan](const StoredManifest& entry) {
      return scan - entry.scan >= CACHE_KEEP_SCANS;
    });
  }
  cache_->scan.reset();
}

std::optional<HandoffManifest> ExportMatcher::manifest_for_export(const fs::path& path) {
  ManifestCache& cache = *cache_;
  std::optional<MatchMemo> own;
  if (!cache.scan) own.emplace();
  MatchMemo& memo = cache.scan ? *cache.scan : *own;
  const std::string name = name_of(path);
  const std::string folded_name = fold_case(name);
  const std::optional<ExportNameParts> parts = export_name_parts(name);

  // Local search: the file lies in a handoff folder's own "exports" folder.
  const fs::path folder = path.parent_path();
  if (folder.filename() == EXPORTS_FOLDER) {
    const fs::path handoff_folder = folder.parent_path();
    std::error_code ec;
    fs::path place = handoff_folder / MANIFESTS_FOLDER;
    bool single = false;
    if (!fs::is_directory(place, ec)) {
      // A readable handoff without a canvas key keeps its one manifest beside the folder.
      place = handoff_folder / MANIFEST_FILE;
      single = fs::is_regular_file(place, ec);
      if (!single) place.clear();
    }
    if (!place.empty()) {
      const std::string key = path_text(place);
      auto known = memo.local.find(key);
      if (known == memo.local.end()) {
        std::vector<ManifestCandidate> candidates = active_candidates(
            cache, memo, single ? std::vector<std::string>{key} : manifests_in(place));
        known = memo.local.emplace(key, std::move(candidates)).first;
      }
      const std::vector<ManifestCandidate>& candidates = known->second;
      const ManifestCandidate* chosen = matches_suggested_name(candidates, folded_name);
      if (chosen == nullptr && parts) chosen = newest_matching_episode_scene(candidates, *parts);
      if (chosen == nullptr && candidates.size() == 1) chosen = &candidates.front();
      if (chosen == nullptr) return std::nullopt;
      return chosen_record(*chosen);
    }
  }

  // Global search: the direct lookup by handoff id, then the candidates of the four patterns.
  if (std::optional<std::string> id = handoff_id_of(name)) {
    const fs::path direct = handoffs_dir_ / path_from_text(*id) / MANIFEST_FILE;
    std::error_code ec;
    if (fs::is_regular_file(direct, ec)) {
      const std::string key = path_text(direct);
      const StoredManifest& stored = stored_manifest(cache, memo, key);
      if (stored.active) return chosen_record({&stored});
    }
  }
  GlobalCandidates& global = global_candidates(cache, memo, handoffs_dir_);
  if (auto hit = global.first_by_name.find(folded_name); hit != global.first_by_name.end()) {
    return chosen_record(global.list[hit->second]);
  }
  if (parts) {
    auto hit = global.newest_by_codes.find(
        std::pair<std::string_view, std::string_view>(parts->episode, parts->scene));
    if (hit != global.newest_by_codes.end()) return chosen_record(global.list[hit->second]);
  }
  return std::nullopt;
}

}  // namespace tsly
