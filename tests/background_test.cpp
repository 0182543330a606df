// Background work as the system sees it: a thread's priority read back from the system after
// it entered the background (the I/O class and nice value of that thread on Linux, the thread
// priority on Windows), the count of transfers over a blocker that counts its takes, and the
// system's own sleep blocker with the log line it leaves.

#include "common/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "tests/support/sandbox.hpp"

#ifdef _WIN32
#include "common/win32.hpp"
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "tests/support/bridge_process.hpp"
#endif

namespace tsly {
namespace {

#ifdef _WIN32

// The calling thread's priority level.
struct Priority {
  int level = 0;
  bool operator==(const Priority&) const = default;
};

Priority this_thread_priority() {
  return {GetThreadPriority(GetCurrentThread())};
}

// Background mode shows as a level below the one the thread had.
bool lowered(const Priority& now, const Priority& before) {
  return now.level < before.level;
}

std::string text(const Priority& p) {
  return "level " + std::to_string(p.level);
}

// Why the lowered level cannot be read back here, or nullptr. Wine (8.0) refuses
// THREAD_MODE_BACKGROUND_BEGIN as an invalid parameter: the calls still run, the level stays.
const char* lowered_level_not_shown() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    return "Wine refuses the thread background mode, so no lowered level can be read back; "
           "only that the calls run and leave the caller as it was is checked";
  }
  return nullptr;
}

#else

constexpr int IO_CLASS_IDLE = 3;

// The calling thread's I/O class and nice value, as the system reports them for its thread id.
struct Priority {
  int io_class = -1;
  int nice = 0;
  bool operator==(const Priority&) const = default;
};

Priority this_thread_priority() {
  const auto thread = static_cast<pid_t>(::syscall(SYS_gettid));
  const long io = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, thread);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  EXPECT_EQ(errno, 0) << "getpriority";
  return {io < 0 ? -1 : static_cast<int>(io >> 13), nice};
}

// The background: the idle I/O class and a nice value at least 10 higher (at most 19).
bool lowered(const Priority& now, const Priority& before) {
  return now.io_class == IO_CLASS_IDLE && now.nice >= std::min(before.nice + 10, 19);
}

std::string text(const Priority& p) {
  return "I/O class " + std::to_string(p.io_class) + ", nice " + std::to_string(p.nice);
}

const char* lowered_level_not_shown() {
  return nullptr;
}

#endif

// Runs `fn` on a thread of its own, so that what it does to that thread's priority ends with it.
void on_fresh_thread(const std::function<void()>& fn) {
  std::thread(fn).join();
}

TEST(BackgroundPriority, EnteringLowersTheCallingThreadAlone) {
  const Priority caller = this_thread_priority();
  Priority before, after;
  on_fresh_thread([&] {
    before = this_thread_priority();
    enter_background_priority();
    after = this_thread_priority();
  });
  EXPECT_EQ(this_thread_priority(), caller) << text(this_thread_priority());
  if (const char* why = lowered_level_not_shown()) GTEST_SKIP() << why;
  EXPECT_TRUE(lowered(after, before)) << text(before) << " -> " << text(after);
}

