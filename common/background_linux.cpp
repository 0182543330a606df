// Background work on Linux: a thread's own I/O class and nice value (both per thread here), and
// a logind inhibitor through libsystemd's sd-bus, loaded when the first transfer asks for it so
// that nothing more is linked and a machine without it still runs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/background.hpp"
#include "common/os.hpp"

namespace tsly {

namespace {

// The kernel's I/O priority interface (linux/ioprio.h, absent from older headers).
constexpr int IOPRIO_FOR_THREAD = 1;  // IOPRIO_WHO_PROCESS: with a thread id, that thread alone
constexpr int IOPRIO_IDLE_CLASS = 3;
constexpr int IOPRIO_CLASS_BITS_SHIFT = 13;

constexpr int BACKGROUND_NICE_STEP = 10;
constexpr int NICEST = 19;

std::string errno_reason(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

void enter_background_priority() {
  const auto thread = static_cast<pid_t>(::syscall(SYS_gettid));
  if (::syscall(SYS_ioprio_set, IOPRIO_FOR_THREAD, thread,
                IOPRIO_IDLE_CLASS << IOPRIO_CLASS_BITS_SHIFT) != 0) {
    report_priority_refused(errno_reason("idle I/O class", errno));
  }
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  if (nice == -1 && errno != 0) {
    report_priority_refused(errno_reason("nice value", errno));
    return;
  }
  const int wanted = std::min(nice + BACKGROUND_NICE_STEP, NICEST);
  if (wanted > nice && ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), wanted) != 0) {
    report_priority_refused(errno_reason("nice value", errno));
  }
}

void run_at_background_priority(const std::function<void()>& fn) {
  // An unprivileged thread cannot lower its nice value again (RLIMIT_NICE), so the caller's own
  // priority is never touched: `fn` runs on a thread that enters the background and ends there.
  std::exception_ptr thrown;
  std::thread worker;
  try {
    worker = std::thread([&fn, &thrown] {
      enter_background_priority();
      try {
        fn();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    report_priority_refused(std::string("no thread for background work: ") + e.what());
    fn();
    return;
  }
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
}

namespace {

// The few sd-bus calls the inhibitor needs, declared here as libsystemd defines them; its
// objects are opaque.
struct SdBus;
struct SdBusMessage;
struct SdBusError {
  const char* name;
  const char* message;
  int need_free;
};

struct SdBusApi {
  int (*open_system)(SdBus** bus);
  int (*new_method_call)(SdBus* bus, SdBusMessage** message, const char* destination,
                         const char* path, const char* interface, const char* member);
  int (*append)(SdBusMessage* message, const char* types, ...);
  int (*call)(SdBus* bus, SdBusMessage* message, std::uint64_t timeout_usec, SdBusError* error,
              SdBusMessage** reply);
  int (*read)(SdBusMessage* message, const char* types, ...);
  SdBusMessage* (*message_unref)(SdBusMessage* message);
  SdBus* (*bus_unref)(SdBus* bus);
  void (*error_free)(SdBusError* error);
};

// The library, loaded once; `failure` says why it could not be.
struct LoadedSdBus {
  SdBusApi api{};
  std::string failure;
};

template <typename Function>
void bind_sd_bus(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(shared_library_symbol(library, name));
}

const LoadedSdBus& sd_bus_library() {
  static const LoadedSdBus loaded = [] {
    LoadedSdBus l;
    try {
      void* library = open_shared_library("libsystemd.so.0");
      bind_sd_bus(library, "sd_bus_open_system", l.api.open_system);
      bind_sd_bus(library, "sd_bus_message_new_method_call", l.api.new_method_call);
      bind_sd_bus(library, "sd_bus_message_append", l.api.append);
      bind_sd_bus(library, "sd_bus_call", l.api.call);
      bind_sd_bus(library, "sd_bus_message_read", l.api.read);
      bind_sd_bus(library, "sd_bus_message_unref", l.api.message_unref);
      bind_sd_bus(library, "sd_bus_flush_close_unref", l.api.bus_unref);
      bind_sd_bus(library, "sd_bus_error_free", l.api.error_free);
    } catch (const std::runtime_error& e) {
      l.failure = e.what();
    }
    return l;
  }();
  return loaded;
}

// logind answers at once; a bus that does not is given up on rather than holding up a transfer.
constexpr std::uint64_t INHIBIT_TIMEOUT_USEC = 5'000'000;

// A "sleep" inhibitor in "block" mode, held by the file descriptor logind hands out: closing it
// gives the inhibitor back. The bus connection is needed only for the call.
class LogindBlocker final : public SleepBlocker {
 public:
  ~LogindBlocker() override { unblock(); }

  SleepBlock block() override {
    const LoadedSdBus& library = sd_bus_library();
    if (!library.failure.empty()) return SleepBlock::not_held(library.failure);
    const SdBusApi& api = library.api;

    SdBus* raw_bus = nullptr;
    int result = api.open_system(&raw_bus);
    if (result < 0) return SleepBlock::not_held(errno_reason("system bus", -result));
    std::unique_ptr<SdBus, SdBus* (*)(SdBus*)> bus(raw_bus, api.bus_unref);

    SdBusMessage* raw_call = nullptr;
    result =
        api.new_method_call(bus.get(), &raw_call, "org.freedesktop.login1",
                            "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit");
    if (result < 0) return SleepBlock::not_held(errno_reason("logind call", -result));
    std::unique_ptr<SdBusMessage, SdBusMessage* (*)(SdBusMessage*)> call(raw_call,
                                                                         api.message_unref);
    result = api.append(call.get(), "ssss", "sleep", "TSLY Jianying Bridge",
                        "a transfer is running", "block");
    if (result < 0) return SleepBlock::not_held(errno_reason("logind call", -result));

    SdBusError error{};
    SdBusMessage* raw_reply = nullptr;
    result = api.call(bus.get(), call.get(), INHIBIT_TIMEOUT_USEC, &error, &raw_reply);
    if (result < 0) {
      // A D-Bus error's name says it best (no logind: ServiceUnknown; refused: AccessDenied).
      std::string reason = error.name != nullptr ? std::string("logind: ") + error.name
                                                 : errno_reason("logind", -result);
      api.error_free(&error);
      return SleepBlock::not_held(std::move(reason));
    }
    std::unique_ptr<SdBusMessage, SdBusMessage* (*)(SdBusMessage*)> reply(raw_reply,
                                                                          api.message_unref);
    int borrowed = -1;
    result = api.read(reply.get(), "h", &borrowed);
    if (result < 0) return SleepBlock::not_held(errno_reason("logind answer", -result));
    // The descriptor belongs to the answer, which goes now; a copy keeps the inhibitor.
    const int kept = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) return SleepBlock::not_held(errno_reason("logind answer", errno));
    unblock();
    inhibitor_ = kept;
    return SleepBlock::taken("logind");
  }

  void unblock() override {
    if (inhibitor_ >= 0) ::close(inhibitor_);
    inhibitor_ = -1;
  }

 private:
  int inhibitor_ = -1;
};

}  // namespace

std::unique_ptr<SleepBlocker> system_sleep_blocker() {
  return std::make_unique<LogindBlocker>();
}

}  // namespace tsly
