#pragma once
// A temporary folder for one test, removed with everything in it when the test ends.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json_form.hpp"

namespace tsly::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating its folders.
void write_text(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file.
std::string read_text(const std::filesystem::path& path);
// The keys of a JSON object in their order.
std::vector<std::string> keys_of(const Json& object);

// Waits up to `seconds` for `condition` to hold, checking every few milliseconds.
template <typename Condition>
bool wait_until(Condition condition, double seconds = 10.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tsly::test
