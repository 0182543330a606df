// A stand-in for an editor whose render pauses: writes the first part of a file, keeps the file
// open for writing until a go file appears, then writes the rest and closes it. A native program
// of each build, so that under Wine the writer is a Windows program whose open file the service
// under test can see.
//
//   paused_writer FILE FIRST_BYTES REST_BYTES GO_FILE
//
// The bytes are a fixed pattern (byte i is i % 251). Prints "paused" once the first part is
// written and flushed. Exit status 0 when the whole file was written, 1 otherwise (also when no
// go file came within 120 s), 2 on a usage error.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool write_pattern(std::ofstream& out, unsigned long long from, unsigned long long count) {
  std::string block;
  block.reserve(65536);
  for (unsigned long long i = from; i < from + count; ++i) {
    block.push_back(static_cast<char>(i % 251));
    if (block.size() == 65536) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::filesystem::path file = argv[1], go = argv[4];
  const unsigned long long first = std::stoull(argv[2]), rest = std::stoull(argv[3]);
  std::ofstream out(file, std::ios::binary);
  if (!write_pattern(out, 0, first)) return 1;
  std::printf("paused\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while (!std::filesystem::exists(go, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!write_pattern(out, first, rest)) return 1;
  out.close();
  return out ? 0 : 1;
}
