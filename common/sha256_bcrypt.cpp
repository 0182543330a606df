// The SHA-256 digest on Windows by the system's cryptography, BCrypt (sha256.hpp).

#include "common/win32.hpp"
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/sha256.hpp"

namespace tsly {

namespace {

// The algorithm provider is opened once per process.
BCRYPT_ALG_HANDLE sha256_provider() {
  // Initialising a local static is thread-safe, and if the lambda throws, the next call tries
  // again.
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

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // With no buffer given for the hash object, BCrypt allocates it and BCryptDestroyHash frees it.
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    // The throw skips ~Sha256 but still destroys state_, whose destructor hands any non-null
    // handle to BCryptDestroyHash.
    state_->hash = nullptr;
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  auto bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // ULONG holds 32 bits, so input goes in pieces of at most 1 GiB: 2.5 GiB takes three calls.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), chunk, 0))) {
      throw std::runtime_error("SHA-256 digest failed");
    }
    bytes += chunk;
    size -= chunk;
  }
}

void Sha256::finish(unsigned char (&digest)[DIGEST_BYTES]) {
  // Finishing ends this hash object, so neither update nor a second finish may follow.
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, DIGEST_BYTES, 0))) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

}  // namespace tsly
