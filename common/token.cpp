// Token protection on systems without a per-user data-protection service: AES-256-GCM with a
// random key kept in a file that only the user can read. The stored text is the prefix followed
// by Base64 of nonce, cipher text and tag.

#include "common/token.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/os.hpp"

namespace tsly {

// unprotect_token tells protected from plain text by this prefix alone; with a different value,
// tokens already stored would be returned as if they were plain.
const char* const PROTECTED_TOKEN_PREFIX = "tsly-aes256gcm:";

namespace {

namespace fs = std::filesystem;

constexpr size_t KEY_BYTES = 32;
// The default nonce length of GCM in OpenSSL, so neither cipher call below sets a length.
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;

fs::path key_path() {
  return user_config_dir() / "tsly-jianying-bridge" / "token.key";
}

// Gives the empty string when the file is missing or does not hold exactly KEY_BYTES bytes; an
// exception from read_file passes to the caller.
std::string read_key() {
  std::error_code ec;
  if (!fs::exists(key_path(), ec)) return {};
  std::string key = read_file(key_path());
  return key.size() == KEY_BYTES ? key : std::string();
}

std::mutex key_mutex;

// The user's key, created on first use. Two processes creating it at once agree on one key: it
// is written to a private temporary file and linked into place, which fails when it exists.
std::string load_or_create_key() {
  // Keeps threads of this process apart. They would otherwise share one temporary name, which
  // differs only by process id.
  std::lock_guard lock(key_mutex);
  if (std::string key = read_key(); !key.empty()) return key;
  fs::path path = key_path();
  fs::create_directories(path.parent_path());
  unsigned char raw[KEY_BYTES];
  if (RAND_bytes(raw, sizeof raw) != 1)
    throw std::runtime_error("no random bytes for the token key");
  // The temporary file sits beside the final one because a hard link cannot cross file systems.
  fs::path temp = path;
  temp += ".new-" + std::to_string(current_process_id());
  create_private_file(temp, std::string(reinterpret_cast<char*>(raw), sizeof raw));
  std::error_code ec;
  // The error is not examined: another process may have linked its key first, and reading the key
  // back below decides whether one exists.
  fs::create_hard_link(temp, path, ec);
  fs::remove(temp);
  // Read from the file instead of taken from `raw`, so a process that lost the race uses the
  // winner's key.
  std::string key = read_key();
  if (key.empty()) throw std::runtime_error("cannot create the token key " + path_text(path));
  return key;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string protect_token(const std::string& token) {
  if (token.empty()) return {};
  std::string key = load_or_create_key();
  unsigned char nonce[NONCE_BYTES];
  // A fresh nonce for each call, since GCM loses its protection when a nonce repeats under one
  // key. The same token therefore gives a different stored text each time.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random bytes for a nonce");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string sealed(reinterpret_cast<char*>(nonce), NONCE_BYTES);
  // GCM cipher text is as long as the plain text, so a 40-byte token takes 12 + 40 + 16 = 68
  // bytes. The pointer below is taken after this, as resizing can move the buffer.
  sealed.resize(NONCE_BYTES + token.size() + TAG_BYTES);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + NONCE_BYTES;
  int len = 0, final_len = 0;
  // The && chain stops at the first failure. The tag can be fetched only after the final step, and
  // lands right behind the cipher text.
  bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(token.data()),
                        static_cast<int>(token.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + len, &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, out + len + final_len) == 1;
  if (!ok) throw std::runtime_error("cannot protect a token");
  return PROTECTED_TOKEN_PREFIX + base64_encode(sealed);
}

std::string unprotect_token(const std::string& stored) {
  const std::string prefix = PROTECTED_TOKEN_PREFIX;
  if (!stored.starts_with(prefix)) return stored;
  std::string sealed;
  std::optional<std::string> decoded =
      base64_decode(std::string_view(stored).substr(prefix.size()));
  if (!decoded) return {};
  sealed = std::move(*decoded);
  // Without this check the subtraction for cipher_len would wrap around on fewer than 28 bytes.
  if (sealed.size() < NONCE_BYTES + TAG_BYTES) return {};
  std::string key;
  try {
    // Uses read_key, not load_or_create_key: a newly made key could not open an existing token.
    key = read_key();
  } catch (const std::exception&) {
    return {};
  }
  if (key.empty()) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t cipher_len = sealed.size() - NONCE_BYTES - TAG_BYTES;
  std::string plain(cipher_len, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, final_len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The expected tag must be set before EVP_DecryptFinal_ex, which compares it. Until that
  // succeeds, the bytes in `plain` are unverified, so they are returned only when the whole chain
  // holds.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes + NONCE_BYTES, static_cast<int>(cipher_len)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES,
                          const_cast<unsigned char*>(bytes + NONCE_BYTES + cipher_len)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) == 1;
  if (!ok) return {};
  plain.resize(static_cast<size_t>(len + final_len));
  return plain;
}

}  // namespace tsly
