#pragma once
// What the fuzz targets share: one scratch folder per process, a service whose workspace lies
// in it, and the check that turns a broken property into a crash the fuzzer keeps.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tsly {
class BridgeService;
}

namespace tsly::fuzz {

// A fresh folder below the system's temporary folder, made at the first call and removed when
// the process ends normally. The per-user token key is kept inside it.
const std::filesystem::path& scratch_dir();

// A service with default settings whose workspace is scratch_dir()/outer/workspace, so a path
// that climbs out of the workspace by one or two levels still lands in the scratch folder.
// Made at the first call and kept for the process.
BridgeService& scratch_service();

// Writes `what` to stderr and aborts when `ok` is false.
void require(bool ok, const std::string& what);

// The fuzzer's bytes as text.
inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tsly::fuzz
