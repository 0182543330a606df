// Cost of taking a handoff payload and laying out a readable handoff: the payload conversion
// and every path the creation computes (folder, manifest, export folder, source, containment).
// It should stay at a few microseconds; anything near a millisecond means a rule rebuilds
// something per call.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/layout.hpp"
#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/files.hpp"

namespace {

namespace fs = std::filesystem;

// A workspace in a fresh temporary folder, removed at the end.
struct Workspace {
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "tsly-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

tsly::Json readable_payload() {
  return tsly::Json{{"handoffId", "h-20240501-0001"},
                    {"projectId", "p1234567890abcdef"},
                    {"taskId", 90210},
                    {"sourceNodeId", "node-7"},
                    {"sourceVersionId", "ver-3"},
                    {"sourceMediaUrl", "https://platform.example/media/v3/shot9.webm"},
                    {"createdBy", "editor-42"},
                    {"sourceFileName", "  镜头 01 粗剪.mov "},
                    {"canvasKey", "board:42 / 镜头"},
                    {"projectName", "春天的电影  Spring Film"},
                    {"taskNo", "T-12"},
                    {"episodeCode", "EP01"},
                    {"sceneCode", "SC03"},
                    {"createdAt", "1714550400.5"},
                    {"handoffToken", "tok-abcdef"},
                    {"exportVersion", "3"},
                    {"suggestedExportFileName", "EP01_SC03_V001.mp4"}};
}

void BM_PayloadToReadableLayout(benchmark::State& state) {
  Workspace workspace;
  tsly::BridgeConfig config;
  config.workspace_dir = tsly::path_text(workspace.path / "ws");
  tsly::BridgeService service(config);
  const tsly::Json payload = readable_payload();
  for (auto _ : state) {
    tsly::HandoffManifest record = tsly::HandoffManifest::from_payload(payload);
    auto breach = service.layout().containment_breach(record, "shot9.webm");
    fs::path folder = service.layout().handoff_dir(record);
    fs::path manifest = service.layout().manifest_path(record);
    fs::path exports = service.layout().export_dir(record);
    fs::path source = service.layout().source_path(record, "shot9.webm");
    benchmark::DoNotOptimize(breach);
    benchmark::DoNotOptimize(folder);
    benchmark::DoNotOptimize(manifest);
    benchmark::DoNotOptimize(exports);
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(BM_PayloadToReadableLayout);

// The payload conversion alone, to tell the two halves apart.
void BM_FromPayload(benchmark::State& state) {
  const tsly::Json payload = readable_payload();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tsly::HandoffManifest::from_payload(payload));
  }
}
BENCHMARK(BM_FromPayload);

}  // namespace

BENCHMARK_MAIN();
