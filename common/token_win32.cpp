// Token protection on Windows: the data-protection API in user scope, so only the same user on
// the same machine can open a stored token. The stored text is the prefix followed by Base64 of
// the protected blob. No extra entropy and no description are given to the call.

#include "common/token.hpp"
#include "common/win32.hpp"
// After windows.h, which it needs.
#include <wincrypt.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/base64.hpp"
#include "common/files.hpp"

namespace tsly {

const char* const PROTECTED_TOKEN_PREFIX = "dpapi:";

namespace {

// A blob the data-protection API allocated: wiped and freed when it goes out of scope.
class ProtectedOutput {
 public:
  ProtectedOutput() = default;
  ProtectedOutput(const ProtectedOutput&) = delete;
  ProtectedOutput& operator=(const ProtectedOutput&) = delete;
  ~ProtectedOutput() {
    if (blob.pbData == nullptr) return;
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
  std::string bytes() const {
    return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  }

  DATA_BLOB blob{};
};

DATA_BLOB input_blob(const std::string& bytes) {
  return {static_cast<DWORD>(bytes.size()),
          reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

std::string protect_token(const std::string& token) {
  if (token.empty()) return {};
  if (token.size() > std::numeric_limits<DWORD>::max() / 2) {
    throw std::runtime_error("a token too long to protect");
  }
  DATA_BLOB plain = input_blob(token);
  ProtectedOutput sealed;
  // User scope: without CRYPTPROTECT_LOCAL_MACHINE only this user can open the blob.
  if (!CryptProtectData(&plain, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &sealed.blob)) {
    DWORD error = GetLastError();
    throw win32::failure("cannot protect a token", error);
  }
  return PROTECTED_TOKEN_PREFIX + base64_encode(sealed.bytes());
}

std::string unprotect_token(const std::string& stored) {
  const std::string prefix = PROTECTED_TOKEN_PREFIX;
  if (!stored.starts_with(prefix)) return stored;
  std::optional<std::string> blob = base64_decode(stored.substr(prefix.size()));
  if (!blob) return {};
  DATA_BLOB sealed = input_blob(*blob);
  ProtectedOutput plain;
  // Fails for a blob of another user or another machine, and for one that was altered.
  if (!CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &plain.blob)) {
    return {};
  }
  return plain.bytes();
}

}  // namespace tsly
