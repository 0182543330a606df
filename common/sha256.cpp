// SHA-256 above the back ends (sha256_openssl.cpp, sha256_bcrypt.cpp, one of them built): the
// file digest and the digest's text. A back end performs only the digest itself.

#include "common/sha256.hpp"

#include "common/file_blocks.hpp"

namespace tsly {

std::string Sha256::hex_digest() {
  static const char* hex = "0123456789abcdef";
  unsigned char digest[DIGEST_BYTES];
  finish(digest);
  std::string out;
  out.reserve(2 * DIGEST_BYTES);
  for (unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size) {
  Sha256 digest;
  read_file_blocks(path, chunk_size,
                   [&](const unsigned char* data, std::size_t size) { digest.update(data, size); });
  return digest.hex_digest();
}

}  // namespace tsly
