// The service's two self-descriptions: the GET /health and GET /v1/config answers.

#include "agent/service.hpp"
#include "common/files.hpp"
#include "common/version.hpp"

namespace tsly {

Json BridgeService::health() const {
  Json out = Json::object();
  out["name"] = BRIDGE_NAME;
  out["version"] = bridge_version();
  out["ok"] = true;
  out["workspaceDir"] = path_text(layout_.root());
  return out;
}

Json BridgeService::public_config() const {
  Json out = config_.to_json("");
  out.erase("access_token");
  out["accessTokenConfigured"] = !config_.access_token.empty();
  out["handoffDir"] = path_text(layout_.handoffs_dir());
  out["exportDir"] = path_text(layout_.exports_dir());
  out["jianyingExecutable"] = config_.jianying_executable;
  return out;
}

}  // namespace tsly
