#pragma once
// SHA-256 of files, read in blocks so memory stays flat for exports of any size. The digest
// itself is the back end's (OpenSSL, or the system's BCrypt on Windows; one is built).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace tsly {

// The digest of the file's bytes as 64 lower-case hexadecimal digits, read from start to end
// in blocks of `chunk_size` bytes. Throws std::system_error naming the path when the file
// cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size = 1048576);

// A SHA-256 over bytes given in pieces, for data that is read for another purpose (an upload's
// body). One thread at a time.
class Sha256 {
 public:
  // Throws std::runtime_error when no digest can be started.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of every byte given so far, as 64 lower-case hexadecimal digits. Call once.
  std::string hex_digest();

 private:
  static constexpr std::size_t DIGEST_BYTES = 32;
  // The back end's end of the digest: its bytes. A back end may throw std::runtime_error.
  void finish(unsigned char (&digest)[DIGEST_BYTES]);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tsly
