// The operating-system seam as the programs use it: starting a detached process (seen from the
// started program: a shell that reports its signal state, and os_probe, which reports its
// arguments, environment, working folder and open files), exclusive creation, private files
// and moves that never replace.

#include "common/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;

// The signal mask line "<key>:\t<hex>" of the started program's own status.
unsigned long long mask(const std::string& status, const std::string& key) {
  // The search is pinned to position 0, so only a line that begins with the key counts. What
  // follows the colon is a tab and hex digits; stoull skips the tab and reads base 16, so
  // "SigBlk:\t0000000000000200" gives 0x200.
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << key << " missing in " << status;
  // All bits set, so a missing line also fails the callers' checks for zero bits instead of
  // passing as an empty mask.
  return ~0ULL;
}

TEST(StartDetached, ProgramStartsWithDefaultSignalsWhateverTheServiceIgnoresOrBlocks) {
  test::Sandbox sandbox;
  // As the service does: broken pipes ignored; a blocked signal besides.
  struct sigaction old_pipe {};
  // With a null new action this only reads the current handling of SIGPIPE, kept so it can be put
  // back for the tests that run later in this process.
  sigaction(SIGPIPE, nullptr, &old_pipe);
  ignore_broken_pipes();
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // Ignored signals and the blocked mask both survive fork and exec, so the started shell would
  // show them unless start_detached resets them.
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  const auto out = sandbox / "status";
  // The shell writes to a .part name and renames it, so the wait below can't see a half-written
  // status. The paths stand in single quotes, so the sandbox path must not contain one.
  start_detached("/bin/sh",
                 {"-c", "grep '^Sig' /proc/self/status > '" + out.string() + ".part' && mv '" +
                            out.string() + ".part' '" + out.string() + "'"},
                 sandbox.path());
  // Restored before the first ASSERT, which leaves the test at once when it fails.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(test::wait_until([&] { return fs::exists(out); }));
  std::string status = test::read_text(out);
  // Signal n is bit n-1 of the mask: SIGPIPE is 13 on Linux, so bit 12, 0x1000. Only that bit is
  // checked here, while the blocked mask must be wholly empty.
  EXPECT_EQ(mask(status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(mask(status, "SigBlk"), 0u) << status;
}

// The report lines of the probe that start with `prefix` (without the prefix).
std::vector<std::string> report_lines(const std::string& report, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // A line that is nothing but the prefix yields an empty string, which is how an empty argument
    // stays visible in the result.
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// The session of the calling process, from the same field the probe reads.
std::string own_session() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or a ")", so
  // counting starts after the last ")". From "42 (os test) S 1 42 40" the four reads give S, 1, 42
  // and session 40.
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  return session;
}

// Starts the probe with `args` in `working_dir` and waits for its report.
std::string run_probe(const test::Sandbox& sandbox, const std::vector<std::string>& args,
                      const fs::path& working_dir) {
  const fs::path report = sandbox / "report.txt";
  // The probe takes the report path as its first argument; the test's own arguments follow it.
  std::vector<std::string> all{report.string()};
  all.insert(all.end(), args.begin(), args.end());
  start_detached(OS_PROBE, all, working_dir);
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // Without a report the callers get an empty string and their comparisons fail.
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(report); })) << "the probe wrote no report";
  return fs::exists(report) ? test::read_text(report) : std::string();
}

TEST(StartDetached, PassesArgumentsWorkingFolderAndEnvironmentAsGiven) {
  test::Sandbox sandbox;
  const fs::path folder = sandbox / "工作 目录";
  fs::create_directories(folder);
  // start_detached is given no environment, so the mark is set in this process for the child to
  // inherit. It may be unset once run_probe has returned, as the report is written by then.
  setenv("TSLY_PROBE_MARK", "值 with \"quotes\" and $HOME", 1);
  // Values that a shell or a careless join would change: the empty one would vanish, "*" would
  // expand, and quotes and backslashes would be eaten.
  const std::vector<std::string> args = {"plain",       "two words", "",         "\"quoted\"",
                                         "back\\slash", "素材 ü",    "--config", "*"};
  const std::string report = run_probe(sandbox, args, folder);
  unsetenv("TSLY_PROBE_MARK");
  EXPECT_EQ(report_lines(report, "arg "), args);
  EXPECT_EQ(report_lines(report, "cwd "), std::vector<std::string>{folder.string()});
  EXPECT_EQ(report_lines(report, "env TSLY_PROBE_MARK="),
            std::vector<std::string>{"值 with \"quotes\" and $HOME"});
}

