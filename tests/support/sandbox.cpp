#include "tests/support/sandbox.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tsly::test {

namespace fs = std::filesystem;

namespace {

// TSLY_TEST_TEMP, when set, names the folder the sandboxes are made in (a Linux path, which a
// Windows test under Wine reaches through its Z: drive); else the system's temporary folder.
fs::path temp_root() {
  const char* chosen = std::getenv("TSLY_TEST_TEMP");
  if (chosen == nullptr || *chosen == '\0') return fs::temp_directory_path();
  std::string path = chosen;
#ifdef _WIN32
  if (path.front() == '/') path = "Z:" + path;
#endif
  fs::create_directories(path);
  return path;
}

}  // namespace

Sandbox::Sandbox() {
  // A new folder of a random name (mkdtemp's rule, which Windows lacks).
  std::random_device random;
  const fs::path temp = temp_root();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "tsly-test-%08x", static_cast<unsigned>(random()));
    if (fs::create_directory(temp / name)) {
      path_ = fs::canonical(temp / name);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + temp.string());
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Folders made read-only by a test must become writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace tsly::test
