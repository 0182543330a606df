#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/file_blocks.hpp"
#include "common/sha256.hpp"

namespace tsly {

namespace {

std::string hex_text(const unsigned char* bytes, unsigned int length) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx.get(), data, size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest, &length);
  return hex_text(digest, length);
}

std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_size) {
  Sha256 digest;
  read_file_blocks(path, chunk_size,
                   [&](const unsigned char* data, std::size_t size) { digest.update(data, size); });
  return digest.hex_digest();
}

}  // namespace tsly
