#pragma once
// The service's URL rules, one set for every platform: the parsed form of an http or https URL
// that the HTTP client requests, the resolution of a redirect's Location, the origin test that
// decides where the access token goes, and the encoding and joining of the URLs the service
// builds itself. Pure functions of text; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tsly {

// An absolute http or https URL in the form the client requests it. The userinfo and the
// fragment of the text it was parsed from are dropped: neither ever goes to a server.
struct Url {
  std::string scheme;      // "http" or "https"
  std::string host;        // lower case; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // as written, else the scheme's default
  std::string path;        // from its first "/", "/" when the URL has none; no "." or ".." segments
  std::string query;       // from its "?" on; empty when the URL has none

  // Parses `text` (RFC 3986 syntax, scheme and host in any letter case). Nothing for another
  // scheme, a missing or malformed host, or a port that is not a number from 1 to 65535. A host
  // name may hold ASCII letters, digits, "-", ".", "_" and "~" only; an IPv6 literal, hex digits,
  // ":" and "." inside brackets. The path and query are taken as they are, not decoded.
  static std::optional<Url> parse(std::string_view text);

  // The URL that `location` (a redirect's Location header) names relative to this one: absolute,
  // scheme-relative ("//host/x"), absolute-path ("/x"), relative ("x", "../x"), query-only ("?q")
  // or fragment-only ("#f", which names this URL). Nothing when the result does not parse.
  std::optional<Url> resolve(std::string_view location) const;

  // "scheme://host", with ":port" when it is not the scheme's default.
  std::string origin() const;
  // "scheme://host": how messages name the server, never with a path or query that may carry a
  // secret.
  std::string server() const;
  // Path and query: the request line's target.
  std::string target() const { return path + query; }
  // origin() followed by target().
  std::string text() const { return origin() + target(); }

  // Same scheme, host and port.
  bool same_origin(const Url& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// True when both texts parse and have the same origin: scheme and host compared without regard
// to letter case, a missing port standing for 80 (http) or 443 (https). A text that does not
// parse has no origin and matches nothing.
bool same_origin(std::string_view a, std::string_view b);

// "scheme://host" of `url` for messages, or "the server" when it does not parse.
std::string server_of(std::string_view url);

// Throws InvalidInput when `url` cannot be requested at all: no scheme, or bytes outside
// printable ASCII (non-ASCII, spaces, control characters) in it.
void check_request_url(const std::string& url);

// Each byte other than an unreserved one (ASCII letter, digit, "-", ".", "_", "~") or
// `also_kept` written as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes, char also_kept = '\0');

// `text` as one path segment: percent-encoded, so never a separator, and never "." or ".."
// (a text of full stops only has each written as %2E).
std::string path_segment(std::string_view text);

// `base` with every trailing "/" removed, followed by `path` (which begins with "/").
std::string join_base_url(std::string_view base, std::string_view path);

// The last component of a URL's path (no scheme, host, parameters, query or fragment), not
// percent-decoded; empty when the URL has no path. A text without "://" is taken as a path.
std::string url_path_name(std::string_view url);

}  // namespace tsly