// `fn` runs lowered and the caller is as it was afterwards, both for a caller at its normal
// priority (a connection thread) and for one in the background already (the watcher's thread).
TEST(BackgroundPriority, ARunIsLoweredAndLeavesTheCallersPriorityAsItWas) {
  struct Case {
    const char* caller;
    bool caller_in_background;
  };
  for (const Case& c : {Case{"at normal priority", false}, Case{"in the background", true}}) {
    SCOPED_TRACE(c.caller);
    Priority normal, caller_before, inside, caller_after;
    bool ran = false;
    on_fresh_thread([&] {
      normal = this_thread_priority();
      if (c.caller_in_background) enter_background_priority();
      caller_before = this_thread_priority();
      run_at_background_priority([&] {
        ran = true;
        inside = this_thread_priority();
      });
      caller_after = this_thread_priority();
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(caller_after, caller_before) << text(caller_before) << " -> " << text(caller_after);
    if (!lowered_level_not_shown()) {
      EXPECT_TRUE(lowered(inside, normal)) << text(normal) << " -> " << text(inside);
    }
  }
  if (const char* why = lowered_level_not_shown()) GTEST_SKIP() << why;
}

struct DownloadFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whatever `fn` throws reaches the caller as it was thrown, and the caller's priority is back.
TEST(BackgroundPriority, WhatTheRunThrowsReachesTheCaller) {
  struct Case {
    const char* what;
    std::function<void()> fn;
    std::function<void(std::exception_ptr)> check;
  };
  const std::vector<Case> cases = {
      {"an exception of the caller's own type",
       [] { throw DownloadFailed("download of a.mp4 failed: 503"); },
       [](std::exception_ptr thrown) {
         try {
           std::rethrow_exception(thrown);
         } catch (const DownloadFailed& e) {
           EXPECT_STREQ(e.what(), "download of a.mp4 failed: 503");
         } catch (...) {
           ADD_FAILURE() << "another type arrived";
         }
       }},
      {"a value that is no std::exception", [] { throw 42; },
       [](std::exception_ptr thrown) {
         try {
           std::rethrow_exception(thrown);
         } catch (int value) {
           EXPECT_EQ(value, 42);
         } catch (...) {
           ADD_FAILURE() << "another type arrived";
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Priority before, after;
    std::exception_ptr thrown;
    on_fresh_thread([&] {
      before = this_thread_priority();
      try {
        run_at_background_priority(c.fn);
      } catch (...) {
        thrown = std::current_exception();
      }
      after = this_thread_priority();
    });
    ASSERT_TRUE(thrown) << "nothing was thrown";
    c.check(thrown);
    EXPECT_EQ(after, before) << text(before) << " -> " << text(after);
  }
}

// A blocker that only counts: how often it was asked to block and to unblock, and whether it
// was ever asked to block while it held or to unblock while it did not.
struct Tally {
  std::atomic<int> blocks{0};
  std::atomic<int> unblocks{0};
  std::atomic<bool> held{false};
  std::atomic<bool> out_of_turn{false};
};

class CountingBlocker final : public SleepBlocker {
 public:
  CountingBlocker(std::shared_ptr<Tally> tally, bool holds)
      : tally_(std::move(tally)), holds_(holds) {}

  SleepBlock block() override {
    ++tally_->blocks;
    if (tally_->held) tally_->out_of_turn = true;
    if (!holds_) return SleepBlock::not_held("refused for the test");
    tally_->held = true;
    return SleepBlock::taken("counting");
  }

  void unblock() override {
    ++tally_->unblocks;
    if (!tally_->held) tally_->out_of_turn = true;
    tally_->held = false;
  }

 private:
  std::shared_ptr<Tally> tally_;
  bool holds_;
};

// How often `part` occurs in `text`.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Holders come ('+') and go ('-'); after each step the blocker has been asked as many times as
// the case says. One log line, at the first take, whatever follows.
TEST(TransferAwake, TheFirstHolderTakesTheRequestAndTheLastGivesItBack) {
  struct Case {
    const char* what;
    bool blocker_holds;
    std::string steps;
    std::vector<std::pair<int, int>> blocks_unblocks;  // after each step
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"two holders: taken at the first, given back after the last",
       true,
       "++--",
       {{1, 0}, {1, 0}, {1, 0}, {1, 1}},
       "INFO sleep_inhibitor mechanism=counting\n"},
      {"taken again once all went and another comes",
       true,
       "+-+-",
       {{1, 0}, {1, 1}, {2, 1}, {2, 2}},
       "INFO sleep_inhibitor mechanism=counting\n"},
      {"holders that overlap keep one request",
       true,
       "++-+--",
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 1}},
       "INFO sleep_inhibitor mechanism=counting\n"},
      {"refused: never given back, asked again at the next first holder",
       false,
       "++--+-",
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {2, 0}, {2, 0}},
       "INFO sleep_inhibitor mechanism=none reason=\"refused for the test\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Sandbox sandbox;
    log_to_file(sandbox / "bridge.log");
    auto tally = std::make_shared<Tally>();
    AwakeCount count(std::make_unique<CountingBlocker>(tally, c.blocker_holds));
    std::vector<std::unique_ptr<TransferAwake>> holders;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i] == '+') {
        holders.push_back(std::make_unique<TransferAwake>(count));
      } else {
        holders.pop_back();
      }
      EXPECT_EQ(count.holders(), static_cast<int>(holders.size())) << "step " << i;
      EXPECT_EQ(tally->blocks, c.blocks_unblocks[i].first) << "step " << i;
      EXPECT_EQ(tally->unblocks, c.blocks_unblocks[i].second) << "step " << i;
    }
    EXPECT_FALSE(tally->out_of_turn);
    const std::string log = test::read_text(sandbox / "bridge.log");
    EXPECT_EQ(occurrences(log, "sleep_inhibitor"), 1) << log;
    EXPECT_EQ(occurrences(log, c.log_line), 1) << log;
  }
}

