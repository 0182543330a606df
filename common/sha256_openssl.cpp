#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/files.hpp"
#include "common/sha256.hpp"

namespace tsly {

std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  if (!file) throw system_failure("cannot read " + path_text(path), errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::vector<unsigned char> block(chunk_size == 0 ? 1 : chunk_size);
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
    if (n < block.size()) {
      if (std::ferror(file.get())) throw system_failure("cannot read " + path_text(path), errno);
      break;
    }
  }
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
