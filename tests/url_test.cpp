// The URL rules that both HTTP back ends follow: parsing, Location resolution, the origin test
// that decides where the access token goes, and the URLs the service builds.

#include "agent/url.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tsly {
namespace {

TEST(Url, ParsesHttpAndHttpsUrlsIntoTheirParts) {
  struct Case {
    std::string text;
    std::string scheme, host;
    int port;
    std::string target, origin;
  } cases[] = {
      {"http://h.example/x", "http", "h.example", 80, "/x", "http://h.example"},
      // Scheme and host letter case; the path and query keep theirs; the fragment is dropped.
      {"HTTPS://H.Example:443/A?B=C#frag", "https", "h.example", 443, "/A?B=C",
       "https://h.example"},
      // Userinfo is never part of the URL that is requested, nor of its origin.
      {"http://user:pass@h.example:8080/x", "http", "h.example", 8080, "/x",
       "http://h.example:8080"},
      {"http://h.example@evil.example/x", "http", "evil.example", 80, "/x", "http://evil.example"},
      // IPv6 literals, with and without a port.
      {"http://[::1]:8080/x?y", "http", "[::1]", 8080, "/x?y", "http://[::1]:8080"},
      {"https://[2001:DB8::1]", "https", "[2001:db8::1]", 443, "/", "https://[2001:db8::1]"},
      {"http://[::ffff:127.0.0.1]:81/", "http", "[::ffff:127.0.0.1]", 81, "/",
       "http://[::ffff:127.0.0.1]:81"},
      // A trailing dot stays: "h.example." is not written as "h.example".
      {"http://h.example./x", "http", "h.example.", 80, "/x", "http://h.example."},
      // Default ports, written or not, and an empty port.
      {"http://h.example:80/x", "http", "h.example", 80, "/x", "http://h.example"},
      {"https://h.example:80/x", "https", "h.example", 80, "/x", "https://h.example:80"},
      {"http://h.example:/x", "http", "h.example", 80, "/x", "http://h.example"},
      {"http://h.example:0080", "http", "h.example", 80, "/", "http://h.example"},
      // No path, a query only, dot segments.
      {"http://h.example", "http", "h.example", 80, "/", "http://h.example"},
      {"http://h.example?q=1", "http", "h.example", 80, "/?q=1", "http://h.example"},
      {"http://h.example#f", "http", "h.example", 80, "/", "http://h.example"},
      {"http://h.example/a/./b/../c/..", "http", "h.example", 80, "/a/", "http://h.example"},
      {"http://h.example/../../x", "http", "h.example", 80, "/x", "http://h.example"},
      {"http://h.example/a%20b.mp4?x=%2F", "http", "h.example", 80, "/a%20b.mp4?x=%2F",
       "http://h.example"},
  };
  for (const auto& c : cases) {
    const std::optional<Url> url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target(), c.target) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
    EXPECT_EQ(url->text(), c.origin + c.target) << c.text;
    EXPECT_EQ(Url::parse(url->text())->text(), url->text()) << c.text;
  }
}

