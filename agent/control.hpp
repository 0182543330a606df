#pragma once
// Control of the service beyond handoffs (pause and resume of returns): only the user's own
// programs may use it. At each start the service makes a new random token and writes it to a
// file beside config.json that only the user can read; the settings program reads it there and
// hands it to the status page in its address fragment. A control request carries it in a header
// and comes from no page or from the service's own page.

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/http_message.hpp"

namespace tsly {

inline constexpr const char* CONTROL_TOKEN_FILE = "control-token";
inline constexpr const char* CONTROL_HEADER = "X-Bridge-Control";

// What a control request must match: the token of this start and the port the service
// listens on. An empty token refuses every control request.
struct ControlAccess {
  std::string token;
  std::uint16_t port = 0;
};

// A new token of 64 hexadecimal digits (256 random bits).
std::string new_control_token();

// Writes `token` and a line end to `file`, readable and writable by the user only. Throws
// std::system_error naming the file.
void write_control_token(const std::filesystem::path& file, const std::string& token);

// Whether `request` may control the service listening on `port` with `token`: its Origin is
// absent or the service's own ("http://127.0.0.1:PORT", "http://localhost:PORT") and its
// control header holds the token (compared in constant time). The Host rule is the handler's.
bool control_allowed(const HttpRequest& request, const ControlAccess& access);

}  // namespace tsly
