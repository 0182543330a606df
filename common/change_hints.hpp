#pragma once
// ChangeHints: the operating system's word that entries of watched folders changed, so a caller
// can look again at those alone instead of walking everything. Implemented on inotify
// (change_hints_linux.cpp) and on ReadDirectoryChangesW (change_hints_win32.cpp); elsewhere
// there are none (change_hints_none.cpp). Hints are only hints: they may come late, come twice
// or name an entry that is gone again, and when the system loses some it says so
// (ChangeBatch::rescan). One thread uses an object at a time, except wake().

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace tsly {

// What changed since the last batch.
struct ChangeBatch {
  // Entries created, written, removed or renamed (both names of a rename), and folders that
  // appeared: whatever lay in a new folder before it was watched is not named one by one, so
  // the caller lists the folder itself. Each path at most once, in no particular order.
  std::vector<std::filesystem::path> changed;
  // Hints were lost (the system's queue overflowed, a watched root went away or an error):
  // the caller must look at everything again.
  bool rescan = false;
  bool empty() const { return changed.empty() && !rescan; }
};

// What a back end has gathered since the last batch.
struct PendingChanges {
  std::set<std::filesystem::path> changed;
  bool rescan = false;

  bool empty() const { return changed.empty() && !rescan; }
  // Hands it all over as a batch and starts afresh.
  ChangeBatch take() {
    ChangeBatch batch;
    batch.rescan = rescan;
    batch.changed.assign(changed.begin(), changed.end());
    changed.clear();
    rescan = false;
    return batch;
  }
};

class ChangeHints {
 public:
  // Which folders below a watched tree are left unwatched (with everything below them).
  using SkipFolder = std::function<bool(const std::filesystem::path& folder)>;

  virtual ~ChangeHints() = default;

  // Starts watching the entries directly inside `root`, and with `subtree` those of every
  // folder below it, folders that appear later included, except the folders `skip` names.
  // Links are not followed. False when `root` cannot be watched (it is missing, or the system
  // refuses); folders below it that the system will not watch (its limit of watches reached)
  // are left to unwatched() instead and are no failure.
  virtual bool watch(const std::filesystem::path& root, bool subtree, SkipFolder skip = {}) = 0;

  // Folders below a watched tree that the system refused to watch, which the caller has to
  // look at by itself. Taken once: each folder is given once.
  virtual std::vector<std::filesystem::path> take_unwatched() = 0;

  // Waits at most `seconds` (0: not at all) for changes and gives back what changed since the
  // last call; returns early, possibly empty, when wake() is called.
  virtual ChangeBatch wait(double seconds) = 0;

  // Ends a wait in progress, or the next one, early. Any thread.
  virtual void wake() = 0;

  // Waits (bounded) until every change made before this call can be taken by wait(0). Where
  // the system reports changes in the file operation itself this does nothing; elsewhere it
  // puts a marker entry into each watched root and waits for its hint. For tests.
  virtual void catch_up() = 0;

  // The name of that marker entry, which callers pass over.
  static constexpr const char* MARKER_NAME = ".tsly-hint-marker";
};

// The system's change hints, or nullptr when this system offers none (the caller polls).
std::unique_ptr<ChangeHints> open_change_hints();

}  // namespace tsly
