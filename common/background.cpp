#include "common/background.hpp"

#include <atomic>

#include "common/log.hpp"

namespace tsly {

void report_priority_refused(const std::string& reason) noexcept {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  log_event(LogLevel::warning, "background_priority_refused", {{"reason", reason}});
}

AwakeCount::AwakeCount(std::unique_ptr<SleepBlocker> blocker) : blocker_(std::move(blocker)) {}

void AwakeCount::add() {
  std::lock_guard lock(mutex_);
  if (holders_++ > 0) return;
  // Under the lock: a second transfer that starts meanwhile waits until the system has answered,
  // so every holder is past the request once its add() returns.
  const SleepBlock block = blocker_->block();
  held_ = block.held;
  if (reported_) return;
  reported_ = true;
  LogFields fields{{"mechanism", block.mechanism}};
  if (!block.held) fields.emplace_back("reason", block.reason);
  log_event(LogLevel::info, "sleep_inhibitor", fields);
}

void AwakeCount::remove() {
  std::lock_guard lock(mutex_);
  if (holders_ == 0 || --holders_ > 0) return;
  if (held_) blocker_->unblock();
  held_ = false;
}

int AwakeCount::holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

AwakeCount& process_awake_count() {
  static AwakeCount* count = new AwakeCount(system_sleep_blocker());
  return *count;
}

}  // namespace tsly