// Transfers on many threads: each finds the request taken while it holds, and at the end every
// take was given back, none out of turn.
TEST(TransferAwake, HoldersOnManyThreadsAlwaysFindTheRequestTaken) {
  auto tally = std::make_shared<Tally>();
  AwakeCount count(std::make_unique<CountingBlocker>(tally, true));
  std::atomic<int> found_not_held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        TransferAwake awake(count);
        if (!tally->held) ++found_not_held;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found_not_held, 0);
  EXPECT_EQ(count.holders(), 0);
  EXPECT_FALSE(tally->held);
  EXPECT_FALSE(tally->out_of_turn);
  EXPECT_GE(tally->blocks, 1);
  EXPECT_EQ(tally->blocks, tally->unblocks);
}

// The system's own way: taken where this machine offers it, else "none" with the reason, and
// either way said once in the log. A machine without logind (a container, a build server) gets
// "none" and carries on.
TEST(TransferAwake, TheSystemsBlockerSaysWhichMechanismHoldsOrWhyNone) {
  test::Sandbox sandbox;
  log_to_file(sandbox / "bridge.log");
  {
    AwakeCount count(system_sleep_blocker());
    TransferAwake first(count);
    TransferAwake second(count);
    EXPECT_EQ(count.holders(), 2);
  }
  const std::string log = test::read_text(sandbox / "bridge.log");
  EXPECT_EQ(occurrences(log, "sleep_inhibitor"), 1) << log;
#ifdef _WIN32
  const bool held = log.find("INFO sleep_inhibitor mechanism=power_request\n") != std::string::npos;
#else
  const bool held = log.find("INFO sleep_inhibitor mechanism=logind\n") != std::string::npos;
#endif
  if (!held) {
    EXPECT_NE(log.find("INFO sleep_inhibitor mechanism=none reason="), std::string::npos) << log;
  }
#ifndef _WIN32
  if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS") &&
      !std::filesystem::exists("/run/dbus/system_bus_socket")) {
    EXPECT_NE(log.find("INFO sleep_inhibitor mechanism=none reason=\"system bus: "),
              std::string::npos)
        << log;
  }
#endif

  // Taken and given back directly, as often as transfers come and go.
  std::unique_ptr<SleepBlocker> blocker = system_sleep_blocker();
  for (int round = 0; round < 3; ++round) {
    const SleepBlock block = blocker->block();
    EXPECT_EQ(block.held, held) << block.mechanism << " " << block.reason;
    EXPECT_EQ(block.held, block.reason.empty()) << block.reason;
    if (block.held) blocker->unblock();
  }
}

#ifndef _WIN32

// A private bus of its own (dbus-daemon) that this process takes for the system bus while it
// lives, with tools/logind_stand_in.py on it when asked for: the real sd-bus calls meet a real
// bus, and the stand-in records each inhibitor and its release.
class StandInBus {
 public:
  enum class Logind { absent, answers, refuses };

