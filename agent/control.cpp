#include "agent/control.hpp"

#include <random>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/text.hpp"

namespace tsly {

std::string new_control_token() {
  static constexpr char DIGITS[] = "0123456789abcdef";
  // The system's source of random bits: /dev/urandom or the CPU's on Linux, the system's
  // generator on Windows.
  std::random_device random;
  std::string token;
  token.reserve(64);
  for (int i = 0; i < 8; ++i) {
    std::uint32_t bits = random();
    for (int digit = 0; digit < 8; ++digit, bits >>= 4) token += DIGITS[bits & 0xF];
  }
  return token;
}

void write_control_token(const std::filesystem::path& file, const std::string& token) {
  std::filesystem::create_directories(file.parent_path());
  // Replaced whole, so a program reading it meanwhile sees the old token or the new one.
  write_file_atomic(file, token + std::string(line_end()), FileAccess::owner_only);
}

bool control_allowed(const HttpRequest& request, const ControlAccess& access) {
  const std::string& token = access.token;
  if (const std::optional<std::string> origin = request.header("Origin")) {
    const std::string own = trim_ascii(*origin, " \t");
    const std::string suffix = ":" + std::to_string(access.port);
    if (own != "http://127.0.0.1" + suffix && own != "http://localhost" + suffix) return false;
  }
  const std::optional<std::string> given = request.header(CONTROL_HEADER);
  if (token.empty() || !given) return false;
  const std::string value = trim_ascii(*given, " \t");
  if (value.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(value[i] ^ token[i]);
  }
  return difference == 0;
}

}  // namespace tsly
