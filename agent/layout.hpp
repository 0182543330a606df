#pragma once
// Workspace layout: where a handoff's folders and files lie under the workspace, and the rule
// that keeps them there. The path operations are members of BridgeService (service.hpp) and
// are defined in layout.cpp; this header adds the containment rule.

#include <optional>
#include <string>
#include <string_view>

namespace tsly {

class BridgeService;
struct HandoffManifest;

// The payload key a refusal names when the record's layout would leave the workspace, or
// nothing when its handoff folder lies inside handoffs_dir and its manifest and source files
// inside the handoff folder. "taskId" when a readable folder breaks the rule, "handoffId" for
// every other breach. A record text that enters a path unchanged (the handoff id, the task id
// standing in for the task number) breaks it when it is absolute or drive-bound. Compares path
// texts only, as spelled: stricter than ignoring letter case, since a case variant of the
// handoffs folder reached through ".." is another folder on a case-sensitive disk. Follows no
// link. Any thread.
std::optional<std::string> containment_breach(const BridgeService& service,
                                              const HandoffManifest& record,
                                              std::string_view url_name = {});

}  // namespace tsly
