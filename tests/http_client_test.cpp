// The HTTP client against the stand-in platform: redirects with the token decided per hop,
// streamed bodies, status and TLS failures, and the streamed upload. The URL rules themselves
// are tested in url_test.cpp.

#include "agent/http_client.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/version.hpp"
#include "tests/support/platform.hpp"

namespace tsly {
namespace {

using test::Platform;
using test::Sandbox;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds WAIT = 30s;

struct Collected {
  bool opened = false;
  std::string bytes;
  OpenBody open() {
    return [this](const DownloadHead&) {
      opened = true;
      return [this](const char* data, std::size_t size) { bytes.append(data, size); };
    };
  }
};

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

std::string encode(const std::string& url) {
  std::string out;
  for (unsigned char c : url) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(HttpDownload, FollowsRedirectsAndSendsTheTokenOnlyToItsOrigin) {
  Sandbox sandbox;
  Platform platform(sandbox);
  std::string base = platform.base_url();
  std::string other = "http://localhost:" + std::to_string(platform.port());
  // Same-origin hop, then a hop to another origin (another host name), then the media.
  std::string last = other + "/gen/3000000/clip.mp4";
  std::string middle = base + "/redirect/307?to=" + encode(last);
  std::string first = base + "/redirect/302?to=" + encode(middle);
  Collected sink;
  http_download(first, "tok", base, WAIT, sink.open());
  EXPECT_TRUE(sink.opened);
  EXPECT_EQ(sink.bytes, pattern(3000000));
  Json requests = platform.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto has_auth = [](const Json& request) {
    for (const auto& header : request["headers"]) {
      if (header[0] == "Authorization") return header[1] == "Bearer tok";
    }
    return false;
  };
  EXPECT_TRUE(has_auth(requests[0]));
  EXPECT_TRUE(has_auth(requests[1]));
  EXPECT_FALSE(has_auth(requests[2]));
  // A redirect back to the token's origin carries it again; a relative Location resolves.
  Collected back;
  http_download(other + "/redirect/301?to=" + encode("/gen/10/x"), "tok", other, WAIT, back.open());
  EXPECT_EQ(back.bytes, pattern(10));
  EXPECT_TRUE(has_auth(platform.requests().back()));
}

TEST(HttpDownload, AUrlsUserinfoIsNeverSent) {
  Sandbox sandbox;
  Platform platform(sandbox);
  const std::string port = std::to_string(platform.port());
  // The token's origin ignores the userinfo, and the userinfo goes nowhere: no Basic
  // credentials beside the bearer token, none to a server that is not the token's.
  Collected home, away;
  http_download("http://user:secret@127.0.0.1:" + port + "/gen/10/x", "tok", platform.base_url(),
                WAIT, home.open());
  http_download("http://user:secret@localhost:" + port + "/gen/10/x", "tok", platform.base_url(),
                WAIT, away.open());
  EXPECT_EQ(home.bytes, pattern(10));
  EXPECT_EQ(away.bytes, pattern(10));
  Json requests = platform.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(test::header(requests[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(test::header(requests[1], "Authorization"), "(absent)");
}

TEST(HttpDownload, FailuresNeverOpenTheTargetExceptABodyCutShort) {
  Sandbox sandbox;
  Platform platform(sandbox);
  struct Case {
    std::string path;
    bool opened;
  } cases[] = {{"/status/404/x", false}, {"/status/500/x", false}, {"/truncate/100000/x", true}};
  for (const auto& c : cases) {
    Collected sink;
    EXPECT_THROW(http_download(platform.base_url() + c.path, "", "", WAIT, sink.open()),
                 std::runtime_error)
        << c.path;
    EXPECT_EQ(sink.opened, c.opened) << c.path;
  }
  Collected refused;
  EXPECT_THROW(http_download("http://127.0.0.1:1/x", "", "", WAIT, refused.open()),
               std::runtime_error);
  EXPECT_FALSE(refused.opened);
  Collected empty;
  http_download(platform.base_url() + "/gen/0/x", "", "", WAIT, empty.open());
  EXPECT_TRUE(empty.opened);
}

TEST(HttpDownload, EachWaitForDataIsLimitedNotTheAverageSpeed) {
  Sandbox sandbox;
  Platform platform(sandbox);
  // A byte every 2.5 s: far below a byte a second on average, yet every wait stays well inside
  // the limit, so the transfer goes on to its end.
  Collected trickle;
  http_download(platform.base_url() + "/slow/4/t.mp4?delay=2.5&chunk=1", "", "", 4s,
                trickle.open());
  EXPECT_EQ(trickle.bytes, pattern(4));
  // A body that stops moving is cut once a wait passes the limit.
  Collected stalled;
  EXPECT_THROW(http_download(platform.base_url() + "/stall/s.mp4?length=100&send=10", "", "", 1s,
                             stalled.open()),
               std::runtime_error);
  EXPECT_EQ(stalled.bytes, pattern(10));
}

TEST(HttpDownload, VerifiesTlsAgainstTheConfiguredBundle) {
  Sandbox sandbox;
  Platform trusted(sandbox, {.tls = true});
  setenv("SSL_CERT_FILE", trusted.ca().ca().c_str(), 1);
  Collected sink;
  http_download(trusted.base_url() + "/gen/5000/a.mp4", "", "", WAIT, sink.open());
  EXPECT_EQ(sink.bytes, pattern(5000));

  Sandbox other_box;
  Platform untrusted(other_box, {.tls = true, .cert_name = "untrusted"});
  Collected refused;
  EXPECT_THROW(
      http_download(untrusted.base_url() + "/gen/5000/a.mp4", "", "", WAIT, refused.open()),
      std::runtime_error);
  EXPECT_FALSE(refused.opened);
  unsetenv("SSL_CERT_FILE");
}

TEST(HttpPostFile, StreamsTheFileWithExactlyTheGivenHeaders) {
  Sandbox sandbox;
  Platform platform(sandbox);
  auto file = sandbox / "export.mp4";
  test::write_text(file, pattern(2500000));
  HttpReply reply = http_post_file(platform.base_url() + "/return/x",
                                   {{"Authorization", "Bearer a"},
                                    {"X-Jianying-Handoff-Token", "h"},
                                    {"Content-Type", "video/*"},
                                    {"Content-Length", "2500000"},
                                    {"X-Jianying-Filename", "export.mp4"}},
                                   file, 2500000, 30);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body)["ok"], true);
  Json uploads = platform.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["sha256"], sha256_file(file));
  std::vector<std::string> names;
  for (const auto& header : uploads[0]["headers"]) names.push_back(header[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Authorization",
                                             "X-Jianying-Handoff-Token", "Content-Type",
                                             "Content-Length", "X-Jianying-Filename"}));
  EXPECT_EQ(uploads[0]["headers"][1][1], std::string("TSLY-Jianying-Bridge/") + bridge_version());
}

}  // namespace
}  // namespace tsly
