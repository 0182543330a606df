#pragma once
// Handoff records for the service's unit tests, built in code where a test needs a record on
// disk or in hand without going through a payload.

#include <string>

#include "agent/manifest.hpp"

namespace tsly::test {

// A record with only the required fields set: `handoff_id`, `project_id`, task id "t", source
// node "n", source version "v", source media "/media/src.mp4" and creator "u". Every other
// field has its default, so the record lies in a plain folder named after its id.
inline HandoffManifest minimal_record(const std::string& handoff_id = "h1",
                                      const std::string& project_id = "p1") {
  HandoffManifest record;
  record.handoff_id = handoff_id;
  record.project_id = project_id;
  record.task_id = "t";
  record.source_node_id = "n";
  record.source_version_id = "v";
  record.source_media_url = "/media/src.mp4";
  record.created_by = "u";
  return record;
}

}  // namespace tsly::test
