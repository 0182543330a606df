// ChangeHints on ReadDirectoryChangesW: one folder handle per watched root, each with one read
// in flight (overlapped, with an event), watching the whole tree below a subtree root in one
// go. The watcher's own thread waits for the events of all roots and a wake event together.
// A read that comes back without entries means the system's buffer overflowed; a read that
// fails means the root went away: both ask the caller to look at everything again, and a lost
// root is opened anew at the next wait.

#include <algorithm>
#include <chrono>

#include "common/change_hints.hpp"
#include "common/files.hpp"
#include "common/win32.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr DWORD NOTIFY_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD BUFFER_BYTES = 64 * 1024;  // the most a read on a network share may ask for
constexpr double CATCH_UP_SECONDS = 5.0;
constexpr DWORD GATHER_MS = 50;

class WindowsHints final : public ChangeHints {
 public:
  explicit WindowsHints(HANDLE wake_event) : wake_event_(wake_event) {}
  ~WindowsHints() override {
    for (auto& root : roots_) close_root(*root);
    CloseHandle(wake_event_);
  }

  bool watch(const fs::path& root, bool subtree, SkipFolder skip) override {
    auto entry = std::make_unique<Root>();
    entry->folder = root;
    entry->subtree = subtree;
    entry->skip = std::move(skip);
    entry->buffer.resize(BUFFER_BYTES / sizeof(DWORD));
    roots_.push_back(std::move(entry));
    return open_root(*roots_.back());
  }

  // One handle watches a whole tree: there is no limit of watches to run into.
  std::vector<fs::path> take_unwatched() override { return {}; }

  ChangeBatch wait(double seconds) override {
    for (auto& root : roots_) {
      if (root->directory == INVALID_HANDLE_VALUE && open_root(*root)) pending_.rescan = true;
    }
    if (pending_.empty() && wait_for_reads(seconds) && seconds > 0) {
      // A file being written gives a change per write: a blocking wait that ends by a change
      // gathers for a moment, so those that follow come in the same read, unless woken.
      if (WaitForSingleObject(wake_event_, GATHER_MS) == WAIT_OBJECT_0) ResetEvent(wake_event_);
    }
    collect();
    return pending_.take();
  }

  void wake() override { SetEvent(wake_event_); }

  // The hints of a folder come in the order of its changes: once the marker put into each root
  // now has come back, every change made before it has too.
  void catch_up() override {
    std::vector<Root*> waiting;
    for (auto& root : roots_) {
      if (root->directory == INVALID_HANDLE_VALUE) continue;
      const fs::path marker = root->folder / MARKER_NAME;
      HANDLE file =
          CreateFileW(marker.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (file == INVALID_HANDLE_VALUE) continue;
      CloseHandle(file);
      root->marker_seen = false;
      waiting.push_back(root.get());
    }
    // Once a marker never came back, the next ones are waited for only briefly.
    const double bound = markers_lost_ ? CATCH_UP_SECONDS / 25 : CATCH_UP_SECONDS;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
    while (std::chrono::steady_clock::now() < deadline) {
      collect();
      if (std::all_of(waiting.begin(), waiting.end(), [](Root* r) {
            return r->marker_seen || r->directory == INVALID_HANDLE_VALUE;
          })) {
        return;
      }
      wait_for_reads(0.05);
    }
    markers_lost_ = true;
  }

 private:
  struct Root {
    fs::path folder;
    bool subtree = false;
    SkipFolder skip;
    HANDLE directory = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer;  // DWORD-aligned, as the call requires
    bool marker_seen = true;
  };

  bool open_root(Root& root) {
    root.directory =
        CreateFileW(root.folder.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (root.directory == INVALID_HANDLE_VALUE) return false;
    if (root.event == nullptr) root.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (root.event == nullptr || !arm(root)) {
      close_root(root);
      return false;
    }
    return true;
  }

  bool arm(Root& root) {
    root.overlapped = OVERLAPPED{};
    root.overlapped.hEvent = root.event;
    ResetEvent(root.event);
    return ReadDirectoryChangesW(root.directory, root.buffer.data(), BUFFER_BYTES,
                                 root.subtree ? TRUE : FALSE, NOTIFY_FILTER, nullptr,
                                 &root.overlapped, nullptr) != 0;
  }

  void close_root(Root& root) {
    if (root.directory != INVALID_HANDLE_VALUE) {
      CancelIoEx(root.directory, &root.overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(root.directory, &root.overlapped, &ignored, TRUE);
      CloseHandle(root.directory);
      root.directory = INVALID_HANDLE_VALUE;
    }
    if (root.event != nullptr) {
      CloseHandle(root.event);
      root.event = nullptr;
    }
  }

  // True when a read came back (rather than a wake or the time running out).
  bool wait_for_reads(double seconds) {
    std::vector<HANDLE> handles;
    for (auto& root : roots_) {
      if (root->directory != INVALID_HANDLE_VALUE) handles.push_back(root->event);
    }
    handles.push_back(wake_event_);
    const DWORD ms = seconds <= 0 ? 0 : static_cast<DWORD>(std::min(seconds, 86400.0) * 1000 + 0.5);
    const DWORD woke =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
    if (woke == WAIT_OBJECT_0 + handles.size() - 1) ResetEvent(wake_event_);
    return woke < WAIT_OBJECT_0 + handles.size() - 1;
  }

  // Takes the reads that have come back, and asks again.
  void collect() {
    for (auto& entry : roots_) {
      Root& root = *entry;
      if (root.directory == INVALID_HANDLE_VALUE) continue;
      DWORD bytes = 0;
      if (!GetOverlappedResult(root.directory, &root.overlapped, &bytes, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) continue;
        // The folder went away or the read failed: the root is opened anew later.
        close_root(root);
        pending_.rescan = true;
        continue;
      }
      if (bytes == 0) {
        pending_.rescan = true;  // the system's buffer overflowed
      } else {
        read_entries(root, bytes);
      }
      if (!arm(root)) {
        close_root(root);
        pending_.rescan = true;
      }
    }
  }

  void read_entries(Root& root, DWORD bytes) {
    const auto* base = reinterpret_cast<const char*>(root.buffer.data());
    for (DWORD at = 0; at < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      const std::wstring relative(info->FileName, info->FileNameLength / sizeof(WCHAR));
      note(root, relative, info->Action);
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  void note(Root& root, const std::wstring& relative, DWORD action) {
    const fs::path rel(relative);
    if (rel.filename() == MARKER_NAME) {
      // Its creation only: the removal of the previous marker can come in a read of its own,
      // after the catch_up() it belonged to, and must not end the next one early.
      if (rel == fs::path(MARKER_NAME) && action == FILE_ACTION_ADDED) root.marker_seen = true;
      return;
    }
    // Changes inside folders the caller left out are passed over.
    if (root.skip) {
      fs::path folder = root.folder;
      for (auto it = rel.begin(); std::next(it) != rel.end(); ++it) {
        folder /= *it;
        if (root.skip(folder)) return;
      }
    }
    pending_.changed.insert(root.folder / rel);
  }

  HANDLE wake_event_;
  std::vector<std::unique_ptr<Root>> roots_;
  PendingChanges pending_;
  bool markers_lost_ = false;
};

}  // namespace

std::unique_ptr<ChangeHints> open_change_hints() {
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) return nullptr;
  return std::make_unique<WindowsHints>(wake);
}

}  // namespace tsly
