// Manifest loading: the bytes of a manifest file read as the service and the watcher read it.
// A file that loads must keep its record through writing and loading again, and hold what the
// matching rules take from it.

#include <stdexcept>

#include "agent/manifest.hpp"
#include "common/json_form.hpp"
#include "common/text.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tsly;
  fuzz::scratch_dir();  // the token key's folder
  const std::string bytes(fuzz::input_text(data, size));
  HandoffManifest record;
  try {
    record = HandoffManifest::from_file_json(parse_json_text(bytes, "manifest"), "manifest");
  } catch (const std::runtime_error&) {
    return 0;  // refused with a message, as documented
  } catch (const Json::exception&) {
    return 0;  // the loader reports these as "not JSON"
  }
  fuzz::require(record.created_at.is_number(), "created_at is not a number");
  // What matching takes from every stored manifest.
  fold_case(record.suggested_export_filename.empty() ? record.handoff_id + "__export.mp4"
                                                     : record.suggested_export_filename);
  upper_case(record.episode_code);
  upper_case(record.scene_code);

  const std::string written = json_file_text(record.file_json());
  const HandoffManifest again =
      HandoffManifest::from_file_json(parse_json_text(written, "rewritten"), "rewritten");
  fuzz::require(again.to_json() == record.to_json(),
                "the record changed through writing and loading:\n" + written);
  return 0;
}
