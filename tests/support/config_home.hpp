#pragma once
// The user's configuration folder of a test: where protect_token keeps its per-user key on
// Linux, so a test never reads or makes the developer's own.

#include <filesystem>
#include <optional>

namespace tsly::test {

// Points XDG_CONFIG_HOME at `folder` while it lives and gives the variable back its earlier
// value (or unsets it when it had none) when destroyed. Changes the process environment: one
// at a time, with no other thread reading the variable meanwhile.
class ScopedConfigHome {
 public:
  explicit ScopedConfigHome(const std::filesystem::path& folder);
  ~ScopedConfigHome();
  ScopedConfigHome(const ScopedConfigHome&) = delete;
  ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

 private:
  std::optional<std::filesystem::path::string_type> earlier_;
};

}  // namespace tsly::test
