// The SHA-256 digest on OpenSSL (sha256.hpp).

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/sha256.hpp"

namespace tsly {

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
}

// Defaulted here because deleting State through unique_ptr needs its full definition.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece leaves the digest unchanged, so `data` may then be null.
  if (size > 0) EVP_DigestUpdate(state_->ctx.get(), data, size);
}

void Sha256::finish(unsigned char (&digest)[DIGEST_BYTES]) {
  // Finalising ends the context's digest, so no update may follow.
  EVP_DigestFinal_ex(state_->ctx.get(), digest, nullptr);
}

}  // namespace tsly
