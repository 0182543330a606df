// The platform layer's process start, seen from the started program.

#include "common/os.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

// The signal mask line "<key>:\t<hex>" of the started program's own status.
unsigned long long mask(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << key << " missing in " << status;
  return ~0ULL;
}

TEST(StartDetached, ProgramStartsWithDefaultSignalsWhateverTheServiceIgnoresOrBlocks) {
  test::Sandbox sandbox;
  // As the service does: broken pipes ignored; a blocked signal besides.
  struct sigaction old_pipe {};
  sigaction(SIGPIPE, nullptr, &old_pipe);
  ignore_broken_pipes();
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  const auto out = sandbox / "status";
  start_detached("/bin/sh",
                 {"-c", "grep '^Sig' /proc/self/status > '" + out.string() + ".part' && mv '" +
                            out.string() + ".part' '" + out.string() + "'"},
                 sandbox.path());
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(out); }));
  std::string status = test::read_text(out);
  EXPECT_EQ(mask(status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(mask(status, "SigBlk"), 0u) << status;
}

}  // namespace
}  // namespace tsly
