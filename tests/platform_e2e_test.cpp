// The service's main paths on whichever program the end-to-end tests start (see
// bridge_command): this build's own, or the Windows program under Wine. Health and config, a
// handoff downloaded over HTTP and HTTPS, an export returned with its headers, and Chinese
// names in the config path and the workspace. Paths in answers are compared in the form the
// program under test writes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "common/files.hpp"
#include "common/json_form.hpp"
#include "common/sha256.hpp"
#include "tests/support/bridge_e2e.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;

// `text` as a query value: every byte other than an ASCII letter or digit percent-encoded.
std::string query_value(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class PlatformE2E : public BridgeE2ETest {};

TEST_F(PlatformE2E, HealthAndConfigNameTheWorkspaceInTheSystemsForm) {
  start();
  auto health = request(bridge.port, "GET", "/health");
  ASSERT_EQ(health.status, 200) << health.body;
  Json body = Json::parse(health.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["workspaceDir"], bridge_path_text(sandbox / "workspace"));
  Json view = Json::parse(request(bridge.port, "GET", "/v1/config").body);
  EXPECT_EQ(view["handoffDir"], bridge_path_text(sandbox / "workspace" / "handoffs"));
  EXPECT_EQ(view["accessTokenConfigured"], true);
  EXPECT_FALSE(view.contains("access_token"));
  EXPECT_TRUE(fs::is_directory(sandbox / "workspace" / "logs"));
}

TEST_F(PlatformE2E, HandoffDownloadsOverHttpWithTheTokenAndRedirects) {
  start();
  write_text(platform->media_dir() / "shot9.webm", bytes_of(3 * 1048576 + 7, 3));
  // A same-origin redirect first: the token goes with both hops.
  auto answer = create(handoff_payload(
      "h-http", "/redirect/302?to=%2Fmedia%2Fshot9.webm",
      {{"projectName", "Spring Film"}, {"taskNo", "T-12"}, {"sourceFileName", "shot9.webm"}}));
  ASSERT_EQ(answer.status, 201) << answer.body << bridge.process->stderr_text();
  Json body = Json::parse(answer.body);
  const fs::path folder = sandbox / "workspace/handoffs/Spring Film__p1234567/EP00/SC00/T-12";
  const fs::path source = folder / "source" / "shot9.webm";
  EXPECT_EQ(body["sourcePath"], bridge_path_text(source));
  EXPECT_EQ(sha256_file(source), sha256_file(platform->media_dir() / "shot9.webm"));
  Json requests = platform->requests();
  ASSERT_GE(requests.size(), 2u);
  for (const Json& r : requests) EXPECT_EQ(header(r, "Authorization"), "Bearer access-tok");
  EXPECT_TRUE(fs::is_regular_file(folder / "manifest.json"));
}

TEST_F(PlatformE2E, ARedirectToAnotherOriginDropsTheTokenAndOneBackCarriesItAgain) {
  start();
  write_text(platform->media_dir() / "hop.mp4", "hop-bytes");
  // The same server by another name is another origin.
  const std::string other = "http://localhost:" + std::to_string(platform->port());
  const std::string away =
      other + "/redirect/307?to=" + query_value(platform->base_url() + "/media/hop.mp4");
  auto answer = create(handoff_payload("h-hops", "/redirect/302?to=" + query_value(away),
                                       {{"sourceFileName", "hop.mp4"}}));
  ASSERT_EQ(answer.status, 201) << answer.body << bridge.process->stderr_text();
  EXPECT_EQ(read_text(sandbox / "workspace/handoffs/h-hops/source/hop.mp4"), "hop-bytes");
  Json requests = platform->requests();
  ASSERT_EQ(requests.size(), 3u) << requests.dump();
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer access-tok");
  EXPECT_EQ(header(requests[1], "Host"), "localhost:" + std::to_string(platform->port()));
  EXPECT_EQ(header(requests[1], "Authorization"), "(absent)");
  EXPECT_EQ(header(requests[2], "Authorization"), "Bearer access-tok");
}

TEST_F(PlatformE2E, HandoffDownloadsOverHttpsTrustingTheBundleOnly) {
  // Named by host name: Wine's WinHTTP matches a host name against the certificate's DNS names,
  // but not an IP address against its IP entries. (The Linux build's suites also reach the
  // platform over HTTPS by address.)
  Sandbox tls_box;
  Platform secure(tls_box, {.tls = true, .host = "localhost"});
  start({{"platform_base_url", secure.base_url()}}, {{"SSL_CERT_FILE", secure.ca().ca().string()}});
  write_text(secure.media_dir() / "clip.mp4", "secure-bytes");
  auto answer = create(handoff_payload("h-tls", "/media/clip.mp4"));
  ASSERT_EQ(answer.status, 201) << answer.body << bridge.process->stderr_text();
  EXPECT_EQ(read_text(sandbox / "workspace/handoffs/h-tls/source/clip.mp4"), "secure-bytes");

  // A certificate the bundle does not vouch for gets no answer and no token.
  Sandbox other;
  Platform untrusted(other, {.tls = true, .cert_name = "untrusted", .host = "localhost"});
  write_text(untrusted.media_dir() / "clip.mp4", "x");
  auto refused = create(handoff_payload("h-bad", untrusted.base_url() + "/media/clip.mp4"));
  EXPECT_EQ(refused.status, 0) << refused.body;
  EXPECT_FALSE(fs::exists(sandbox / "workspace/handoffs/h-bad/manifest.json"));
  for (const Json& r : untrusted.requests()) {
    EXPECT_EQ(header(r, "Authorization"), "(absent)") << r.dump();
  }
}

TEST_F(PlatformE2E, AnExportIsReturnedWithItsHeaders) {
  start();
  auto answer = create(handoff_payload("h-ret", "/gen/2048/source.mp4",
                                       {{"projectName", "Spring Film"}, {"taskNo", "T-12"}}));
  ASSERT_EQ(answer.status, 201) << answer.body;
  const fs::path export_dir =
      sandbox / "workspace/handoffs/Spring Film__p1234567/EP00/SC00/T-12/exports";
  EXPECT_EQ(Json::parse(answer.body)["exportDir"], bridge_path_text(export_dir));
  const fs::path file = export_dir / "EP00_SC00_V001.mp4";
  write_text(file, bytes_of(2 * 1048576 + 5, 1));
  ASSERT_TRUE(wait_until([&] { return platform->uploads().size() == 1; }, 30))
      << bridge.process->stderr_text();
  const Json upload = platform->uploads()[0];
  EXPECT_EQ(upload["path"], "/api/projects/p1234567890/jianying-handoffs/h-ret/return");
  EXPECT_EQ(upload["sha256"], sha256_file(file));
  EXPECT_EQ(header(upload, "Authorization"), "Bearer access-tok");
  EXPECT_EQ(header(upload, "X-Jianying-Handoff-Token"), "hand-h-ret");
  EXPECT_EQ(header(upload, "Content-Type"), "video/*");
  EXPECT_EQ(header(upload, "Content-Length"), std::to_string(2 * 1048576 + 5));
  EXPECT_EQ(header(upload, "X-Jianying-Filename"), "EP00_SC00_V001.mp4");
  // The five go out in this order; the client's own (Host, User-Agent) are not among them.
  const std::vector<std::string> five = {"Authorization", "X-Jianying-Handoff-Token",
                                         "Content-Type", "Content-Length", "X-Jianying-Filename"};
  std::vector<std::string> sent;
  for (const Json& h : upload["headers"]) {
    if (std::find(five.begin(), five.end(), h[0]) != five.end()) sent.push_back(h[0]);
  }
  EXPECT_EQ(sent, five);
  const fs::path manifest = export_dir.parent_path() / "manifest.json";
  EXPECT_TRUE(wait_until([&] {
    try {
      return Json::parse(read_text(manifest))["status"] == "returned";
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST_F(PlatformE2E, ChineseNamesInTheConfigPathAndTheWorkspace) {
  const fs::path config = sandbox / path_from_text("用户 张三") / "config.json";
  const fs::path workspace = sandbox / path_from_text("剪映 工作区");
  write_text(config, json_file_text(Json{{"workspace_dir", path_text(workspace)},
                                         {"listen_port", free_port()},
                                         {"platform_base_url", platform->base_url()}}));
  const Json saved = Json::parse(read_text(config));
  const std::uint16_t port = saved["listen_port"].get<std::uint16_t>();
  BridgeCommand command = bridge_command();
  command.leading_args.insert(command.leading_args.end(), {"--config", config.string()});
  ChildProcess service(command.program, command.leading_args, sandbox_env(sandbox), sandbox.path(),
                       "bridge");
  ASSERT_TRUE(wait_until([&] { return port_open(port) || !service.running(); }, 30));
  ASSERT_TRUE(service.running()) << service.stderr_text();
  Json health = Json::parse(request(port, "GET", "/health").body);
  EXPECT_EQ(health["workspaceDir"], bridge_path_text(workspace));
  write_text(platform->media_dir() / "素材.mp4", "bytes");
  auto answer = post(
      port, "/v1/handoffs",
      handoff_payload(
          "h-zh", "/media/%E7%B4%A0%E6%9D%90.mp4",
          {{"projectName", "春天的电影"}, {"taskNo", "任务一"}, {"sourceFileName", "素材.mp4"}})
          .dump(),
      {ALLOWED});
  ASSERT_EQ(answer.status, 201) << answer.body << service.stderr_text();
  EXPECT_EQ(read_text(workspace / path_from_text("handoffs/春天的电影__p1234567/EP00/SC00/任务一/"
                                                 "source/素材.mp4")),
            "bytes");
}

}  // namespace
}  // namespace tsly::test