TEST(Url, RefusesWhatTheClientCannotRequest) {
  for (const char* bad : {
           "",
           "/relative/x.mp4",
           "h.example/x",
           "ftp://h.example/x",
           "file:///etc/passwd",
           "http:/h.example/x",
           "http:h.example",
           "http://",
           "http:///x",
           "http://:80/x",
           "http://h.example:0/",
           "http://h.example:65536/",
           "http://h.example:8x/",
           "http://h.example:-1/",
           "http://h.example:1:2/",
           "http://[::1/x",
           "http://[::1]x/",
           "http://[g::1]/",
           "http://[]/",
           "http://[127.0.0.1]/",
           "http://::1/",
           "http://a@b@h.example/",
           "http://h.example\\@evil.example/",
           "http://h ost/",
           "http://h%2Eexample/",
       }) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(Url, ResolvesLocationsAgainstTheUrlTheyCameFrom) {
  const Url base = *Url::parse("http://h.example:8080/a/b/c.mp4?x=1#top");
  struct Case {
    std::string location, expected;
  } cases[] = {
      {"https://other.example/z", "https://other.example/z"},
      {"HTTP://Other.Example:80/Z", "http://other.example/Z"},
      {"http://u:p@other.example/z", "http://other.example/z"},
      {"//other.example:9/z", "http://other.example:9/z"},
      {"//[::1]:9/z", "http://[::1]:9/z"},
      {"/z?y=2", "http://h.example:8080/z?y=2"},
      {"/z/../w", "http://h.example:8080/w"},
      {"d.mp4", "http://h.example:8080/a/b/d.mp4"},
      {"./d.mp4", "http://h.example:8080/a/b/d.mp4"},
      {"../d.mp4", "http://h.example:8080/a/d.mp4"},
      {"../../../../d.mp4", "http://h.example:8080/d.mp4"},
      {"./", "http://h.example:8080/a/b/"},
      {"..", "http://h.example:8080/a/"},
      {"d.mp4?q", "http://h.example:8080/a/b/d.mp4?q"},
      {"?y=2", "http://h.example:8080/a/b/c.mp4?y=2"},
      {"#frag", "http://h.example:8080/a/b/c.mp4?x=1"},
      {"d.mp4#frag", "http://h.example:8080/a/b/d.mp4"},
      {"?y#f", "http://h.example:8080/a/b/c.mp4?y"},
  };
  for (const auto& c : cases) {
    const std::optional<Url> resolved = base.resolve(c.location);
    ASSERT_TRUE(resolved) << c.location;
    EXPECT_EQ(resolved->text(), c.expected) << c.location;
  }
  EXPECT_EQ(Url::parse("http://h.example")->resolve("x")->text(), "http://h.example/x");
  EXPECT_EQ(Url::parse("https://h.example/a/")->resolve("//o.example")->text(),
            "https://o.example/");
  for (const char* unusable : {"ftp://h.example/x", "mailto:someone", "http://", "//", "//h:0/"}) {
    EXPECT_FALSE(base.resolve(unusable)) << unusable;
  }
}

TEST(Url, SameOriginComparesSchemeHostAndPortWithDefaults) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"http://h.example/x", "HTTP://H.EXAMPLE:80/y?z", true},
      {"https://h.example", "https://h.example:443/", true},
      {"http://h.example:8080/a", "http://h.example/a", false},
      {"http://h.example/a", "https://h.example/a", false},
      {"http://h.example:443/a", "https://h.example/a", false},
      {"http://127.0.0.1:9/a", "http://localhost:9/a", false},
      {"http://h.example/a", "", false},
      {"/relative", "/relative", false},
      {"ftp://h.example/a", "ftp://h.example/a", false},
      // Userinfo plays no part.
      {"http://user:secret@h.example/a", "http://h.example", true},
      {"http://h.example@other.example/a", "http://h.example", false},
      // IPv6 literals with ports.
      {"http://[::1]:8080/a", "http://[::1]:8080/b", true},
      {"http://[::1]/a", "http://[::1]:80/b", true},
      {"http://[::1]:8080/a", "http://[::1]:8081/a", false},
      {"http://[::1]:8080/a", "http://127.0.0.1:8080/a", false},
      {"http://[2001:db8::1]/", "http://[2001:DB8::1]/", true},
      // A trailing dot names another origin.
      {"http://h.example./a", "http://h.example/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// Each hop of a download carries the access token only when its URL, the Location resolved
// against the hop before, has the platform's origin.
TEST(Url, TheTokenGoesOnlyToThePlatformsOriginOnEveryHop) {
  const std::string platform = "http://127.0.0.1:8080/";
  struct Case {
    std::string from, location;
    bool token;
  } cases[] = {
      {"http://127.0.0.1:8080/a", "/media/b.mp4", true},
      {"http://127.0.0.1:8080/a/b", "../c", true},
      {"http://127.0.0.1:8080/a", "?q=1", true},
      {"http://127.0.0.1:8080/a", "#f", true},
      {"http://127.0.0.1:8080/a", "http://localhost:8080/b", false},
      {"http://127.0.0.1:8080/a", "//localhost:8080/b", false},
      {"http://127.0.0.1:8080/a", "//127.0.0.1:8081/b", false},
      {"http://127.0.0.1:8080/a", "https://127.0.0.1:8080/b", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080@evil.example/b", false},
      {"http://127.0.0.1:8080/a", "http://evil.example@127.0.0.1:8080/b", true},
      {"http://localhost:8080/b", "/c", false},
      {"http://localhost:8080/b", "http://127.0.0.1:8080/c", true},
      {"http://localhost:8080/b", "//127.0.0.1:8080/c", true},
      {"https://cdn.example/x", "http://127.0.0.1:8080/y", true},
  };
  for (const auto& c : cases) {
    const std::optional<Url> next = Url::parse(c.from)->resolve(c.location);
    ASSERT_TRUE(next) << c.from << " " << c.location;
    EXPECT_EQ(same_origin(next->text(), platform), c.token) << c.from << " " << c.location;
  }
}

TEST(CheckRequestUrl, RefusesUrlsThatCannotBeRequested) {
  for (const char* bad :
       {"example.com/a.mp4", "://x", "http://h/片.mp4", "http://h/a b", "http://h/a?q=\x01"}) {
    EXPECT_THROW(check_request_url(bad), InvalidInput) << bad;
  }
  EXPECT_NO_THROW(check_request_url("http://h/a%20b.mp4?x=1"));
}

TEST(UrlText, EncodesJoinsAndNamesAsTheServiceWritesThem) {
  EXPECT_EQ(percent_encode("样片 01.mp4", '/'), "%E6%A0%B7%E7%89%87%2001.mp4");
  EXPECT_EQ(percent_encode("EP01_SC02_V003.mp4", '/'), "EP01_SC02_V003.mp4");
  EXPECT_EQ(percent_encode("a/b~c", '/'), "a/b~c");
  EXPECT_EQ(percent_encode("a/b~c"), "a%2Fb~c");
  struct Segment {
    std::string text, expected;
  } segments[] = {{"p/1 2", "p%2F1%202"}, {".", "%2E"}, {"..", "%2E%2E"}, {"a.b", "a.b"}, {"", ""}};
  for (const auto& s : segments) EXPECT_EQ(path_segment(s.text), s.expected) << s.text;
  EXPECT_EQ(join_base_url("http://h.example///", "/api/x"), "http://h.example/api/x");
  EXPECT_EQ(join_base_url("http://h.example/p", "/x"), "http://h.example/p/x");
  EXPECT_EQ(join_base_url("", "/x"), "/x");
}

TEST(UrlText, UrlPathNameIsTheLastComponentOfThePathOnly) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"http://h.example/a/b.mp4?x=1#y", "b.mp4"},
      {"http://h.example/media/", "media"},
      {"http://h.example", ""},
      {"http://h.example?x=/y.mp4", ""},
      {"http://h.example#/y.mp4", ""},
      {"https://h.example/a%20b.mp4", "a%20b.mp4"},
      {"http://h.example/a.mp4;type=x", "a.mp4"},
      {"/media/clip.mov?v=2", "clip.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_path_name(c.url), c.name) << c.url;
}

}  // namespace
}  // namespace tsly
