// A handoff payload through the record rules and the whole workspace layout. Input: one line
// per payload key in a fixed order, each the key's text, or a JSON value after a leading "\x01"
// (numbers, true, arrays...). Whenever the containment rule accepts the record, every folder
// and file of the handoff must lie inside the workspace, read both as this system's paths and
// with "\" and "/" as separators, as on Windows.

#include <stdexcept>
#include <vector>

#include "agent/layout.hpp"
#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "agent/url.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_form.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tsly;
namespace fs = std::filesystem;

constexpr const char* KEYS[] = {"handoffId",
                                "projectId",
                                "taskId",
                                "sourceNodeId",
                                "sourceVersionId",
                                "sourceMediaUrl",
                                "createdBy",
                                "sourceFileName",
                                "canvasKey",
                                "projectName",
                                "taskNo",
                                "episodeCode",
                                "sceneCode",
                                "editor",
                                "createdAt",
                                "handoffToken",
                                "returnUrl",
                                "exportVersion",
                                "suggestedExportFileName"};

Json payload_of(std::string_view text) {
  Json payload = Json::object();
  for (const char* key : KEYS) {
    if (text.empty()) break;
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.front() == '\x01') {
      Json value = Json::parse(line.begin() + 1, line.end(), nullptr, false);
      if (!value.is_discarded()) payload[key] = value;
    } else {
      payload[key] = std::string(line);
    }
  }
  return payload;
}

// The components of `path` below `folder` when the text of `path` begins with the folder's
// text and a separator, splitting at "\" as well as "/"; ".." removes a component and
// climbing above `folder` ends the walk. Nothing when the path is not below the folder.
std::optional<std::vector<std::string>> components_below(const fs::path& path,
                                                         const fs::path& folder) {
  const std::string text = path_text(path);
  const std::string start = path_text(folder) + "/";
  if (text.compare(0, start.size(), start) != 0) return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = start.size(); i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') {
      part += text[i];
      continue;
    }
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

void require_inside(const fs::path& path, const fs::path& folder, const std::string& what) {
  fuzz::require(components_below(path, folder).has_value(),
                what + " " + path_text(path) + " is not inside " + path_text(folder));
  // The same path as this system reads it.
  const fs::path normal = path.lexically_normal();
  const fs::path relative = normal.lexically_relative(folder.lexically_normal());
  fuzz::require(!relative.empty() && *relative.begin() != "..",
                what + " " + path_text(path) + " leaves " + path_text(folder));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BridgeService& service = fuzz::scratch_service();
  const Json payload = payload_of(fuzz::input_text(data, size));

  try {
    const Json check = service.handoffs().check_source_name(payload);
    const std::string source = check.at("sourcePath").get<std::string>();
    if (!source.empty())
      require_inside(path_from_text(source), service.layout().handoffs_dir(), "checked source");
  } catch (const InvalidInput&) {
  }

  HandoffManifest record;
  try {
    record = HandoffManifest::from_payload(payload);
  } catch (const InvalidInput&) {
    return 0;
  }
  fuzz::require(!record.handoff_id.empty() && record.status == "sent", "an incomplete record");

  const std::string url_name = url_path_name(record.source_media_url);
  if (service.layout().containment_breach(record, url_name)) return 0;
  const fs::path folder = service.layout().handoff_dir(record);
  require_inside(folder, service.layout().handoffs_dir(), "handoff folder");
  require_inside(service.layout().manifest_path(record), folder, "manifest");
  require_inside(service.layout().source_path(record, url_name), folder, "source");
  // The name a download takes comes from the completed URL.
  std::string download_name = url_path_name(service.handoffs().source_url(record));
  if (download_name.empty()) download_name = "source.mp4";
  require_inside(service.layout().source_path(record, download_name), folder, "downloaded source");
  const fs::path exports = service.layout().export_dir(record);
  if (exports != service.layout().exports_dir()) require_inside(exports, folder, "export folder");

  // What a manifest file of this record holds loads back as the same record.
  const std::string written = json_file_text(record.file_json());
  const HandoffManifest again =
      HandoffManifest::from_file_json(parse_json_text(written, "written"), "written");
  fuzz::require(again.to_json() == record.to_json(),
                "the record changed through its manifest file:\n" + written);
  return 0;
}
