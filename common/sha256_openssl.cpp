#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/file_blocks.hpp"
#include "common/sha256.hpp"

namespace tsly {

std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
  read_file_blocks(path, chunk_size, [&](const unsigned char* data, std::size_t size) {
    if (size > 0) EVP_DigestUpdate(ctx.get(), data, size);
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace tsly
