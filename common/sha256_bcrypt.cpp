// SHA-256 on Windows by the system's cryptography (BCrypt), with the same block reading as
// elsewhere.

#include "common/win32.hpp"
// After windows.h, which it needs.
#include <bcrypt.h>

#include <stdexcept>

#include "common/file_blocks.hpp"
#include "common/sha256.hpp"

namespace tsly {

namespace {

// One hash object for one digest; the algorithm provider is opened once per process.
class Sha256 {
 public:
  Sha256() {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(), &hash_, nullptr, 0, nullptr, 0, 0))) {
      throw std::runtime_error("cannot start a SHA-256 digest");
    }
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { BCryptDestroyHash(hash_); }

  void update(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
      if (!BCRYPT_SUCCESS(BCryptHashData(hash_, const_cast<PUCHAR>(data), chunk, 0))) {
        throw std::runtime_error("SHA-256 digest failed");
      }
      data += chunk;
      size -= chunk;
    }
  }

  std::string hex_digest() {
    unsigned char digest[32];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_, digest, sizeof digest, 0))) {
      throw std::runtime_error("SHA-256 digest failed");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
    return out;
  }

 private:
  static BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE handle = [] {
      BCRYPT_ALG_HANDLE opened = nullptr;
      if (!BCRYPT_SUCCESS(
              BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        throw std::runtime_error("cannot open the system's SHA-256");
      }
      return opened;
    }();
    return handle;
  }

  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size) {
  Sha256 digest;
  read_file_blocks(path, chunk_size, [&](const unsigned char* data, std::size_t size) {
    if (size > 0) digest.update(data, size);
  });
  return digest.hex_digest();
}

}  // namespace tsly
