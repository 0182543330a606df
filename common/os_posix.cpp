/*
 * Carries out the platform seam with Linux system calls and the C library, turning failures into
 * system_failure exceptions or, for best-effort work, into quiet defaults. Callers can build an
 * atomic write from its steps: create a private file, flush it, rename it over the target, then
 * flush the folder. Failure paths that clean up before throwing save errno first, because the
 * clean-up calls may overwrite it. Starting a detached program is the longest path: it spans three
 * processes, joined by one pipe and one exit status.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/os.hpp"
#include "common/plain_cause.hpp"

namespace tsly {

std::optional<std::string> env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string env_or_empty(const std::string& name) {
  return env_var(name).value_or("");
}

std::filesystem::path home_dir() {
  std::string home = env_or_empty("HOME");
  // An empty HOME counts as unset; the user database is asked next, and the root folder is the
  // last resort.
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::filesystem::path user_config_dir() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  // A relative value would change meaning with the working folder, so it is passed over for
  // ~/.config.
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  return home_dir() / ".config";
}

std::string_view line_end() {
  return "\n";
}

void set_current_thread_name(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void release_free_memory() {
#ifdef __GLIBC__
  // glibc keeps freed chunks in each thread's arena; trimming returns whole free pages.
  malloc_trim(0);
#endif
}

void ignore_broken_pipes() {
  signal(SIGPIPE, SIG_IGN);
}

bool held_open_for_writing(const std::filesystem::path& path) {
#ifdef F_SETLEASE
  // A lease breaks when someone opens the file for writing while it is held, and the holder is
  // told by SIGIO, whose default ends the process; the lease is held for no longer than two
  // calls, and the signal is ignored unless the program handles it.
  static const bool sigio_safe = [] {
    // Runs once, on the first call, and other threads arriving meanwhile wait for it. A handler
    // the program has installed is left in place.
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) != 0) return false;
    if (current.sa_handler == SIG_DFL) signal(SIGIO, SIG_IGN);
    return true;
  }();
  if (!sigio_safe) return false;
  // O_NONBLOCK keeps the open from waiting, as it would on a FIFO without a writer. A final
  // symbolic link fails to open and so gives false.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    // EAGAIN means a conflicting open exists. Other errors, such as a file system without leases,
    // say nothing about writers and leave the answer false.
    held = errno == EAGAIN;
  }
  ::close(fd);
  return held;
#else
  (void)path;
  return false;
#endif
}

void create_private_file(const std::filesystem::path& path, const std::string& bytes) {
  ::unlink(path.c_str());
  // The mode applies only to a file this call creates, hence the unlink before it. O_EXCL makes
  // the open fail if something takes the name in between, a link included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw system_failure("cannot create " + path.string(), errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw system_failure("cannot write " + path.string(), error);
    }
    // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round starts
    // at offset 4096 with 5904 left.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) throw system_failure("cannot write " + path.string(), errno);
}

void flush_file_to_disk(const std::filesystem::path& path) {
  // A read-only descriptor is enough: fsync flushes the file's data, whichever descriptor wrote
  // it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw system_failure("cannot write " + path.string(), errno);
  int result;
  while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  int error = errno;
  ::close(fd);
  if (result != 0) throw system_failure("cannot write " + path.string(), error);
}

void flush_folder_to_disk(const std::filesystem::path& folder) {
  // An empty path, which parent_path() gives for a bare file name, stands for the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::tm local_time(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

long current_process_id() {
  return static_cast<long>(::getpid());
}

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw system_failure("cannot examine " + path_text(path), errno);
  // Widened before multiplying; 1 s and 500000000 ns give 1500000000.
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  FileStamp stamp;
  stamp.kind = S_ISREG(st.st_mode)   ? FileStamp::Kind::regular
               : S_ISDIR(st.st_mode) ? FileStamp::Kind::directory
               : S_ISLNK(st.st_mode) ? FileStamp::Kind::link
                                     : FileStamp::Kind::other;
  stamp.volume = static_cast<std::uint64_t>(st.st_dev);
  stamp.id = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mtime_ns = ns(st.st_mtim);
  stamp.ctime_ns = ns(st.st_ctim);
  return stamp;
}

void set_socket_receive_timeout(std::intptr_t socket_handle, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  // The remainder goes into microseconds: 2500 ms becomes 2 s and 500000 us. A total of zero means
  // no timeout to the system.
  tv.tv_usec = (milliseconds % 1000) * 1000;
  setsockopt(static_cast<int>(socket_handle), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void accept_when_data_arrives(std::intptr_t listening_socket) {
#ifdef TCP_DEFER_ACCEPT
  int seconds = 1;
  setsockopt(static_cast<int>(listening_socket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
             sizeof seconds);
#else
  (void)listening_socket;
#endif
}

std::size_t receive_arrived(std::intptr_t socket_handle, char* buffer, std::size_t size) {
  for (;;) {
    // MSG_DONTWAIT affects this call alone, so later reads on the socket can still block.
    ssize_t n = ::recv(static_cast<int>(socket_handle), buffer, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

// Forks twice: the middle process starts a session and exits at once, so the caller reaps it
// quickly and the grandchild, which runs the program, is left to the system to reap. Not being the
// session's leader, the grandchild cannot pick up a controlling terminal by opening one.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_dir) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not change from here on. All of this is built
  // before the fork because allocating memory in the child is not async-signal-safe.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string cwd = working_dir.string();
  // The program starts with every signal at its default action and none blocked, whatever
  // this process ignores (SIGPIPE) or blocks.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t no_signals;
  sigemptyset(&no_signals);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    throw system_failure("cannot start " + program.string(), errno);
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    throw system_failure("cannot start " + program.string(), error);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    setsid();
    pid_t grandchild = fork();
    // A failed second fork reaches the caller as exit status 1.
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    // Exec resets handled signals by itself but keeps ignored ones ignored. SIGKILL and SIGSTOP
    // refuse the change, which does no harm.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      sigaction(signal_number, &default_action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    int error = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) error = errno;
    if (error == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        // Copies made by dup2 do not inherit close-on-exec, so these streams stay open in the
        // program.
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      // Closes everything above the standard streams except the pipe's write end. With that end at
      // 5, descriptors 3 to 4 go here and 6 upwards next; at 3 the first range would be empty and
      // is skipped.
      if (report[1] > 3) close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      execv(argv[0], argv.data());
      // Reached only when execv fails, since success does not return.
      error = errno;
    }
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the caller, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // The caller's own copy must go first, or the read below would never see the end of the pipe
  // after a successful exec.
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  // Waits until the grandchild either execs, which closes the pipe and gives 0 bytes, or sends its
  // errno, which arrives whole because so small a pipe write is atomic.
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    throw system_failure("cannot start " + program.string(), error);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The middle process passes on no errno, so EAGAIN, a usual cause of a failed fork, stands in
    // for it.
    throw system_failure("cannot start " + program.string(), EAGAIN);
  }
}

bool process_image_running(const std::string&) {
  return false;
}

void open_folder_in_file_manager(const std::filesystem::path&) {}

namespace {

// A stream on an open descriptor; the descriptor is closed when that fails. `failed` is the
// text of the failure ("cannot open PATH").
std::FILE* stream_on(int fd, const char* mode, const std::string& failed) {
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    throw system_failure(failed, error);
  }
  return file;
}

}  // namespace

std::FILE* create_file_exclusive(const std::filesystem::path& path) {
  // O_EXCL also refuses a dangling link. The process's umask may narrow the mode further.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) throw AlreadyExists("A file already exists at " + path.string());
    throw system_failure("cannot create " + path.string(), errno);
  }
  return stream_on(fd, "wb", "cannot create " + path.string());
}

std::FILE* open_file_for_appending(const std::filesystem::path& path) {
  // Without O_CREAT a missing file is an error, and O_APPEND sends each write to the file's
  // current end.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw system_failure("cannot open " + path.string(), errno);
  return stream_on(fd, "ab", "cannot open " + path.string());
}

void move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string context = "cannot move " + from.string() + " to " + to.string();
  // The kernel checks for the target and renames in one step, so no other process can slip a file
  // in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw AlreadyExists("A file already exists at " + to.string());
  // File systems without the flag: a hard link claims the name just as exclusively.
  if (errno != EINVAL && errno != ENOSYS) throw system_failure(context, errno);
  // The link comes before the unlink so that the file has a name throughout; for a moment it has
  // both.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) throw AlreadyExists("A file already exists at " + to.string());
    throw system_failure(context, errno);
  }
  if (::unlink(from.c_str()) != 0) throw system_failure(context, errno);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Readers see either the old file or the new one whole. Both paths must be on one file system,
  // otherwise rename fails.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw system_failure("cannot replace " + to.string() + " by " + from.string(), errno);
  }
}

std::FILE* open_file_for_reading(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "rb");
}

void* open_shared_library(const std::string& name) {
  // RTLD_NOW resolves the library's functions here, so a missing one fails at loading rather than
  // at its first call; RTLD_LOCAL keeps its symbols from serving libraries loaded later.
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error("cannot load " + name + ": " + dlerror());
  return library;
}

void* shared_library_symbol(void* library, const std::string& name) {
  void* symbol = dlsym(library, name.c_str());
  if (symbol == nullptr) throw std::runtime_error("missing symbol " + name);
  return symbol;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void attach_parent_console() {}

std::optional<PlainCause> system_plain_cause(const std::error_code&) {
  // System codes here are errno values, which the portable conditions cover.
  return std::nullopt;
}

}  // namespace tsly
