// The service's threads together, in one process so the thread sanitizer sees them all: the
// loopback server takes creations on several connections at once (the same handoff posted
// twice among them) while the running watcher finds the exports written for the handoffs
// already made and returns them to the stand-in platform.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "agent/handler.hpp"
#include "agent/http_server.hpp"
#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;

constexpr int CLIENTS = 4;
constexpr int HANDOFFS_PER_CLIENT = 5;

// A source of `source_bytes` downloaded from the platform, or none (a URL that is not fetched)
// for 0.
Json payload(const std::string& id, int source_bytes) {
  return test::handoff_payload(
      id,
      source_bytes == 0 ? "urn:source:" + id : "/gen/" + std::to_string(source_bytes) + "/clip.mp4",
      {{"taskId", "t-" + id}});
}

// The same with the names of the readable layout: the handoff gets an export folder of its own.
Json readable_payload(const std::string& id, int source_bytes) {
  Json body = payload(id, source_bytes);
  body["projectName"] = "Film";
  body["episodeCode"] = "EP01";
  body["sceneCode"] = "SC01";
  body["taskNo"] = id;
  return body;
}

// The service as serve runs it: the watcher with the real upload as its export callback, and
// the loopback server on a thread of its own, with the handler bound to the service.
class RunningService {
 public:
  explicit RunningService(const BridgeConfig& config)
      : service_(config, RETURN_TO_PLATFORM),
        server_("127.0.0.1", 0, [this](HttpRequest& request) { return handler_.handle(request); }),
        // The Host rule names the port bound; no request is taken before serving starts.
        handler_(service_, HostRule("127.0.0.1", server_.port())) {
    service_.watcher().start();
    thread_ = std::thread([this] { server_.serve_until_interrupted(); });
  }
  ~RunningService() {
    server_.stop();
    thread_.join();
    server_.wait_for_connections(std::chrono::seconds(30));
    service_.watcher().stop();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  BridgeService service_;
  HttpServer server_;
  BridgeHandler handler_;
  std::thread thread_;
};

class ConcurrentService : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  test::ScopedConfigHome config_home{sandbox / "xdg"};
  test::Platform platform{sandbox};
};

TEST_F(ConcurrentService, CreationsUploadsAndTheWatcherRunTogether) {
  BridgeConfig config;
  config.workspace_dir = path_text(sandbox / "ws");
  config.platform_base_url = platform.base_url();
  config.export_stable_seconds = 0.0;
  config.export_poll_seconds = 0.0;  // a scan every half second
  RunningService running(config);

  // Each client creates its handoffs one after another, every other one in the readable layout
  // (its exports in a folder of its own, the others' in the service's export folder), and
  // writes an export for each as soon as it is answered; every client also posts the shared
  // handoff once (without a download, which would meet its own source), so its manifest is
  // written again while the watcher may be recording the return of its export.
  struct Made {
    fs::path manifest;
    std::string export_digest;
  };
  std::vector<std::vector<Made>> made(CLIENTS);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i <= HANDOFFS_PER_CLIENT; ++i) {
        const bool shared = i == HANDOFFS_PER_CLIENT / 2;
        const bool readable = !shared && i % 2 == 0;
        const std::string id =
            shared ? "h-shared" : "h-" + std::to_string(c) + "-" + std::to_string(i);
        const int source_bytes = shared ? 0 : 1000 * (c + 1) + i;
        const Json body = readable ? readable_payload(id, source_bytes) : payload(id, source_bytes);
        const test::RawAnswer answer = test::post(running.port(), "/v1/handoffs", body.dump(),
                                                  {"Origin: http://127.0.0.1:8787"});
        if (answer.status != 201) {
          ADD_FAILURE() << id << ": " << answer.status << " " << answer.body;
          ++failures;
          continue;
        }
        if (shared && c != 0) continue;
        const fs::path export_dir =
            path_from_text(Json::parse(answer.body)["exportDir"].get<std::string>());
        const fs::path manifest = readable ? export_dir.parent_path() / "manifest.json"
                                           : sandbox / "ws" / "handoffs" / id / "manifest.json";
        const std::string bytes = "cut " + id + std::string(4096 * (i + 1), 'x');
        // Put in place by a rename, as an editor's finished export appears.
        test::write_text(export_dir / (".partial-" + id), bytes);
        fs::rename(export_dir / (".partial-" + id), export_dir / (id + "__export.mp4"));
        Sha256 digest;
        digest.update(bytes.data(), bytes.size());
        made[c].push_back({manifest, digest.hex_digest()});
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(failures.load(), 0);

  // Every export is returned once the watcher has caught up, each recorded in its own manifest
  // with the digest the platform received.
  for (const auto& per_client : made) {
    for (const Made& m : per_client) {
      EXPECT_TRUE(test::wait_until(
          [&] {
            try {
              const HandoffManifest stored = HandoffManifest::read_file(m.manifest);
              return stored.status == "returned" && stored.returned_sha256 == m.export_digest;
            } catch (const std::exception&) {
              return false;  // read between the writer's steps: not there yet
            }
          },
          30.0))
          << m.manifest;
    }
  }
  std::set<std::string> received;
  for (const Json& upload : platform.uploads()) received.insert(upload["sha256"]);
  for (const auto& per_client : made) {
    for (const Made& m : per_client) EXPECT_TRUE(received.count(m.export_digest)) << m.manifest;
  }
}

}  // namespace
}  // namespace tsly
