#pragma once
// Reading a file from start to end in blocks for a digest: small files in the caller's thread,
// larger ones with the next block read ahead on a second thread while the caller digests the
// block before, so the copy out of the page cache and the hashing overlap.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace tsly {

// Opens `path` for reading and hands each block of up to `block_size` bytes to `consume` in file
// order (a last empty block included). Throws std::system_error naming the path when the file
// cannot be opened or read.
void read_file_blocks(const std::filesystem::path& path, std::size_t block_size,
                      const std::function<void(const unsigned char*, std::size_t)>& consume);

// Reads the first `limit` bytes of an open file (or all of it, when it is shorter) in blocks on
// a thread of its own, up to `depth` blocks ahead of the caller. Each block goes first to
// `on_read` on that thread (so a digest of the bytes overlaps with whatever the caller does
// with them), then to the caller through next(). The caller keeps `file` open while the stream
// lives; destroying the stream stops the reading thread and waits for it.
class FileBlockStream {
 public:
  using OnRead = std::function<void(const unsigned char*, std::size_t)>;

  FileBlockStream(std::FILE* file, std::uint64_t limit, std::size_t block_size, std::size_t depth,
                  OnRead on_read);
  ~FileBlockStream();
  FileBlockStream(const FileBlockStream&) = delete;
  FileBlockStream& operator=(const FileBlockStream&) = delete;

  // The next block, valid until the following call; empty once the file or the limit has
  // ended. Throws the errno of a failed read as std::system_error (with `what` naming the
  // file as the caller gave it), or what `on_read` threw. One thread at a time.
  std::span<const unsigned char> next(const std::string& what);

 private:
  struct Block {
    std::vector<unsigned char> data;
    std::size_t size = 0;
    bool full = false, last = false;
    int error = 0;
    std::exception_ptr failure;
  };

  void run();

  std::FILE* file_;
  std::uint64_t left_;
  const OnRead on_read_;
  std::vector<Block> blocks_;
  std::size_t taken_ = 0;  // blocks handed to the caller so far
  bool holding_ = false;   // the caller holds the block before `taken_`
  bool ended_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tsly
