// Export names and matching: a file name through the export name pattern, checked against a
// plain reading of that pattern, then matched as an export in a workspace of three handoffs.

#include <cctype>
#include <memory>
#include <optional>
#include <set>

#include "agent/manifest.hpp"
#include "agent/matching.hpp"
#include "agent/service.hpp"
#include "common/files.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tsly;
namespace fs = std::filesystem;

// Removes `word` from the front of `text`, ignoring the case of the text only: `word` itself must
// be given in upper case. On a mismatch `text` is left as it was, so a caller can try another
// word.
bool take(std::string_view& text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // toupper is undefined for negative values, which a plain char from the fuzzer's bytes can
    // have.
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  text.remove_prefix(word.size());
  return true;
}

// Takes the whole run of ASCII digits and returns its length, zero when there is none. Because it
// never stops early, a caller that wants exactly three digits also rejects four.
std::size_t take_digits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  text.remove_prefix(n);
  return n;
}

// "XXnn[-XXnn...]" at the start of `text`, upper-cased, or nothing.
std::optional<std::string> take_codes(std::string_view& text, std::string_view tag) {
  std::string codes;
  do {
    // Kept to cut the digits out afterwards. For "ep01-EP2_" the sizes are 9 before and 5 after,
    // so 9 - 5 - 2 = 2 characters follow the tag: "01". The tag is added from `tag`, which gives
    // "EP01", and the second round makes it "EP01-EP2".
    const std::string_view start = text;
    // A "-" already taken by the loop must be followed by another code, so "EP01-_" gives nothing.
    // `text` may then be partly consumed, and the callers give up at once.
    if (!take(text, tag) || take_digits(text) == 0) return std::nullopt;
    if (!codes.empty()) codes += '-';
    codes += tag;
    codes += start.substr(tag.size(), start.size() - text.size() - tag.size());
  } while (take(text, "-"));
  return codes;
}

// The export name pattern read by hand: EPnn[-EPnn...]_SCnn[-SCnn...]_Vnnn.<mp4|mov|mxf|webm>.
std::optional<ExportNameParts> plain_parts(std::string_view name) {
  auto episode = take_codes(name, "EP");
  if (!episode || !take(name, "_")) return std::nullopt;
  auto scene = take_codes(name, "SC");
  // The order matters: each call takes its piece from the front of `name` only if those before it
  // succeeded.
  if (!scene || !take(name, "_V") || take_digits(name) != 3 || !take(name, ".")) {
    return std::nullopt;
  }
  for (std::string_view extension : {"MP4", "MOV", "MXF", "WEBM"}) {
    // A fresh copy for each extension, since take() shortens what it matches. The rest must be
    // empty, so "mp4.bak" is refused.
    std::string_view rest = name;
    if (take(rest, extension) && rest.empty()) return ExportNameParts{*episode, *scene};
  }
  return std::nullopt;
}

// Three handoffs made through the service: readable with a canvas key, readable without one,
// and a plain one, with overlapping episode and scene codes.
std::set<std::string>& workspace_ids() {
  // Made once, at the first call; later inputs reuse the same three handoffs.
  static std::set<std::string> ids = [] {
    BridgeService& service = fuzz::scratch_service();
    const Json base = {{"projectId", "p1"},      {"taskId", "t1"},        {"sourceNodeId", "n"},
                       {"sourceVersionId", "v"}, {"sourceMediaUrl", "x"}, {"createdBy", "u"}};
    Json canvas = base, readable = base, plain = base;
    canvas.update({{"handoffId", "h-canvas"},
                   {"canvasKey", "canvas-1"},
                   {"projectName", "Show"},
                   {"taskNo", "T1"},
                   {"episodeCode", "EP01"},
                   {"sceneCode", "SC02"},
                   {"createdAt", 100},
                   {"suggestedExportFileName", "Cut.MP4"}});
    // The same codes as the canvas handoff but in lower case, with another task number and a later
    // creation time, so an export named for EP01 and SC02 has two candidates.
    readable.update({{"handoffId", "h-readable"},
                     {"projectName", "Show"},
                     {"taskNo", "T2"},
                     {"episodeCode", "ep01"},
                     {"sceneCode", "sc02"},
                     {"createdAt", 200}});
    // Shares only EP01 with the other two, and has no project name or task number.
    plain.update({{"handoffId", "h-plain"},
                  {"episodeCode", "EP01-EP02"},
                  {"sceneCode", "SC09"},
                  {"createdAt", 300}});
    std::set<std::string> made;
    for (const Json* payload : {&canvas, &readable, &plain}) {
      made.insert(service.handoffs().create_handoff(*payload).record.handoff_id);
    }
    return made;
  }();
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);
  const std::optional<ExportNameParts> parts = export_name_parts(text);
  const std::optional<ExportNameParts> expected = plain_parts(text);
  // Both readings must agree on refusal too. This check also makes it valid to dereference
  // `expected` below.
  fuzz::require(parts.has_value() == expected.has_value(),
                "the name pattern disagrees with its plain reading");
  if (parts) {
    fuzz::require(parts->episode == expected->episode && parts->scene == expected->scene,
                  "the name's parts differ: " + parts->episode + " " + parts->scene);
  }

  // The first byte chooses the folder, the rest is the export's file name.
  if (text.empty() || text.size() > 256 ||
      text.substr(1).find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    // A "/" would lead into another folder and a zero byte cannot be part of a file name. The
    // limit of 256 counts the folder byte, which leaves at most 255 for the name.
    return 0;
  }
  // Called before the matcher is asked, so that the handoffs exist by then.
  const std::set<std::string>& ids = workspace_ids();
  BridgeService& service = fuzz::scratch_service();
  const fs::path folders[] = {
      service.layout().exports_dir(),
      service.layout().handoffs_dir() / "Show__p1" / "EP01" / "SC02" / "T1" / "exports",
      service.layout().handoffs_dir() / "Show__p1" / "ep01" / "sc02" / "T2" / "exports",
      service.layout().handoffs_dir() / "elsewhere" / "exports",
  };
  // The cast keeps the index from being negative. With four folders, 'a' (97) gives 97 % 4 = 1,
  // the exports folder under T1.
  const fs::path folder = folders[static_cast<unsigned char>(text[0]) % std::size(folders)];
  const std::string name(text.substr(1));
  // An input of one byte chooses a folder but names no file.
  if (name.empty()) return 0;
  std::optional<HandoffManifest> found =
      service.matcher().manifest_for_export(folder / path_from_text(name));
  // Finding no handoff is a valid outcome. A match must be one of the three made above, still with
  // the status "sent", since nothing in this target changes it.
  if (found) {
    fuzz::require(ids.count(found->handoff_id) == 1, "matched an unknown handoff");
    fuzz::require(found->status == "sent", "matched an inactive handoff");
  }
  return 0;
}
