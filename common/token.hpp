#pragma once
// The stored form of tokens: access tokens in config.json and handoff tokens in manifests are
// kept protected for the current user and held plain in memory.

#include <string>

namespace tsly {

// The prefix that marks a protected token on this platform.
extern const char* const PROTECTED_TOKEN_PREFIX;

// Protects the token's UTF-8 bytes for the current user; an empty token stays empty. Throws
// std::runtime_error when the per-user key cannot be created.
std::string protect_token(const std::string& token);

// The plain token for a protected text; the empty text when it cannot be unprotected (another
// user's or another machine's); any text without the protected prefix unchanged, since it is a
// plain token written before tokens were protected.
std::string unprotect_token(const std::string& stored);

}  // namespace tsly
