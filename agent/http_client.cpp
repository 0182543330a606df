#include "agent/http_client.hpp"

#include <cctype>
#include <charconv>

#include "common/errors.hpp"

namespace tsly {

void check_request_url(const std::string& url) {
  auto scheme_end = url.find("://");
  bool has_scheme = scheme_end != std::string::npos && scheme_end > 0;
  for (std::size_t i = 0; has_scheme && i < scheme_end; ++i) {
    char c = url[i];
    has_scheme = std::isalpha(static_cast<unsigned char>(c)) ||
                 (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                            c == '.'));
  }
  if (!has_scheme) throw InvalidInput("Source URL has no scheme: " + url);
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) {
      throw InvalidInput("Source URL must be ASCII without spaces or control characters: " + url);
    }
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace tsly
