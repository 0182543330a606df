/*
 * Parses, resolves, compares and builds the service's URLs as plain text work, with no shared
 * state. Url::parse splits the text into scheme, host, port, path and query, refuses what doesn't
 * fit, and puts letter case, port and dot segments in one form so that origins compare field by
 * field. Redirects go through resolve, which hands references with a scheme or host to parse and
 * patches a copy of the current URL for the rest. The encoding and joining helpers work on text
 * without parsing it.
 */
#include "agent/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace tsly {

namespace {

constexpr std::string_view HOST_NAME_CHARACTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
constexpr std::string_view USERINFO_CHARACTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%!$&'()*+,;=:";
constexpr std::string_view IPV6_CHARACTERS = "0123456789abcdefABCDEF:.";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// Whether `text` begins with a scheme and its ":" (a letter, then letters, digits, "+", "-", ".").
bool has_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // A "/" or "?" before the colon rules a scheme out, since neither is allowed in one: "a/b:c"
  // gives false, "mailto:x" true.
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool letter = std::isalpha(c) != 0;
    if (!letter && (i == 0 || !(std::isdigit(c) || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

// A path (beginning with "/" or empty) without its "." and ".." segments (RFC 3986 5.2.4).
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  auto drop_last_segment = [&out] {
    // Without a slash the whole output goes, so "/../x" gives "/x" and cannot climb above the
    // root.
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // "/a/b/../c" copies "/a" and "/b", then "/../" drops "/b" and leaves "/c" to read, giving
  // "/a/c".
  while (!in.empty()) {
    if (starts_with(in, "../")) {
      in.remove_prefix(3);
    } else if (starts_with(in, "./") || starts_with(in, "/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (starts_with(in, "/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to keep a leading slash with its segment, so each round takes at
      // least one character and the loop ends.
      const auto end = in.find('/', 1);
      const std::string_view segment = in.substr(0, end);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Url url;
  url.scheme = ascii_lower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!starts_with(rest, "//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The userinfo ends at the first "@" (a host with a further "@" does not parse) and holds only
  // what RFC 3986 allows there: a backslash, which some parsers take for a "/", is refused.
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    if (authority.substr(0, at).find_first_not_of(USERINFO_CHARACTERS) != std::string_view::npos) {
      return std::nullopt;
    }
    authority.remove_prefix(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  if (starts_with(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = authority.substr(1, close - 1);
    if (literal.find(':') == std::string_view::npos ||
        literal.find_first_not_of(IPV6_CHARACTERS) != std::string_view::npos) {
      return std::nullopt;
    }
    url.host = "[" + ascii_lower(literal) + "]";
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto port_colon = authority.find(':');
    const std::string_view name = authority.substr(0, port_colon);
    if (name.empty() || name.find_first_not_of(HOST_NAME_CHARACTERS) != std::string_view::npos) {
      return std::nullopt;
    }
    url.host = ascii_lower(name);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
  }
  url.port = default_port(url.scheme);
  // "host:" with nothing after the colon stands for the default port.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that is no digit, so the end must be checked too:
    // "80x" reads 80 but leaves the "x". A number too large for the type comes back as an error.
    if (error != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  // The fragment goes first, so a "?" inside it isn't taken for the start of a query.
  rest = rest.substr(0, rest.find('#'));
  const auto question = rest.find('?');
  url.path = remove_dot_segments(rest.substr(0, question));
  if (url.path.empty()) url.path = "/";
  if (question != std::string_view::npos) url.query = rest.substr(question);
  return url;
}

std::optional<Url> Url::resolve(std::string_view location) const {
  if (has_scheme(location)) return parse(location);
  if (starts_with(location, "//")) return parse(scheme + ":" + std::string(location));
  const std::string_view reference = location.substr(0, location.find('#'));
  const auto question = reference.find('?');
  const std::string_view reference_path = reference.substr(0, question);
  // The copy brings scheme, host, port, path and query along; an empty or fragment-only reference
  // changes none of them.
  Url out = *this;
  if (question != std::string_view::npos) out.query = reference.substr(question);
  if (!reference_path.empty()) {
    // A new path drops the old query, while a query alone keeps the old path.
    if (question == std::string_view::npos) out.query.clear();
    // A relative path replaces what follows the last slash: on "/a/b", "c" becomes "/a/c", and
    // "../c" becomes "/a/../c", then "/c".
    out.path =
        remove_dot_segments(reference_path.front() == '/' ? std::string(reference_path)
                                                          : path.substr(0, path.rfind('/') + 1) +
                                                                std::string(reference_path));
    if (out.path.empty()) out.path = "/";
  }
  return out;
}

std::string Url::origin() const {
  std::string out = server();
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::string Url::server() const {
  return scheme + "://" + host;
}

bool same_origin(std::string_view a, std::string_view b) {
  const std::optional<Url> first = Url::parse(a);
  const std::optional<Url> second = Url::parse(b);
  return first && second && first->same_origin(*second);
}

std::string server_of(std::string_view url) {
  const std::optional<Url> parsed = Url::parse(url);
  return parsed ? parsed->server() : std::string("the server");
}

// Looser than Url::parse: it checks the form of the scheme and the bytes, so a scheme other than
// http or https passes.
void check_request_url(const std::string& url) {
  auto scheme_end = url.find("://");
  bool has_scheme = scheme_end != std::string::npos && scheme_end > 0;
  // The loop ends at the first wrong character, so a later good one can't set has_scheme back to
  // true.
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

std::string percent_encode(std::string_view bytes, char also_kept) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte of 0x80 or more in a signed char would give a negative index into
  // hex. 0xC3 has the halves 12 and 3 and is written %C3.
  for (unsigned char c : bytes) {
    if (is_unreserved(c) || (also_kept != '\0' && c == static_cast<unsigned char>(also_kept))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string path_segment(std::string_view text) {
  // Full stops are unreserved, so percent_encode would leave ".." as it is, and dot-segment
  // removal would then take it as a step up. "a.b" goes through unchanged.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; })) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return percent_encode(text);
}

// "/api//" and "/v1" give "/api/v1"; a base of slashes only becomes empty.
std::string join_base_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string url_path_name(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    // A "?" or "#" before any slash means the URL has no path, so the name is empty; a later slash
    // belongs to the query or fragment.
    auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos || rest[path_start] != '/'
               ? std::string_view()
               : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string name = winpath::last_component(rest);
  // Parameters are cut after the last component is chosen, so a ";" in an earlier segment takes
  // nothing away.
  return name.substr(0, name.find(';'));
}

}  // namespace tsly
