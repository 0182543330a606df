#pragma once
// Reading a file from start to end in blocks for a digest: small files in the caller's thread,
// larger ones with the next block read ahead on a second thread while the caller digests the
// block before, so the copy out of the page cache and the hashing overlap.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace tsly {

// Opens `path` for reading and hands each block of up to `block_size` bytes to `consume` in file
// order (a last empty block included). Throws std::system_error naming the path when the file
// cannot be opened or read.
void read_file_blocks(const std::filesystem::path& path, std::size_t block_size,
                      const std::function<void(const unsigned char*, std::size_t)>& consume);

}  // namespace tsly
