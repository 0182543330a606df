#pragma once
// The operating-system operations of the two programs that no narrower seam carries (the
// others: shell.hpp, change_hints.hpp, sha256.hpp, the token store, the HTTP client).
// Implemented once in os_posix.cpp and once in os_win32.cpp, the build compiling one. Platform
// headers are included only by such files the build chooses per platform (the seams' back
// ends, the Windows view and program entry); code above the seams includes none.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsly {

// The value of an environment variable as UTF-8, or nothing when it is unset.
std::optional<std::string> env_var(const std::string& name);
// The value, with an unset variable counting as empty.
std::string env_or_empty(const std::string& name);

// The user's home folder (HOME on Linux, the profile folder on Windows).
std::filesystem::path home_dir();

// The per-user folder for private settings ($XDG_CONFIG_HOME or ~/.config on Linux, the
// roaming application data folder on Windows).
std::filesystem::path user_config_dir();

// "\r\n" on Windows, "\n" elsewhere: the line end of text files.
std::string_view line_end();

// Names the calling thread for debuggers and process listings (best effort).
void set_current_thread_name(const std::string& name);

// Hands memory the process freed back to the system where the allocator keeps it (best
// effort), after work that made and dropped much, such as a walk of a large tree. Any thread.
void release_free_memory();

// Process-wide set-up for a server: writes to a closed socket fail with an error instead of
// ending the process.
void ignore_broken_pipes();

// Creates `path` readable and writable by its owner only and writes `bytes` into it, replacing
// any file there. Throws std::system_error naming the path.
void create_private_file(const std::filesystem::path& path, const std::string& bytes);

// Makes the bytes written to the file durable (they survive a power loss once this returns).
// Throws std::system_error naming the path.
void flush_file_to_disk(const std::filesystem::path& path);

// Makes the folder's entries (a file just renamed into it) durable where the system allows it;
// best effort, never throws.
void flush_folder_to_disk(const std::filesystem::path& folder);

// The calling process's id.
long current_process_id();

// `seconds` since the epoch as the local calendar time (the system's time zone and its
// daylight saving rules). Any thread.
std::tm local_time(std::time_t seconds);

// The program's arguments as UTF-8, the program name first: `argv` as it is on POSIX; on
// Windows the command line as the system holds it (UTF-16), so that a path in any language
// arrives whole whatever the code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// Lets a windowed program's standard error reach the console of whoever started it, where it
// has none of its own (a windowed program on Windows started from a console); nothing where it
// already has one, or elsewhere. Best effort.
void attach_parent_console();

// One state of one directory entry as the system describes it without reading the file: which
// file it is (volume and file id), its size and its times. Every field but the modification time
// is one a user cannot set back, so a file replaced by other bytes with its old size and
// modification time restored (as `cp -p` or a backup restore do) gets another stamp.
struct FileStamp {
  enum class Kind { regular, directory, link, other };
  Kind kind = Kind::other;
  std::uint64_t volume = 0;   // device number, or the volume serial number on Windows
  std::uint64_t id_high = 0;  // upper half of Windows' 128-bit file id; 0 elsewhere
  std::uint64_t id = 0;       // inode number, or the lower half of the file id
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since 1970-01-01 UTC
  std::int64_t ctime_ns = 0;  // last change of content or metadata (ctime; ChangeTime on Windows)
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the entry at `path` itself: a final symbolic link (on Windows any reparse point,
// junctions included) is not followed and is reported as Kind::link. Throws std::system_error
// naming the path. Any thread.
FileStamp file_stamp(const std::filesystem::path& path);

// Starts `program` with `args` as a process of its own that outlives the caller: a new session
// (no console window on Windows), `working_dir` as its working folder (empty: the caller's),
// standard streams on the null device and no other inherited handles. Does not wait for it.
// Throws std::system_error naming the program when it cannot be started.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_dir);

// Whether a process with this image name (such as "JianyingPro.exe") runs: on Windows a
// process list of the system (no program started) holds the name with letter case ignored; a
// list that cannot be read counts as not running. On other systems the answer is always false.
// Never throws.
bool process_image_running(const std::string& image_name);

// Opens the folder in the desktop's file manager (the shell's default verb on Windows); does
// nothing on other systems. Throws std::system_error when the shell refuses.
void open_folder_in_file_manager(const std::filesystem::path& folder);

// Whether another program holds the regular file at `path` open for writing, so that what it
// holds may still grow or change although its stamp stays the same for a while. On Windows an
// open that refuses shared writers fails then; on Linux a read lease cannot be taken then (the
// lease is given back at once). Where neither can tell (another system, a file of another user,
// a file system without leases) the answer is false. Never throws. Any thread.
bool held_open_for_writing(const std::filesystem::path& path);

// Opens the file for reading in binary mode; nullptr with errno set when it cannot be opened.
std::FILE* open_file_for_reading(const std::filesystem::path& path);

// Creates the file exclusively for writing. Throws AlreadyExists when anything is at `path`,
// std::system_error for other failures. The caller closes the file.
std::FILE* create_file_exclusive(const std::filesystem::path& path);

// Opens the existing regular file for writing at its end, never through a link (POSIX). Throws
// std::system_error naming the path. The caller closes the file.
std::FILE* open_file_for_appending(const std::filesystem::path& path);

// Moves the closed file `from` to `to` on the same volume without ever replacing what is at
// `to`: throws AlreadyExists when anything is there (`from` then stays where it is),
// std::system_error naming the paths for other failures.
void move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the file `from` in the place of `to` in one step (the rename of an atomic write). On
// Windows a reader that has `to` open without allowing deletion (any C runtime reader, a virus
// scanner, an indexer) makes the replacement fail for as long as it holds the file: the move is
// tried again for up to two seconds then. Throws std::system_error naming both paths.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Loads a shared library by file name for the life of the process, and finds a symbol in it.
// Both throw std::runtime_error naming the library or symbol when it is not there.
void* open_shared_library(const std::string& name);
void* shared_library_symbol(void* library, const std::string& name);

// Makes blocking reads on a connected socket give up after `milliseconds`.
void set_socket_receive_timeout(std::intptr_t socket_handle, int milliseconds);

// Asks a listening socket to hand out a connection only once its first bytes have arrived (or
// once the system gives up waiting for them, after a second or more), so the accepting thread
// finds the request already there. Where the system has no such option, nothing changes. Best
// effort, never throws.
void accept_when_data_arrives(std::intptr_t listening_socket);

// Reads up to `size` bytes that have already arrived on a connected socket, without waiting:
// the number read, or 0 when none could be read at once (nothing arrived yet, the client ended
// its side, or the connection failed; a later, waiting read tells which). Any thread.
std::size_t receive_arrived(std::intptr_t socket_handle, char* buffer, std::size_t size);

}  // namespace tsly