TEST(StartDetached, RunsInItsOwnSessionWithNullStreamsAndNoInheritedFiles) {
  test::Sandbox sandbox;
  // A descriptor the test leaves inheritable on purpose: the probe must not get it.
  const fs::path leaked = sandbox / "leaked.txt";
  // Opened without O_CLOEXEC, so exec alone would not close it.
  const int fd = ::open(leaked.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string report = run_probe(sandbox, {}, {});
  ::close(fd);
  EXPECT_EQ(report_lines(report, "cwd "), std::vector<std::string>{fs::current_path().string()})
      << "an empty working folder means the caller's";
  // The space after the number keeps "fd 1 " from also matching descriptor 10.
  for (const char* stream : {"fd 0 ", "fd 1 ", "fd 2 "}) {
    EXPECT_EQ(report_lines(report, stream), std::vector<std::string>{"/dev/null"}) << stream;
  }
  for (const std::string& line : report_lines(report, "fd ")) {
    EXPECT_EQ(line.find(leaked.string()), std::string::npos) << line;
  }
  const std::vector<std::string> session = report_lines(report, "session ");
  // Stops here if the line is missing, since session[0] is read next.
  ASSERT_EQ(session.size(), 1u);
  EXPECT_NE(session[0], own_session());
}

TEST(StartDetached, AProgramThatCannotRunFailsNamingIt) {
  test::Sandbox sandbox;
  test::write_text(sandbox / "not-a-program", "plain text");
  // The failure must come out of start_detached itself, as an exception in the caller, both for a
  // path with no file and for a file that is no program.
  for (const fs::path& program : {sandbox / "missing", sandbox / "not-a-program"}) {
    try {
      start_detached(program, {}, {});
      ADD_FAILURE() << "started " << program;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(program.string()), std::string::npos) << e.what();
    }
  }
  try {
    // Here the program is fine and only the folder is missing, yet the message must still name the
    // program.
    start_detached(OS_PROBE, {(sandbox / "r").string()}, sandbox / "no-such-folder");
    ADD_FAILURE() << "started in a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(OS_PROBE), std::string::npos) << e.what();
  }
}

TEST(CreateFileExclusive, CreatesOnlyWhereNothingIs) {
  test::Sandbox sandbox;
  const fs::path file = sandbox / "new.bin";
  std::FILE* created = create_file_exclusive(file);
  ASSERT_NE(created, nullptr);
  std::fputs("first", created);
  // Closing flushes the buffered text, so it has to come before the file is read back.
  std::fclose(created);
  EXPECT_EQ(test::read_text(file), "first");

  fs::create_directories(sandbox / "folder");
  // fs::exists follows links and reports false for a dangling one, so a check made that way would
  // miss that the name is taken.
  fs::create_symlink(sandbox / "nowhere", sandbox / "dangling");
  for (const fs::path& taken : {file, sandbox / "folder", sandbox / "dangling"}) {
    EXPECT_THROW(create_file_exclusive(taken), AlreadyExists) << taken;
  }
  EXPECT_EQ(test::read_text(file), "first");
  EXPECT_FALSE(fs::exists(sandbox / "nowhere")) << "the link's target was created";
  try {
    create_file_exclusive(sandbox / "missing" / "x");
    ADD_FAILURE() << "created in a missing folder";
  } catch (const AlreadyExists&) {
    ADD_FAILURE() << "a missing folder is no conflict";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
}

TEST(CreatePrivateFile, OnlyTheOwnerMayReadItAndALinkInItsPlaceIsReplaced) {
  test::Sandbox sandbox;
  const fs::path file = sandbox / "token.key";
  // Longer than the new text on purpose: overwriting without truncation would leave "new bytes
  // that are longer".
  test::write_text(file, "old bytes that are longer");
  // Starts from 0777, so the 0600 expected below can't be left over from the old file.
  fs::permissions(file, fs::perms::all);
  create_private_file(file, "new");
  EXPECT_EQ(test::read_text(file), "new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const fs::path victim = sandbox / "victim.txt";
  test::write_text(victim, "keep");
  const fs::path link = sandbox / "link.key";
  fs::create_symlink(victim, link);
  create_private_file(link, "secret");
  EXPECT_EQ(test::read_text(victim), "keep") << "written through a link";
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::read_text(link), "secret");
  EXPECT_THROW(create_private_file(sandbox / "missing" / "x", "y"), std::system_error);
}

TEST(MoveFileNoReplace, MovesOrLeavesBothFilesAsTheyWere) {
  test::Sandbox sandbox;
  test::write_text(sandbox / "a.part", "body");
  move_file_no_replace(sandbox / "a.part", sandbox / "a.mp4");
  EXPECT_FALSE(fs::exists(sandbox / "a.part"));
  EXPECT_EQ(test::read_text(sandbox / "a.mp4"), "body");

  test::write_text(sandbox / "b.part", "other");
  // The target exists from the move above. A refusal must leave the source in place too, or the
  // only copy of its content would be lost.
  EXPECT_THROW(move_file_no_replace(sandbox / "b.part", sandbox / "a.mp4"), AlreadyExists);
  EXPECT_EQ(test::read_text(sandbox / "a.mp4"), "body");
  EXPECT_EQ(test::read_text(sandbox / "b.part"), "other");

  try {
    // The target name is free, so only the absent source can make this fail.
    move_file_no_replace(sandbox / "gone.part", sandbox / "c.mp4");
    ADD_FAILURE() << "moved a missing file";
  } catch (const AlreadyExists&) {
    ADD_FAILURE() << "a missing source is no conflict";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("gone.part"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tsly
