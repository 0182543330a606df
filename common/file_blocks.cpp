/*
 * Moves file bytes from a reading thread to a consumer through a ring of reusable blocks. A
 * block's `full` flag says who owns it: the reader while false, the consumer while true. The flag
 * changes only under the mutex, which is why both sides can work on the bytes themselves without
 * holding it. BlockReader pushes blocks into a callback until the file ends, while FileBlockStream
 * lets its caller pull them and also runs a callback on the reading thread. Read errors travel
 * inside the block, so they surface in file order after the good blocks before them.
 */
#include "common/file_blocks.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/os.hpp"

namespace tsly {

namespace {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Reads the file in blocks on a second thread while the caller digests the block before, so
// the copy out of the page cache and the hashing overlap. Two blocks are in memory at most.
class BlockReader {
 public:
  BlockReader(std::FILE* file, std::size_t block_size) : file_(file) {
    for (auto& block : blocks_) block.data.resize(block_size);
    // Started last, because run() uses the block sizes at once.
    thread_ = std::thread([this] { run(); });
  }
  // Also runs when `consume` throws out of each(): the flag wakes a reader waiting for a free
  // block, and the join keeps it from touching members that are going away.
  ~BlockReader() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Hands each block to `consume` in file order; returns the errno of a failed read, or 0.
  template <typename Consume>
  int each(Consume consume) {
    for (int i = 0;; i ^= 1) {
      Block& block = blocks_[i];
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return block.full; });
      lock.unlock();
      // No lock is held here, so the reader can fill the other block meanwhile; `full` stays true
      // until the digest is done.
      consume(block.data.data(), block.size);
      // Copied before the block is released, since the reader may overwrite these fields right
      // after.
      bool last = block.last;
      int error = block.error;
      lock.lock();
      block.full = false;
      lock.unlock();
      changed_.notify_all();
      if (last) return error;
    }
  }

 private:
  struct Block {
    std::vector<unsigned char> data;
    std::size_t size = 0;
    bool full = false, last = false;
    int error = 0;
  };

  void run() {
    for (int i = 0;; i ^= 1) {
      Block& block = blocks_[i];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !block.full || stopped_; });
        if (stopped_) return;
      }
      std::size_t n = std::fread(block.data.data(), 1, block.data.size(), file_);
      // EIO stands in when errno is 0, because an error of 0 would read as success.
      int error = n < block.data.size() && std::ferror(file_) ? (errno ? errno : EIO) : 0;
      {
        std::lock_guard lock(mutex_);
        block.size = n;
        // Only a short read ends the file. With blocks of 4 bytes, a file of 8 gives 4, 4 and then
        // an empty last block.
        block.last = n < block.data.size();
        block.error = error;
        block.full = true;
      }
      changed_.notify_all();
      if (n < block.data.size()) return;
    }
  }

  std::FILE* file_;
  Block blocks_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

FileBlockStream::FileBlockStream(std::FILE* file, std::uint64_t limit, std::size_t block_size,
                                 std::size_t depth, OnRead on_read)
    : file_(file),
      left_(limit),
      on_read_(std::move(on_read)),
      blocks_(std::max<std::size_t>(depth, 2)) {
  for (auto& block : blocks_) block.data.resize(std::max<std::size_t>(block_size, 1));
  thread_ = std::thread([this] { run(); });
}

FileBlockStream::~FileBlockStream() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::span<const unsigned char> FileBlockStream::next(const std::string& what) {
  std::unique_lock lock(mutex_);
  // Asking for the next block gives back the previous one, which ends the life of the span
  // returned for it. With 3 blocks and `taken_` at 4, the block given back is number 0.
  if (holding_) {
    blocks_[(taken_ - 1) % blocks_.size()].full = false;
    holding_ = false;
    changed_.notify_all();
  }
  if (ended_) return {};
  Block& block = blocks_[taken_ % blocks_.size()];
  changed_.wait(lock, [&] { return block.full; });
  // A failed block is neither counted nor released, so a further call throws the same failure
  // again instead of waiting for a thread that has ended.
  if (block.failure) std::rethrow_exception(block.failure);
  if (block.error != 0) throw system_failure("cannot read " + what, block.error);
  ended_ = block.last;
  ++taken_;
  holding_ = true;
  return {block.data.data(), block.size};
}

void FileBlockStream::run() {
  for (std::size_t i = 0;; ++i) {
    Block& block = blocks_[i % blocks_.size()];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !block.full || stopped_; });
      if (stopped_) return;
    }
    // Never asks for more than the limit leaves: a limit of 10 with blocks of 4 reads 4, 4 and 2.
    // A limit of 0 skips the read and delivers one empty last block.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.data.size(), left_));
    std::size_t n = wanted == 0 ? 0 : std::fread(block.data.data(), 1, wanted, file_);
    int error = n < wanted && std::ferror(file_) ? (errno ? errno : EIO) : 0;
    std::exception_ptr failure;
    if (error == 0 && n > 0 && on_read_) {
      // An exception leaving a thread's function would end the process, so it is carried to next()
      // and thrown there.
      try {
        on_read_(block.data.data(), n);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    left_ -= n;
    // Reaching the limit ends the stream even on a full block, so a limit of 8 with blocks of 4
    // gives two blocks and no empty third.
    const bool last = n < block.data.size() || left_ == 0 || error != 0 || failure;
    {
      std::lock_guard lock(mutex_);
      block.size = n;
      block.last = last;
      block.error = error;
      block.failure = failure;
      block.full = true;
    }
    changed_.notify_all();
    if (last) return;
  }
}

void read_file_blocks(const std::filesystem::path& path, std::size_t block_size,
                      const std::function<void(const unsigned char*, std::size_t)>& consume) {
  File file(open_file_for_reading(path), &std::fclose);
  if (!file) throw system_failure("cannot read " + path_text(path), errno);
  // Without stdio's own buffer the bytes are not copied twice. This has to precede the first read.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (block_size == 0) block_size = 1;
  int error = 0;
  std::error_code ec;
  // With blocks of 1 MiB, files under 4 MiB are read here. If the size cannot be told, file_size
  // returns its largest value and the threaded path is taken.
  if (std::filesystem::file_size(path, ec) / 4 < block_size) {
    // Small files: a second thread costs more than it saves.
    std::vector<unsigned char> block(block_size);
    for (;;) {
      std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
      // Runs before the error check, so `consume` may have seen part of a file by the time this
      // function throws; its result counts only after a normal return.
      consume(block.data(), n);
      if (n < block.size()) {
        if (std::ferror(file.get())) error = errno ? errno : EIO;
        break;
      }
    }
  } else {
    error = BlockReader(file.get(), block_size).each(consume);
  }
  if (error != 0) throw system_failure("cannot read " + path_text(path), error);
}

}  // namespace tsly
