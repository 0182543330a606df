#pragma once
// The service's two self-descriptions, the GET /health and GET /v1/config answers. Made from
// fixed state only; any thread.

#include "common/json_form.hpp"

namespace tsly {

struct BridgeConfig;
class WorkspaceLayout;

// {"name", "version", "ok", "workspaceDir"}.
Json health_answer(const WorkspaceLayout& layout);
// The configuration without its access token, with "accessTokenConfigured" and the resolved
// "handoffDir" and "exportDir".
Json public_config_answer(const BridgeConfig& config, const WorkspaceLayout& layout);

}  // namespace tsly
