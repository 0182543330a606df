#pragma once
// SHA-256 of files, read in blocks so memory stays flat for exports of any size.

#include <cstddef>
#include <filesystem>
#include <string>

namespace tsly {

// The digest of the file's bytes as 64 lower-case hexadecimal digits, read from start to end
// in blocks of `chunk_size` bytes. Throws std::system_error naming the path when the file
// cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size = 1048576);

}  // namespace tsly
