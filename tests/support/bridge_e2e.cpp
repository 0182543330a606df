/*
 * SetUp must run before start, which takes the platform's address for the configuration, and start
 * before create, which posts to the port kept in bridge.
 */
#include "tests/support/bridge_e2e.hpp"

namespace tsly::test {

void BridgeE2ETest::SetUp() {
  platform = std::make_unique<Platform>(sandbox);
}

void BridgeE2ETest::start(const Json& fields,
                          const std::map<std::string, std::optional<std::string>>& env) {
  Json config = {{"platform_base_url", platform->base_url()},
                 {"access_token", "access-tok"},
                 {"export_poll_seconds", 0.5},
                 {"export_stable_seconds", 0.5}};
  // Assigned after the defaults, so a test can replace any of them by naming its key.
  for (const auto& [key, value] : fields.items()) config[key] = value;
  bridge = start_bridge(sandbox, config, env);
}

RawAnswer BridgeE2ETest::create(const Json& body, const std::vector<std::string>& headers) {
  return post(bridge.port, "/v1/handoffs", body.dump(), headers);
}

}  // namespace tsly::test
