// Background work where the build knows no way to lower a thread's priority or to keep the
// system awake: the work runs as it is, and the count of transfers takes nothing.

#include "common/background.hpp"

namespace tsly {

namespace {

class NoSleepBlocker final : public SleepBlocker {
 public:
  SleepBlock block() override { return SleepBlock::not_held("no sleep inhibitor on this system"); }
  void unblock() override {}
};

}  // namespace

void enter_background_priority() {}

void run_at_background_priority(const std::function<void()>& fn) {
  fn();
}

std::unique_ptr<SleepBlocker> system_sleep_blocker() {
  return std::make_unique<NoSleepBlocker>();
}

}  // namespace tsly
