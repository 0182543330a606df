#pragma once
// Background work: the service hashes exports and moves gigabytes, and that work yields the
// processor and the disk to the editor; while a transfer runs, the system is kept from sleeping.
// The count of transfers is shared (background.cpp); lowering a thread's priority and asking the
// system to stay awake are the back end's: background_linux.cpp (idle I/O class, nice, a logind
// sleep inhibitor), background_win32.cpp (thread background mode, a power request) or
// background_none.cpp (nothing), the build compiling one.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tsly {

// Lowers the calling thread's priority for the rest of its life, for a thread that does only
// background work (the export watcher's: it scans, hashes and uploads). Linux: the idle I/O class
// and a nice value 10 higher (at most 19) for this thread alone; Windows: the thread's background
// mode (lower processor, I/O and memory priority). Threads it starts afterwards inherit it on
// Linux. A change the system refuses is no failure: the thread runs on as it was, and the first
// refusal of the process is logged (report_priority_refused). Never throws.
void enter_background_priority();

// Runs `fn` at background priority and returns once it has, rethrowing whatever it threw; the
// calling thread's priority is as it was afterwards (a caller already in the background stays
// there). For a connection thread that runs a source download and must answer later requests at
// its normal priority. On Linux `fn` runs on a thread of its own that the call waits for, so `fn`
// must not rely on the calling thread's identity (its id, thread-local values); when no thread
// can be started, `fn` runs on the caller at its own priority. Elsewhere it runs on the caller.
// Refusals as above.
void run_at_background_priority(const std::function<void()>& fn);

// For the back ends: a priority change the system refused, with a short reason. The first of the
// process is logged (WARN `background_priority_refused`, field `reason`); later ones are dropped,
// so a system that refuses every time fills no log. Any thread; never throws.
void report_priority_refused(const std::string& reason) noexcept;

// What asking the system to stay awake came to.
struct SleepBlock {
  bool held = false;      // the system's request is taken; unblock() gives it back
  std::string mechanism;  // "power_request", "logind", or "none" when not held
  std::string reason;     // why not held (empty when held)

  static SleepBlock taken(std::string mechanism) { return {true, std::move(mechanism), {}}; }
  static SleepBlock not_held(std::string reason) { return {false, "none", std::move(reason)}; }
};

// One way of keeping the system from sleeping. One thread at a time (AwakeCount serialises).
class SleepBlocker {
 public:
  virtual ~SleepBlocker() = default;
  // Takes the system's request not to sleep. Never throws: what failed goes into the answer.
  virtual SleepBlock block() = 0;
  // Gives back what the last block() that held took. Never throws.
  virtual void unblock() = 0;
};

// The system's way: a power request (system required) on Windows; on Linux a logind inhibitor
// ("sleep", mode "block") over the system bus, with libsystemd loaded at the first block, so a
// machine without it, without a system bus or without logind only gets "none" with the reason;
// elsewhere always "none". Never nullptr.
std::unique_ptr<SleepBlocker> system_sleep_blocker();

// How many transfers keep the system awake now: the first holder takes the blocker's request,
// the last one to go gives it back. Its first take is logged once (INFO `sleep_inhibitor`,
// `mechanism` and, when none, `reason`); a take that did not hold is tried again when the count
// next rises from zero, without another line. Any thread.
class AwakeCount {
 public:
  explicit AwakeCount(std::unique_ptr<SleepBlocker> blocker);
  AwakeCount(const AwakeCount&) = delete;
  AwakeCount& operator=(const AwakeCount&) = delete;

  // One holder more; the first waits for the system's answer (bounded by the blocker).
  void add();
  // One holder less; the last gives the request back. Every add() is matched by one remove().
  void remove();
  // The holders now.
  int holders() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<SleepBlocker> blocker_;
  int holders_ = 0;
  bool held_ = false;
  bool reported_ = false;
};

// The process's count, on the system's blocker. Made at the first use, never destroyed (a
// transfer thread may still hold it while the process ends).
AwakeCount& process_awake_count();

// Keeps the system awake while it lives: one holder of a count (the process's unless given), for
// the length of one transfer (an upload, a source download). Any thread.
class TransferAwake {
 public:
  TransferAwake() : TransferAwake(process_awake_count()) {}
  explicit TransferAwake(AwakeCount& count) : count_(count) { count_.add(); }
  ~TransferAwake() { count_.remove(); }
  TransferAwake(const TransferAwake&) = delete;
  TransferAwake& operator=(const TransferAwake&) = delete;

 private:
  AwakeCount& count_;
};

}  // namespace tsly
