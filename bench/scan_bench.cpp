// One scan of a large workspace whose exports are all returned and unchanged, for
// bench/scan.sh.
//
// usage: scan_bench generate WORKSPACE HANDOFFS EXPORTS
//          Lays out HANDOFFS handoffs of every kind (readable with and without canvas key,
//          canvas, plain), each with a small source file, and EXPORTS export files spread over
//          them and already recorded as returned in their manifests. Every file is dated an hour
//          back, as a workspace is between two editing sessions.
//        scan_bench scan WORKSPACE RUNS
//          Scans with one polling service object, moving its clock 2 s per scan (the defaults), and
//          prints "<first> <second> <median> <min> <median CPU>" in seconds: the first scan
//          (every manifest read, every export observed), the second (every export hashed), and
//          wall-clock and processor time of the following RUNS scans (nothing changed).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"

namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

int generate(const fs::path& workspace, int handoffs, int exports) {
  tsly::BridgeConfig config;
  config.workspace_dir = workspace.string();
  tsly::BridgeService service(config);
  std::vector<tsly::HandoffManifest> records;
  for (int i = 0; i < handoffs; ++i) {
    tsly::HandoffManifest r;
    r.handoff_id = "h" + std::to_string(100000 + i);
    r.project_id = "prj" + std::to_string(i % 50) + "-0000-1111";
    r.task_id = "task-" + std::to_string(i);
    r.source_node_id = "node-" + std::to_string(i);
    r.source_version_id = "ver-" + std::to_string(i);
    r.source_media_url = "/media/" + r.handoff_id + ".mp4";
    r.created_by = "editor";
    r.source_file_name = "source.mp4";
    r.created_at = 1.7e9 + i;
    const int kind = i % 10;
    if (kind < 8) {
      r.project_name = "Project " + std::to_string(i % 50);
      r.task_no = "T" + std::to_string(i);
      r.episode_code = "EP" + std::to_string(i % 40);
      r.scene_code = "SC" + std::to_string(i % 30);
      if (kind >= 6) r.canvas_key = "board-" + std::to_string(i);
    } else if (kind == 8) {
      r.canvas_key = "canvas-" + std::to_string(i % 500);
    }
    records.push_back(std::move(r));
  }
  for (int j = 0; j < exports; ++j) {
    // Spread over the workspace and over the kinds of handoff.
    const int stride = std::max(1, handoffs / exports);
    const int index = (j * stride + (stride >= 10 ? j % 10 : 0)) % handoffs;
    tsly::HandoffManifest& r = records[static_cast<std::size_t>(index)];
    std::string name;
    const int kind = (std::stoi(r.handoff_id.substr(1)) - 100000) % 10;
    if (kind < 8) {
      name = "cut_" + std::to_string(j) + ".mp4";  // the handoff's own folder
    } else if (kind == 8 && j % 2 == 1) {
      r.episode_code = "EP" + r.handoff_id.substr(1);
      r.scene_code = "SC1";
      name = r.episode_code + "_SC1_V001.mp4";  // the episode/scene pattern
    } else {
      name = r.handoff_id + "__export.mp4";  // the default export name
    }
    const fs::path file = service.layout().export_dir(r) / name;
    write_bytes(file, std::string(4096, static_cast<char>('a' + j % 26)) + std::to_string(j));
    const std::string digest = tsly::sha256_file(file);
    r.returned_exports[name] = digest;
    r.returned_file = name;
    r.returned_sha256 = digest;
    r.status = "returned";
  }
  for (const tsly::HandoffManifest& r : records) {
    const fs::path manifest = service.layout().manifest_path(r);
    fs::create_directories(manifest.parent_path());
    r.write_file(manifest);
    write_bytes(service.layout().source_path(r), "source bytes");
  }
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (auto it = fs::recursive_directory_iterator(workspace); it != fs::end(it); ++it) {
    if (it->is_regular_file()) fs::last_write_time(it->path(), old);
  }
  return 0;
}

int scan(const fs::path& workspace, int runs) {
  tsly::BridgeConfig config;
  config.workspace_dir = workspace.string();
  double now = 1e9;
  tsly::BridgeService service(config, {}, [&now] { return now; });
  // Every scan a full walk, as polling makes it (and the watcher with hints now and then).
  service.watcher().use_polling();
  double cpu = 0;
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    const auto recorded = service.watcher().scan_exports();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    if (!recorded.empty()) {
      std::fprintf(stderr, "scan_bench: %zu exports were not returned yet\n", recorded.size());
      std::exit(1);
    }
    now += 2.0;
    return seconds;
  };
  const double first = timed();
  const double second = timed();
  std::vector<double> steady, steady_cpu;
  for (int i = 0; i < runs; ++i) {
    steady.push_back(timed());
    steady_cpu.push_back(cpu);
  }
  std::sort(steady.begin(), steady.end());
  std::sort(steady_cpu.begin(), steady_cpu.end());
  std::printf("%.6f %.6f %.6f %.6f %.6f\n", first, second, steady[steady.size() / 2],
              steady.front(), steady_cpu[steady_cpu.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "generate" && argc == 5) {
      return generate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (command == "scan" && argc == 4) return scan(argv[2], std::max(1, std::atoi(argv[3])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: scan_bench generate WORKSPACE HANDOFFS EXPORTS\n"
               "       scan_bench scan WORKSPACE RUNS\n");
  return 2;
}