  StandInBus(const test::Sandbox& sandbox, Logind logind) : record_(sandbox / "inhibitors.jsonl") {
    const std::string socket = (sandbox / "bus").string();
    const std::string address = "unix:path=" + socket;
    daemon_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--address=" + address}, Env{},
        sandbox.path(), "dbus-daemon");
    if (!test::wait_until([&] { return std::filesystem::exists(socket) || !daemon_->running(); }) ||
        !daemon_->running()) {
      missing_ = "no private bus: " + daemon_->stderr_text();
      return;
    }
    if (logind != Logind::absent) {
      std::vector<std::string> args{SOURCE_DIR "/tools/logind_stand_in.py", "--bus", address,
                                    "--record", record_.string()};
      if (logind == Logind::refuses) args.push_back("--refuse");
      logind_ = std::make_unique<test::ChildProcess>("/usr/bin/python3", args, Env{},
                                                     sandbox.path(), "logind");
      test::wait_until([&] { return logind_->stdout_text() == "READY\n" || !logind_->running(); });
      if (logind_->stdout_text() != "READY\n") {
        missing_ = "no logind stand-in: " + logind_->stderr_text();
        return;
      }
    }
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_address_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  ~StandInBus() {
    if (old_address_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    if (logind_) logind_->stop(SIGTERM);
    daemon_->stop(SIGTERM);
  }

  // Why the bus could not be set up (dbus-daemon, dbus-python or PyGObject missing); empty
  // when it is ready.
  const std::string& missing() const { return missing_; }

  // What the stand-in recorded: {"event": "inhibit", ...} and {"event": "released", "id": n}.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  using Env = std::map<std::string, std::optional<std::string>>;
  std::filesystem::path record_;
  std::unique_ptr<test::ChildProcess> daemon_;
  std::unique_ptr<test::ChildProcess> logind_;
  std::optional<std::string> old_address_;
  std::string missing_;
};

// The logind back end against a bus: an inhibitor that logind gives is held until unblock()
// and then given back; a refusal or a bus without logind is "none" with the D-Bus error's name.
TEST(TransferAwake, TheLogindInhibitorIsHeldUntilGivenBackOrSaysWhyNot) {
  struct Case {
    const char* what;
    StandInBus::Logind logind;
    bool held;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"logind answers", StandInBus::Logind::answers, true, ""},
      {"logind refuses", StandInBus::Logind::refuses, false,
       "logind: org.freedesktop.DBus.Error.AccessDenied"},
      {"no logind on the bus", StandInBus::Logind::absent, false,
       "logind: org.freedesktop.DBus.Error.ServiceUnknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Sandbox sandbox;
    StandInBus bus(sandbox, c.logind);
    if (!bus.missing().empty()) GTEST_SKIP() << bus.missing();
    std::unique_ptr<SleepBlocker> blocker = system_sleep_blocker();
    const SleepBlock block = blocker->block();
    EXPECT_EQ(block.held, c.held) << block.reason;
    EXPECT_EQ(block.mechanism, c.held ? "logind" : "none");
    EXPECT_EQ(block.reason, c.reason);
    if (!block.held) continue;

    const std::vector<Json> taken = bus.records();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].value("event", ""), "inhibit");
    EXPECT_EQ(taken[0].value("what", ""), "sleep");
    EXPECT_EQ(taken[0].value("who", ""), "TSLY Jianying Bridge");
    EXPECT_EQ(taken[0].value("why", ""), "a transfer is running");
    EXPECT_EQ(taken[0].value("mode", ""), "block");

    blocker->unblock();
    EXPECT_TRUE(test::wait_until([&] { return bus.records().size() == 2; }));
    const std::vector<Json> after = bus.records();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].value("event", ""), "released");
    EXPECT_EQ(after[1].value("id", 0), taken[0].value("id", -1));
  }
}

#endif

}  // namespace
}  // namespace tsly
