// Background work on Windows: the thread's background mode (lower processor, I/O and memory
// priority, entered and left by the thread itself) and a power request that keeps the system
// from sleeping.

#include <utility>

#include "common/background.hpp"
#include "common/win32.hpp"

namespace tsly {

namespace {

// ERROR_THREAD_MODE_ALREADY_BACKGROUND, which MinGW's headers lack.
constexpr DWORD ALREADY_IN_BACKGROUND_MODE = 400;

// Enters the calling thread's background mode: true when this call entered it, false when the
// thread was in it already or the system refused (reported).
bool begin_background_mode() {
  if (SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) return true;
  const DWORD code = GetLastError();
  if (code != ALREADY_IN_BACKGROUND_MODE) {
    report_priority_refused(win32::failure("background mode", code).what());
  }
  return false;
}

}  // namespace

void enter_background_priority() {
  begin_background_mode();
}

void run_at_background_priority(const std::function<void()>& fn) {
  // Unlike a nice value, the background mode is left as easily as it is entered, so `fn` runs
  // on the calling thread, which leaves the mode afterwards unless it was in it before.
  struct LeaveAfter {
    bool entered;
    ~LeaveAfter() {
      if (entered) SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
    }
  } leave{begin_background_mode()};
  fn();
}

namespace {

// A power request "system required": unlike SetThreadExecutionState it belongs to no thread,
// so the transfer that takes it need not be the one that gives it back.
class PowerRequestBlocker final : public SleepBlocker {
 public:
  SleepBlock block() override {
    std::wstring why = win32::widen("a transfer is running");
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = why.data();
    HANDLE created = PowerCreateRequest(&context);
    if (created == INVALID_HANDLE_VALUE || created == nullptr) {
      return SleepBlock::not_held(win32::failure("PowerCreateRequest", GetLastError()).what());
    }
    win32::Handle request(created);
    if (!PowerSetRequest(request.get(), PowerRequestSystemRequired)) {
      return SleepBlock::not_held(win32::failure("PowerSetRequest", GetLastError()).what());
    }
    unblock();
    request_ = std::move(request);
    return SleepBlock::taken("power_request");
  }

  void unblock() override {
    if (request_) PowerClearRequest(request_.get(), PowerRequestSystemRequired);
    request_.reset();
  }

  ~PowerRequestBlocker() override { unblock(); }

 private:
  win32::Handle request_;
};

}  // namespace

std::unique_ptr<SleepBlocker> system_sleep_blocker() {
  return std::make_unique<PowerRequestBlocker>();
}

}  // namespace tsly
