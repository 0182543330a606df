#pragma once
// The fixture of the end-to-end tests: the real service and the stand-in platform, both in a
// sandbox of the test's own, and the handoff creation the platform's page makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_form.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {

class BridgeE2ETest : public ::testing::Test {
 protected:
  // Starts the stand-in platform, plain HTTP on 127.0.0.1.
  void SetUp() override;

  // Writes config.json with the platform's base URL, the access token "access-tok", and 0.5 s
  // between scans and of stability, then `fields` over them; starts the service on it with `env`
  // over the sandbox's environment and waits until it answers (start_bridge).
  void start(const Json& fields = Json::object(),
             const std::map<std::string, std::optional<std::string>>& env = {});

  // Posts `body` to the service's /v1/handoffs with `headers` (by default the Origin of the
  // platform's page); the answer.
  RawAnswer create(const Json& body, const std::vector<std::string>& headers = {ALLOWED});

  Sandbox sandbox;
  std::unique_ptr<Platform> platform;
  RunningBridge bridge;
  // The service's workspace, as start_bridge configures it.
  std::filesystem::path workspace = sandbox / "workspace";
};

}  // namespace tsly::test
