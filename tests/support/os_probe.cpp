// A tiny program for the tests of process start: writes what it was started with (its
// arguments, its working folder, its environment, and where its open files lead) to the file
// named by its first argument, then exits. The report is written beside that file and renamed
// into place, so a test that sees the file sees all of it.
//
// Report lines: "arg <text>" for each further argument, "cwd <folder>", "env <NAME=value>" for
// each variable, "fd <number> <target>" for each open descriptor (where the system lists
// them), "session <id>" (the session field of /proc/self/stat, where there is one).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path report = argv[1];
  std::ostringstream out;
  for (int i = 2; i < argc; ++i) out << "arg " << argv[i] << "\n";
  std::error_code ec;
  out << "cwd " << fs::current_path(ec).string() << "\n";
  for (char** variable = environ; *variable != nullptr; ++variable)
    out << "env " << *variable << "\n";
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    out << "fd " << it->path().filename().string() << " " << target.string() << "\n";
  }
  std::ifstream stat("/proc/self/stat");
  std::string stat_text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state, ppid, pgrp, session.
  if (const std::size_t close = stat_text.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat_text.substr(close + 1));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    out << "session " << session << "\n";
  }
  fs::path temporary = report;
  temporary += ".partial";
  {
    std::ofstream file(temporary, std::ios::binary);
    file << out.str();
    if (!file) return 1;
  }
  fs::rename(temporary, report, ec);
  return ec ? 1 : 0;
}
