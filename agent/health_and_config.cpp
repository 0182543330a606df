// The service's two self-descriptions: the GET /health and GET /v1/config answers.

#include "agent/health_and_config.hpp"

#include "agent/config.hpp"
#include "agent/layout.hpp"
#include "common/files.hpp"
#include "common/version.hpp"

namespace tsly {

Json health_answer(const WorkspaceLayout& layout) {
  Json out = Json::object();
  out["name"] = BRIDGE_NAME;
  out["version"] = bridge_version();
  // A constant: an answer at all is the sign of health, and neither the workspace nor the
  // configuration is checked here.
  out["ok"] = true;
  out["workspaceDir"] = path_text(layout.root());
  return out;
}

Json public_config_answer(const BridgeConfig& config, const WorkspaceLayout& layout) {
  Json out = config.to_json("");
  // Removed after serializing, so every other field that to_json writes goes out to the client; a
  // new secret in BridgeConfig needs its own erase here.
  out.erase("access_token");
  out["accessTokenConfigured"] = !config.access_token.empty();
  out["handoffDir"] = path_text(layout.handoffs_dir());
  out["exportDir"] = path_text(layout.exports_dir());
  out["jianyingExecutable"] = config.jianying_executable;
  return out;
}

}  // namespace tsly
