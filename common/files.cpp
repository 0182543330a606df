/*
 * Wraps file access and path conversion so that failures carry a readable context and paths pass
 * as UTF-8 text. Writing is the delicate part: the bytes go to a temporary neighbour, reach the
 * disk, and only then take over the target's name, so a failure before that step leaves the old
 * file as it was. The path helpers split into those that consult the file system, such as
 * resolve_user_path and exists_at, and lies_below, which only compares the paths as given.
 */
#include "common/files.hpp"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>

#include "common/os.hpp"

namespace tsly {

namespace fs = std::filesystem;

std::system_error system_failure(const std::string& context, int error_code) {
  return system_failure(context, std::error_code(error_code, std::generic_category()));
}

std::system_error system_failure(const std::string& context, std::error_code error) {
  return std::system_error(error, context);
}

std::string path_text(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path path_from_text(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw system_failure("cannot read " + path_text(path), errno);
  std::string bytes;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size is only a hint for the allocation; reading goes on to the end of the stream, so a
  // file whose size is unknown or has changed is still read through.
  if (!ec) bytes.reserve(size);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw system_failure("cannot read " + path_text(path), errno);
  return bytes;
}

void write_file_atomic(const fs::path& path, const std::string& bytes, FileAccess access) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  fs::path temp = path;
  // The random salt keeps processes apart and the counter keeps threads of one process apart, so
  // concurrent writers of the same path do not share a temporary file.
  temp += ".tmp-" + std::to_string(salt) + "-" + std::to_string(counter++);
  if (access == FileAccess::owner_only) {
    // Created owner-only rather than narrowed after the write, so the bytes are never readable
    // by others, not even for a moment.
    try {
      create_private_file(temp, bytes);
    } catch (const std::system_error& e) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      // Reported under the target's name, since the temporary one would mean nothing to the reader
      // of the message.
      throw system_failure("cannot write " + path_text(path), e.code());
    }
  } else {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.flush();
      // Closed before the test below, because some write errors appear only on flush or close and
      // then set the stream's fail state.
      out.close();
    }
    // Saved at once, as the cleanup below may change errno.
    int error = errno;
    if (!out) {
      out.close();
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw system_failure("cannot write " + path_text(path), error ? error : EIO);
    }
  }
  try {
    // Without this a power loss soon after the rename can leave an empty file behind the name.
    flush_file_to_disk(temp);
  } catch (const std::system_error&) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  try {
    replace_file(temp, path);
  } catch (const std::system_error&) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  // Comes after the rename because it is the folder's changed entry that has to reach the disk.
  flush_folder_to_disk(path.parent_path());
}

fs::path expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return path_from_text(text);
  if (text.size() == 1) return home_dir();
  // "~/a" goes below the home folder, while "~bob/a" is kept as an ordinary relative name.
  if (text[1] != '/' && text[1] != '\\') return path_from_text(text);
  // Dropping the separator too matters: joining "/a" to the home folder would discard the home
  // folder.
  return home_dir() / path_from_text(text.substr(2));
}

fs::path resolve_user_path(const std::string& text) {
  fs::path path = text.empty() ? fs::current_path() : fs::absolute(expand_home(text));
  // The weak form accepts a path whose tail does not exist yet.
  return fs::weakly_canonical(path);
}

bool exists_at(const std::filesystem::path& path) {
  std::error_code ec;
  // The status of the link itself is taken, so a dangling link counts. On an error the status is
  // unknown, which exists() treats as false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool lies_below(const std::filesystem::path& base, const std::filesystem::path& path) {
  const std::filesystem::path relative = path.lexically_relative(base);
  // From base "/a", "/a/b" gives "b" and passes; "/a" itself gives "." and "/c" gives "../c", and
  // both fail. Paths with different roots give an empty result. Comparing components also keeps
  // "/ab" from counting as below "/a".
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

}  // namespace tsly
