// Hashing rate of sha256_file on one file: prints the best of several runs as
// "<bytes> <wall seconds> <CPU seconds> <digest> <memory seconds>", for bench/hash.sh to set
// beside openssl's figures. CPU seconds are the process's processor time, so the figure holds
// up on a busy machine; memory seconds are the best time to hash the same bytes held in memory.
//
// usage: hash_bench FILE [RUNS] [CHUNK_BYTES]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sha256.hpp"

namespace {

// Processor time of the process (user and system on Linux).
double cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hash_bench FILE [RUNS] [CHUNK_BYTES]\n");
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t chunk = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1048576;
  double best = 1e300, best_cpu = 1e300;
  std::string digest;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    digest = tsly::sha256_file(file, chunk);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu_start);
  }
  // The same bytes already in memory (read once, hashed in blocks of the same size): the rate
  // the hashing itself allows for data that has to come from memory, not from a cache.
  const std::string bytes = read_all(file);
  double memory_best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    tsly::Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      hash.update(bytes.data() + at, std::min(chunk, bytes.size() - at));
    }
    if (hash.hex_digest() != digest) {
      std::fprintf(stderr, "hash_bench: the digest in memory differs\n");
      return 1;
    }
    memory_best =
        std::min(memory_best,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%ju %.6f %.6f %s %.6f\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(file)), best, best_cpu,
              digest.c_str(), memory_best);
  return 0;
}
