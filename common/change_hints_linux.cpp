// ChangeHints on inotify. inotify watches one folder at a time, so a tree is watched folder by
// folder: every folder below a subtree root at the start, and each new folder as its creation
// (or arrival by a rename) is read. What was put into a new folder before its watch existed has
// no hint of its own; the folder itself is named changed, and the caller lists it.
//
// A watch is kept as its parent's watch and its own name, in a table ordered by watch number
// with the names side by side in one buffer, so the many folders of a large tree cost about 30
// bytes each and a folder renamed inside the tree names its entries by the new path.
// When the system's limit of watches is reached (ENOSPC), the folders left over are handed to
// the caller to look at by itself; nothing fails.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/change_hints.hpp"

namespace tsly {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t FOLDER_EVENTS = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                        IN_MOVE_SELF;
constexpr int GATHER_MS = 50;
constexpr std::uint32_t WATCH_FLAGS = FOLDER_EVENTS | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyHints final : public ChangeHints {
 public:
  InotifyHints(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~InotifyHints() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  bool watch(const fs::path& root, bool subtree, SkipFolder skip) override {
    roots_.push_back(Root{root, subtree, std::move(skip), -1});
    return arm_root(roots_.size() - 1);
  }

  std::vector<fs::path> take_unwatched() override {
    std::vector<fs::path> out(unwatched_.begin(), unwatched_.end());
    unwatched_.clear();
    return out;
  }

  ChangeBatch wait(double seconds) override {
    // A root that went away is watched again once it is back; what it holds then is new.
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      if (roots_[i].wd < 0 && !limit_reached_ && arm_root(i)) pending_.rescan = true;
    }
    if (pending_.empty()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ms = seconds <= 0 ? 0 : static_cast<int>(std::min(seconds, 86400.0) * 1000 + 0.5);
      if (::poll(fds, 2, ms) < 0 && errno != EINTR) pending_.rescan = true;
      // A file being written (a source downloading beside its handoff) gives an event per
      // write; while they wait unread, the system merges the repeated ones. So a blocking wait
      // that ends by an event gathers for a moment before reading, unless woken.
      if (ms > 0 && (fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN)) {
        pollfd wake = {wake_fd_, POLLIN, 0};
        if (::poll(&wake, 1, GATHER_MS) > 0) fds[1].revents = wake.revents;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
    }
    read_events();
    return pending_.take();
  }

  void wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  // inotify queues the event inside the file operation itself.
  void catch_up() override {}

 private:
  struct Root {
    fs::path folder;
    bool subtree = false;
    SkipFolder skip;
    int wd = -1;  // -1 while the root is not watched
  };
  static constexpr std::uint32_t DROPPED = UINT32_MAX;  // Watch::root of a dropped watch
  // One watched folder, 20 bytes: a large tree has a watch for every folder.
  struct Watch {
    int wd = -1;
    int parent = -1;            // the parent folder's watch; -1 for a root
    std::uint32_t root = 0;     // index into roots_
    std::uint32_t name_at = 0;  // the folder's name in its parent (empty for a root) in names_
    std::uint32_t name_size = 0;
  };

  bool arm_root(std::size_t index) {
    Root& root = roots_[index];
    root.wd = add_tree(root.folder, -1, index, {});
    pack();  // a tree's watches come in one go: the room grown for them is given back
    return root.wd >= 0;
  }

  // Watches `folder` and, for a subtree root, the folders below it. Returns the folder's watch
  // or -1.
  int add_tree(const fs::path& folder, int parent, std::size_t root, const std::string& name) {
    const int wd = limit_reached_ ? -1 : ::inotify_add_watch(fd_, folder.c_str(), WATCH_FLAGS);
    if (wd < 0) {
      if (!limit_reached_ && errno != ENOSPC && errno != ENOMEM) return -1;
      // Out of watches: this folder and every folder below it are the caller's to look at.
      limit_reached_ = true;
      unwatched_.insert(folder);
    } else {
      set_watch(wd, parent, root, name);
    }
    if (!roots_[root].subtree) return wd;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (roots_[root].skip && roots_[root].skip(it->path())) continue;
      add_tree(it->path(), wd, root, it->path().filename().string());
    }
    return wd;
  }

  // The watch of `wd`, dropped ones included, or nullptr.
  Watch* find_slot(int wd) {
    auto it = std::lower_bound(watches_.begin(), watches_.end(), wd,
                               [](const Watch& w, int key) { return w.wd < key; });
    return it != watches_.end() && it->wd == wd ? &*it : nullptr;
  }
  // The watch of `wd`, or nullptr.
  const Watch* find_watch(int wd) const {
    const Watch* watch = const_cast<InotifyHints*>(this)->find_slot(wd);
    return watch != nullptr && watch->root != DROPPED ? watch : nullptr;
  }

  // Records `wd` as the folder `name` in the folder of `parent`. The system gives the watch a
  // folder already has when it is asked again (a folder renamed inside the tree), which then
  // takes the new place.
  void set_watch(int wd, int parent, std::size_t root, const std::string& name) {
    const Watch watch{wd, parent, static_cast<std::uint32_t>(root),
                      static_cast<std::uint32_t>(names_.size()),
                      static_cast<std::uint32_t>(name.size())};
    names_ += name;
    if (Watch* known = find_slot(wd)) {
      unused_names_ += known->name_size;
      if (known->root == DROPPED) --dropped_;
      *known = watch;
    } else if (watches_.empty() || watches_.back().wd < wd) {
      watches_.push_back(watch);  // the system hands out ever larger numbers
    } else {
      watches_.insert(std::upper_bound(watches_.begin(), watches_.end(), wd,
                                       [](int key, const Watch& w) { return key < w.wd; }),
                      watch);
    }
    if (unused_names_ > names_.size() / 2) pack();
  }

  // Marks the watch dropped; the table is packed once half of it is dropped, so a large tree
  // removed at once costs no more than a walk of the table.
  void drop_watch(int wd) {
    Watch* watch = find_slot(wd);
    if (watch == nullptr || watch->root == DROPPED) return;
    watch->root = DROPPED;
    unused_names_ += watch->name_size;
    if (++dropped_ > watches_.size() / 2) pack();
  }

  // Rewrites the table and names_ with the present watches only, and gives spare room back.
  void pack() {
    std::erase_if(watches_, [](const Watch& w) { return w.root == DROPPED; });
    watches_.shrink_to_fit();
    std::string packed;
    packed.reserve(names_.size() - unused_names_);
    for (Watch& watch : watches_) {
      const std::uint32_t at = static_cast<std::uint32_t>(packed.size());
      packed.append(names_, watch.name_at, watch.name_size);
      watch.name_at = at;
    }
    names_ = std::move(packed);
    unused_names_ = 0;
    dropped_ = 0;
  }

  fs::path folder_of(int wd) const {
    const Watch* watch = find_watch(wd);
    if (watch == nullptr) return {};
    if (watch->parent < 0) return roots_[watch->root].folder;
    fs::path parent = folder_of(watch->parent);
    if (parent.empty()) return {};
    return parent / std::string_view(names_).substr(watch->name_at, watch->name_size);
  }

  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR) pending_.rescan = true;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      pending_.rescan = true;
      return;
    }
    const Watch* watch = find_watch(event.wd);
    if (watch == nullptr) return;
    const std::size_t root = watch->root;
    const bool is_root = watch->parent < 0;
    if (event.mask & IN_IGNORED) {
      // The folder is gone (or its watch was dropped): a root has to be watched anew.
      drop_watch(event.wd);
      if (is_root) {
        roots_[root].wd = -1;
        pending_.rescan = true;
      }
      return;
    }
    if (event.mask & IN_MOVE_SELF) {
      // A root moved elsewhere names other folders now; a folder below one is named by its
      // parent again once it arrives.
      if (is_root) {
        ::inotify_rm_watch(fd_, event.wd);
        pending_.rescan = true;
      }
      return;
    }
    if (event.mask & IN_DELETE_SELF) return;  // IN_IGNORED follows
    if (event.len == 0) return;
    const std::string name(event.name);
    if (name == MARKER_NAME) return;
    const fs::path folder = folder_of(event.wd);
    if (folder.empty()) return;
    const fs::path path = folder / name;
    pending_.changed.insert(path);
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) &&
        roots_[root].subtree && !(roots_[root].skip && roots_[root].skip(path))) {
      add_tree(path, event.wd, root, name);
    }
  }

  const int fd_;
  const int wake_fd_;
  std::vector<Root> roots_;
  std::vector<Watch> watches_;    // by wd
  std::string names_;             // the watches' names, one after the other
  std::size_t unused_names_ = 0;  // bytes of names_ no watch uses any more
  std::size_t dropped_ = 0;       // watches marked dropped in watches_
  std::set<fs::path> unwatched_;
  PendingChanges pending_;
  // Once the system refused a watch, no more are asked for: the limit is shared by every
  // program of the user, and a watch freed later would leave the caller's list incomplete.
  bool limit_reached_ = false;
};

}  // namespace

std::unique_ptr<ChangeHints> open_change_hints() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyHints>(fd, wake_fd);
}

}  // namespace tsly
