// The real service binary over real HTTP: start-up, config rewrite, status routes, CORS and
// the HTTP layer's own answers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "common/json_form.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/file_access.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;
// The service compares origins as whole text: the routes table below shows that a trailing slash
// or other letter case is enough to get no CORS headers.
const std::string ALLOWED_ORIGIN = "http://127.0.0.1:8787";

// Starts the binary with just these arguments and returns at once; the caller's wait() gives the
// exit status. The tests use it for runs that are expected to end by themselves.
ChildProcess run_cli(const Sandbox& sandbox, const std::vector<std::string>& args) {
  return ChildProcess(BRIDGE_BINARY, args, sandbox_env(sandbox), sandbox.path(), "cli");
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An open connection to the service that sends only what the test tells it to.
struct Idle {
  // A finished connect only means the kernel took the connection into the listen queue; the
  // service may not have accepted it yet, so tests that need that ask holds_server_end. A failed
  // connect throws.
  explicit Idle(std::uint16_t port) : socket(io) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Must stay declared before the socket: members are built in this order and destroyed in
  // reverse, and the socket uses the context for its whole life.
  asio::io_context io;
  tcp::socket socket;
};

// True once the server has closed its end of `client`: a read finds the end, or the reset a
// close with unread bytes sends.
bool closed_by_server(tcp::socket& client) {
  char byte;
  // MSG_PEEK leaves any answer byte in place for a later read, and MSG_DONTWAIT makes the call
  // return at once. An open connection with nothing to read gives EAGAIN, and one with an answer
  // waiting gives 1; both count as not closed.
  ssize_t n = ::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One limit of the running service, changed from outside.
void set_limit(int pid, int resource, rlim_t soft) {
  // The present limits are read first so that the hard limit is written back unchanged and only
  // the soft one moves; lowering the hard one could not be undone without privileges. A failed
  // ASSERT leaves only this helper: the calling test runs on, marked as failed.
  rlimit current{};
  ASSERT_EQ(prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &current), 0);
  current.rlim_cur = soft;
  ASSERT_EQ(prlimit(pid, static_cast<__rlimit_resource>(resource), &current, nullptr), 0);
}

// A line "<key>: <number> ..." of /proc/<pid>/status.
long status_number(int pid, const std::string& key) {
  // If the process is gone the file does not open, the loop does not run and the result is -1,
  // which callers reject by asking for a positive or a large enough number.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test, and the colon keeps a key from matching a longer one.
    // stol skips the blanks before the number and stops at the unit, so "VmSize:   12345 kB" gives
    // 12345.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The folder is opened by the test process, so reading it adds nothing to the count. It throws if
// the process no longer exists.
std::size_t open_descriptors(int pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// True once the process holds the server end of `client`: the connection has been accepted.
// The server end is the entry whose own port is the server's and whose peer's is the client's;
// other entries may share one of the two (a connection of another test, one closed a moment ago
// and waiting out its time, which belongs to no process).
bool holds_server_end(int pid, const tcp::socket& client) {
  // The kernel's table writes ports as four upper-case hex digits after a colon, so 8787 becomes
  // ":2253" and 80 becomes ":0050". The colon and the padding make the suffix comparison below
  // exact.
  auto port_text = [](unsigned port) {
    char text[16];
    std::snprintf(text, sizeof text, ":%04X", port);
    return std::string(text);
  };
  // Seen from the client, the remote port is the server's. In the row for the server's end the two
  // are swapped: the local column holds the server's port and the peer column the client's.
  const std::string server = port_text(client.remote_endpoint().port());
  const std::string peer_port = port_text(client.local_endpoint().port());
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, skip, inode;
    fields >> slot >> local >> peer;
    if (!local.ends_with(server) || !peer.ends_with(peer_port)) continue;
    // Six columns lie between the peer address and the inode: state, queues, timer, retransmits,
    // user and timeout.
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> inode;
    // A connection still waiting to be accepted has inode 0, as it has no socket file yet. Others
    // are stored in the form that links under /proc/<pid>/fd take, such as "socket:[12345]".
    if (!inode.empty() && inode != "0") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  // The process may end or close a descriptor while the folder is being read. With an error code,
  // a link that has vanished reads as an empty path, which matches no inode, instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (inodes.count(fs::read_symlink(entry.path(), ec).string()) != 0) return true;
  }
  return false;
}

// Processor time (user and system) the process has used so far, in seconds.
double cpu_seconds(int pid) {
  // The second field is the program name in parentheses and may itself hold spaces or a
  // parenthesis, so counting starts after the last ')'. Skipping two characters lands on field 3.
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // Fields 14 and 15 are the user and system time in clock ticks. With 100 ticks a second, 30
    // and 20 ticks make 0.5 seconds.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Status 2 is kept for a wrong command line, apart from the 1 that the later tests expect for a
// bad config or an address that cannot be bound.
TEST(ServiceStart, CommandLineExitStatuses) {
  Sandbox sandbox;
  {
    auto help = run_cli(sandbox, {"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.stdout_text().find("TSLY Jianying Bridge"), std::string::npos);
    EXPECT_NE(help.stdout_text().find("--config"), std::string::npos);
  }
  // An unknown option, an option without its value and a stray argument.
  for (auto args : {std::vector<std::string>{"--bogus"}, {"--config"}, {"extra"}}) {
    auto bad = run_cli(sandbox, args);
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_FALSE(bad.stderr_text().empty());
  }
}

// The config path lies two folders deep in a place that does not exist, so the service has to
// create the folders as well as the file.
TEST(ServiceStart, MissingConfigIsCreatedWithDefaultsAndFolders) {
  Sandbox sandbox;
  auto path = sandbox / "deep" / "er" / "config.json";
  auto env = sandbox_env(sandbox);
  // The default workspace and the search for the editor both start from this variable; pointing it
  // into the sandbox keeps the test away from the real user's folders.
  env["LOCALAPPDATA"] = (sandbox / "local").string();
  // One byte is enough, since the test only checks that the path is found and written into the
  // config.
  write_text(sandbox / "local" / "JianyingPro" / "Apps" / "JianyingPro.exe", "x");
  ChildProcess bridge(BRIDGE_BINARY, {"--config", path.string()}, env, sandbox.path());
  // The logs folder is the sign that start-up has got through the default folders. The service is
  // then stopped before the config is read, so nothing can still be changing it.
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(sandbox / "local/TSLY/JianyingBridge/workspace/logs"); }));
  bridge.stop(SIGTERM);
  Json saved = Json::parse(read_text(path));
  EXPECT_EQ(saved["workspace_dir"], (sandbox / "local/TSLY/JianyingBridge/workspace").string());
  EXPECT_EQ(saved["jianying_executable"],
            (sandbox / "local/JianyingPro/Apps/JianyingPro.exe").string());
  // The number is compared as text because 2 and 2.0 are equal as numbers; only the text shows
  // that the default is written with its decimal point.
  EXPECT_EQ(json_answer_text(saved["export_poll_seconds"]), "2.0");
  // 4 GiB, or 4 * 1024^3, one more than an unsigned 32-bit number can hold.
  EXPECT_EQ(saved["max_upload_bytes"], 4294967296);
  EXPECT_EQ(json_answer_text(saved["upload_retry_max_seconds"]), "300.0");
  EXPECT_EQ(saved["upload_limit_kib"], 0);
  EXPECT_EQ(saved["bandwidth_schedule"], "");
  // The thirteen settings that /v1/config lists under their own names, plus access_token. A
  // setting added to the file has to be counted here too.
  EXPECT_EQ(saved.size(), 14u);
  for (const char* sub : {"handoffs", "exports", "logs"}) {
    EXPECT_TRUE(fs::is_directory(sandbox / "local/TSLY/JianyingBridge/workspace" / sub));
  }
}

// A good start rewrites the config in normal form, so these cases also show that checking comes
// before writing: a file the user mistyped stays as it was, byte for byte, for them to correct.
TEST(ServiceStart, BadConfigEndsWithStatusOneAndLeavesFileUntouched) {
  Sandbox sandbox;
  auto path = sandbox / "config.json";
  // A value of the wrong type, valid JSON that is not an object, broken syntax, and a byte that
  // can never occur in UTF-8.
  for (std::string bytes : {std::string("{\"listen_port\": \"abc\"}"), std::string("[1]"),
                            std::string("{oops"), std::string("{\"a\": \"\xff\"}")}) {
    write_text(path, bytes);
    auto run = run_cli(sandbox, {"--config", path.string()});
    EXPECT_EQ(run.wait(), 1) << bytes;
    EXPECT_NE(run.stderr_text().find(path.string()), std::string::npos) << run.stderr_text();
    EXPECT_EQ(read_text(path), bytes);
  }
  // Transfer limits are whole numbers from 0, and a schedule must read; the message names the
  // key or quotes the wrong entry.
  struct Case {
    std::string bytes;
    // The expected text has a backslash before each quote because the message reaches stderr with
    // its quotes escaped. In the schedule case the first entry is well formed and only the second,
    // with hour 25, is quoted.
    std::string named;
  } limits[] = {
      {R"({"upload_limit_kib": 1.5})", "upload_limit_kib\\\" must be a whole number"},
      {R"({"download_limit_kib": -1})", "download_limit_kib\\\" must be a whole number"},
      {R"({"upload_limit_kib": "2048"})", "upload_limit_kib\\\" must be a whole number"},
      {R"({"bandwidth_schedule": "mon-fri 09:00-19:00 up=2048; sat 25:00-26:00 up=1"})",
       "the entry \\\"sat 25:00-26:00 up=1\\\" is wrong"},
  };
  for (const Case& c : limits) {
    write_text(path, c.bytes);
    auto run = run_cli(sandbox, {"--config", path.string()});
    EXPECT_EQ(run.wait(), 1) << c.bytes;
    EXPECT_NE(run.stderr_text().find(c.named), std::string::npos) << run.stderr_text();
    EXPECT_EQ(read_text(path), c.bytes);
  }
  // A folder where the file should be cannot be read.
  fs::remove(path);
  // The file of the last case has to go first, or no folder could be created under its name.
  fs::create_directories(path);
  EXPECT_EQ(run_cli(sandbox, {"--config", path.string()}).wait(), 1);
}

TEST(ServiceStart, UnbindablePortOrHostEndsWithStatusOneNamingThem) {
  Sandbox sandbox;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor keeps listening on it until the test
  // ends, so the service's own bind in the first case must fail.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = busy.local_endpoint().port();
  // A port already taken, an address reserved for documentation that this machine should not own,
  // and a port above 65535. Cut to 16 bits, 70000 would become 4464, so finding 70000 in the
  // message also shows that the number was not silently wrapped.
  struct Case {
    Json fields;
    std::string named;
  } cases[] = {
      {{{"listen_port", port}}, "127.0.0.1:" + std::to_string(port)},
      {{{"listen_host", "192.0.2.1"}}, "192.0.2.1:"},
      {{{"listen_port", 70000}}, "127.0.0.1:70000"},
  };
  for (const auto& c : cases) {
    Json config = {{"workspace_dir", (sandbox / "w").string()}, {"listen_port", free_port()}};
    // Each case overrides the base config. The free port in that base makes sure the host case
    // fails because of its host and not because of a port in use.
    for (const auto& [k, v] : c.fields.items()) config[k] = v;
    write_text(sandbox / "config.json", json_file_text(config));
    auto run = run_cli(sandbox, {"--config", (sandbox / "config.json").string()});
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.stderr_text().find(c.named), std::string::npos) << run.stderr_text();
  }
}

TEST(ServiceStart, InterruptEndsWithStatusZero) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  EXPECT_EQ(bridge.process->stop(SIGINT), 0);
  // The start and the stop are told, nothing else; the log file holds the same lines.
  const std::string told = bridge.process->stderr_text();
  std::vector<std::string> events;
  std::istringstream lines(told);
  // Each log line begins with the time, the level and the event name; the key=value fields that
  // follow are left unread here.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string time, level, event;
    words >> time >> level >> event;
    EXPECT_EQ(level, "INFO") << line;
    events.push_back(event);
  }
  // The watcher's thread tells its mode whenever its first scan begins.
  std::sort(events.begin(), events.end());
  // Comparing whole lists also catches an event that is told twice, or an extra one.
  EXPECT_EQ(events, (std::vector<std::string>{"config_written", "service_started",
                                              "service_stopping", "watcher_mode"}))
      << told;
  EXPECT_NE(told.find(" pid="), std::string::npos) << told;
  EXPECT_NE(told.find(" listen=127.0.0.1:"), std::string::npos) << told;
  // Read only after the stop, when both outputs are complete, and compared byte for byte.
  EXPECT_EQ(read_text(sandbox / "workspace" / "logs" / "tsly-jianying-bridge.log"), told);
}

TEST(ServiceStart, ConfigReachesTheDiskBeforeItReplacesTheOldFile) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  Sandbox sandbox;
  // strace prints the resolved path of each descriptor, so a sandbox reached through a symbolic
  // link would not match unless its path is resolved too.
  const fs::path folder = fs::canonical(sandbox.path());
  const fs::path config = folder / "config.json";
  // The old file has to exist for the rename to replace something.
  write_text(config, "{}");
  const fs::path log = folder / "calls.log";
  // -f follows every thread and child, -y adds the path after each descriptor, as in
  // fsync(5</path>), and the trace filter keeps only the flushes and renames whose order is
  // checked.
  ChildProcess traced("/usr/bin/strace",
                      {"-f", "-qq", "-y", "-e", "trace=fsync,rename,renameat,renameat2", "-o",
                       log.string(), BRIDGE_BINARY, "--config", config.string()},
                      sandbox_env(sandbox), folder, "traced");
  // The calls in order: the new file's bytes flushed, the rename over config.json, then the
  // folder flushed so that the rename itself is kept.
  const std::string renamed_to = "\", \"" + config.string() + "\")";
  const std::string folder_flushed = "<" + folder.string() + ">)";
  // Declared outside the lambda so that the last text read is still there for the checks below.
  std::string calls;
  // Ends when the folder flush has been seen after the rename, or when strace itself has ended,
  // for example because tracing is not permitted. The result is not looked at, as the checks below
  // fail with the recorded calls in their message.
  wait_until([&] {
    calls = fs::exists(log) ? read_text(log) : "";
    auto renamed = calls.find(renamed_to);
    return (renamed != std::string::npos &&
            calls.find(folder_flushed, renamed) != std::string::npos) ||
           !traced.running();
  });
  // The negative number signals the whole process group, so the traced service ends together with
  // strace. This relies on the child leading a group of its own.
  kill(-traced.pid(), SIGKILL);
  traced.wait();
  auto renamed = calls.find(renamed_to);
  ASSERT_NE(renamed, std::string::npos) << calls;
  // Searching backwards from the rename finds the last flush before it, which must be the one for
  // the new file.
  auto file_flushed = calls.rfind("fsync(", renamed);
  ASSERT_NE(file_flushed, std::string::npos) << calls;
  const std::string temp_prefix = "<" + config.string() + ".tmp-";
  // The first '<' after the call opens the path of the flushed descriptor. Equal positions mean
  // that this very path begins with config.json.tmp-, not that such a path merely appears
  // somewhere later.
  EXPECT_EQ(calls.find(temp_prefix, file_flushed), calls.find('<', file_flushed)) << calls;
  EXPECT_NE(calls.find("fsync(", renamed), std::string::npos) << calls;
  EXPECT_NE(calls.find(folder_flushed, renamed), std::string::npos) << calls;
}

TEST(ServiceStatus, ConfigRewrittenInNormalFormAndTokenNeverAnswered) {
  Sandbox sandbox;
  fs::create_directories(sandbox / "cwd");
  // Covers one setting of each kind the rewrite treats differently: a home-relative path, a
  // secret, a whole and a fractional number, a key the service does not know, and a folder that
  // does not exist yet.
  auto bridge =
      start_bridge(sandbox, {{"workspace_dir", "~/ws"},
                             {"access_token", "tok-secret-1"},
                             {"export_stable_seconds", 3},
                             {"export_poll_seconds", 0.25},
                             {"unknown_key", true},
                             {"jianying_export_dir", (sandbox / "elsewhere" / "x").string()}});
  std::string file = read_text(bridge.config_path);
  EXPECT_EQ(file.find("tok-secret-1"), std::string::npos);
  EXPECT_EQ(file.find("unknown_key"), std::string::npos);
  Json saved = Json::parse(file);
  // A whole number stays whole: 3 must not come back as 3.0.
  EXPECT_EQ(json_answer_text(saved["export_stable_seconds"]), "3");
  EXPECT_EQ(json_answer_text(saved["export_poll_seconds"]), "0.25");
  // The file keeps the "~" as the user wrote it; only the answers below show the folder it stands
  // for, home/ws in the sandbox.
  EXPECT_EQ(saved["workspace_dir"], "~/ws");
  EXPECT_TRUE(fs::is_directory(sandbox / "elsewhere" / "x"));

  auto health = request(bridge.port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  // The exact text is compared, so the order of the keys and the blanks after colons and commas
  // are part of what clients can count on.
  EXPECT_EQ(health.body, R"({"name": "TSLY Jianying Bridge", "version": "0.1.0", "ok": true, )"
                         R"("workspaceDir": ")" +
                             (sandbox / "home" / "ws").string() + "\"}");

  auto config = request(bridge.port, "GET", "/v1/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body.find("tok-secret-1"), std::string::npos);
  // The stored form of the token must stay out of the answer as well, not just the plain one. The
  // view has accessTokenConfigured instead.
  EXPECT_EQ(config.body.find(saved["access_token"].get<std::string>()), std::string::npos);
  Json view = Json::parse(config.body);
  // Keys are collected in the order of the answer, so moving one fails the test just as adding or
  // dropping one does.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "workspace_dir", "platform_base_url", "listen_host", "listen_port",
                      "export_poll_seconds", "max_upload_bytes", "export_stable_seconds",
                      "jianying_export_dir", "jianying_executable", "upload_retry_max_seconds",
                      "upload_limit_kib", "download_limit_kib", "bandwidth_schedule",
                      "accessTokenConfigured", "handoffDir", "exportDir", "jianyingExecutable"}));
  EXPECT_EQ(view["workspace_dir"], "~/ws");
  EXPECT_EQ(view["accessTokenConfigured"], true);
  EXPECT_EQ(view["handoffDir"], (sandbox / "home/ws/handoffs").string());
  EXPECT_EQ(view["exportDir"], (sandbox / "elsewhere/x").string());
  // The comma after the 3 rules out 3.0, which a comparison of parsed numbers would accept.
  EXPECT_NE(config.body.find("\"export_stable_seconds\": 3,"), std::string::npos);

  // At the next start the protected token reads back as the same token.
  bridge.process->stop();
  // The first process is stopped before this one starts, as both read the same config and listen
  // on the same port. That is also why bridge.port still holds for the request below.
  auto again = ChildProcess(BRIDGE_BINARY, {"--config", bridge.config_path.string()},
                            sandbox_env(sandbox), sandbox.path(), "again");
  ASSERT_TRUE(wait_until([&] { return port_open(bridge.port); }));
  EXPECT_EQ(Json::parse(request(bridge.port, "GET", "/v1/config").body)["accessTokenConfigured"],
            true);
}

// config.json and the token key hold the protected token and the key that opens it: the
// rewrite at start leaves config.json, written by anyone with the usual mode, the owner's alone.
TEST(ServiceStatus, ConfigAndTokenKeyAreTheOwnersAlone) {
  if (bridge_under_wine()) {
    GTEST_SKIP() << "the Windows service's files carry Windows access lists, not these modes: "
                    "the Windows test run checks them (ManifestFileTest)";
  }
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox, {{"access_token", "tok-secret-2"}});
  EXPECT_OWNER_ONLY_OR_SKIP(bridge.config_path);
  // The key lies under the sandbox's home folder and not beside config.json, so its mode is
  // checked separately.
  EXPECT_OWNER_ONLY_OR_SKIP(sandbox / "home" / ".config" / "tsly-jianying-bridge" / "token.key");
}

TEST(ServiceStatus, AnswersHaveExactFormAndHeaderOrder) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  // The client asks to keep the connection, yet the service answers as HTTP/1.0 and closes it
  // after one answer.
  auto plain = request(bridge.port, "GET", "/health", {"Connection: keep-alive"});
  EXPECT_EQ(plain.version, "HTTP/1.0");
  EXPECT_EQ(plain.reason, "OK");
  EXPECT_TRUE(plain.closed);
  EXPECT_EQ(plain.header_names(),
            (std::vector<std::string>{"Server", "Date", "Cache-Control", "X-Content-Type-Options",
                                      "Content-Type", "Content-Length"}));
  EXPECT_EQ(plain.header("Cache-Control"), "no-store");
  EXPECT_EQ(plain.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(plain.header("Content-Type"), "application/json; charset=utf-8");
  // The length counts bytes of the body as received, which is what size() gives.
  EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));

  // The extra blanks around the value must be trimmed before the comparison, or this origin would
  // not be recognised.
  auto cors = request(bridge.port, "GET", "/health", {"Origin:  " + ALLOWED_ORIGIN + " "});
  EXPECT_EQ(cors.header_names(),
            (std::vector<std::string>{"Server", "Date", "Cache-Control", "X-Content-Type-Options",
                                      "Access-Control-Allow-Origin", "Vary", "Content-Type",
                                      "Content-Length"}));
  EXPECT_EQ(cors.header("Access-Control-Allow-Origin"), ALLOWED_ORIGIN);
  EXPECT_EQ(cors.header("Vary"), "Origin");
}

TEST(ServiceStatus, RoutesCorsAndPreflightTable) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  // Targets are compared as text: a query, a trailing slash, other letter case or an absolute URL
  // all give 404, and only repeated leading slashes are folded. Of two Origin headers the first
  // decides. A GET from another origin is still answered 200 but without the CORS header, whereas
  // a preflight is refused with 403; a preflight from an allowed origin gets 204 even for an
  // unknown route.
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string echoed;  // Access-Control-Allow-Origin expected, "" for none
    std::string body;    // expected body, "*" for any
  } cases[] = {
      {"GET", "/health?x=1", {}, 404, "", R"({"error": "not_found"})"},
      {"GET", "/health/", {}, 404, "", R"({"error": "not_found"})"},
      {"GET", "/HEALTH", {}, 404, "", R"({"error": "not_found"})"},
      {"GET", "http://127.0.0.1/health", {}, 404, "", R"({"error": "not_found"})"},
      {"GET", "///health", {}, 200, "", "*"},
      {"GET", "/v1/config", {"Origin: https://evil.example"}, 200, "", "*"},
      {"GET", "/health", {"Origin: http://localhost:8787"}, 200, "http://localhost:8787", "*"},
      {"GET", "/health", {"Origin: http://localhost:8787/"}, 200, "", "*"},
      {"GET", "/health", {"Origin: HTTP://LOCALHOST:8787"}, 200, "", "*"},
      {"GET", "/health", {"Origin: null"}, 200, "", "*"},
      {"GET", "/health", {"Origin: " + ALLOWED_ORIGIN, "Origin: null"}, 200, ALLOWED_ORIGIN, "*"},
      {"GET", "/health", {"Origin: null", "Origin: " + ALLOWED_ORIGIN}, 200, "", "*"},
      {"OPTIONS", "/no/route", {"Origin: " + ALLOWED_ORIGIN}, 204, ALLOWED_ORIGIN, ""},
      {"OPTIONS", "/health", {}, 403, "", R"({"error": "origin_forbidden"})"},
      {"OPTIONS", "/health", {"Origin: null"}, 403, "", R"({"error": "origin_forbidden"})"},
      {"OPTIONS", "/health", {"Origin: http://evil"}, 403, "", R"({"error": "origin_forbidden"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers[0]));
    auto answer = request(bridge.port, c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    // value_or turns a missing header into "", the table's sign that none is expected.
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin").value_or(""), c.echoed);
    if (c.body != "*") {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // The 204 answer has no body, and the exact list shows that it carries neither Content-Type nor
  // Content-Length. The refused preflight further down has a JSON body and so carries both.
  auto preflight = request(bridge.port, "OPTIONS", "/x", {"Origin: " + ALLOWED_ORIGIN});
  EXPECT_EQ(
      preflight.header_names(),
      (std::vector<std::string>{"Server", "Date", "Cache-Control", "X-Content-Type-Options",
                                "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                "Access-Control-Allow-Headers", "Access-Control-Max-Age", "Vary"}));
  EXPECT_EQ(preflight.header("Cache-Control"), "no-store");
  EXPECT_EQ(preflight.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-Jianying-Handoff-Token, X-Jianying-Filename");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
  auto forbidden = request(bridge.port, "OPTIONS", "/x");
  EXPECT_TRUE(forbidden.header("Content-Type").has_value());
  EXPECT_TRUE(forbidden.header("Content-Length").has_value());
}

// The status page: its three files at their fixed targets, each with its type, the layer's
// headers and the page's own restrictions; every other target, query strings included, and
// every other method answers as it does elsewhere. Its files are those of the source tree.
TEST(ServiceStatusPage, FilesAreServedAtTheirTargetsOnlyWithTheirRestrictions) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  struct File {
    const char* target;
    const char* file;
    const char* type;
  } files[] = {
      {"/", "agent/status_page/index.html", "text/html; charset=utf-8"},
      {"/status.js", "agent/status_page/status.js", "text/javascript; charset=utf-8"},
      {"/status.css", "agent/status_page/status.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "assets/tessaly-mark.svg", "image/svg+xml"},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.target);
    // An allowed origin gets no CORS headers here: the page is read by its own origin only.
    auto answer = request(bridge.port, "GET", f.target, {"Origin: " + ALLOWED});
    EXPECT_EQ(answer.status, 200);
    // No Access-Control-Allow-Origin and no Vary in the list, and the page's two own headers come
    // last.
    EXPECT_EQ(answer.header_names(),
              (std::vector<std::string>{"Server", "Date", "Cache-Control", "X-Content-Type-Options",
                                        "Content-Type", "Content-Length", "Content-Security-Policy",
                                        "X-Frame-Options"}));
    EXPECT_EQ(answer.header("Content-Type"), f.type);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_EQ(answer.header("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    // The body must equal the source file byte for byte, so the binary has to be rebuilt after a
    // page file is edited.
    EXPECT_EQ(answer.body, read_text(fs::path(SOURCE_DIR) / f.file));
  }

  // POST is a method the service knows, so a wrong target gives 404; HEAD, PUT and DELETE are
  // answered 501 whatever the target. "//" folds to "/" and gives the page itself.
  struct Other {
    std::string method, target;
    int status;
    std::string body;  // "*" for any
  } others[] = {
      {"GET", "/index.html", 404, R"({"error": "not_found"})"},
      {"GET", "/?refresh=1", 404, R"({"error": "not_found"})"},
      {"GET", "/status.js?v=2", 404, R"({"error": "not_found"})"},
      {"GET", "/STATUS.CSS", 404, R"({"error": "not_found"})"},
      {"GET", "/status.css/", 404, R"({"error": "not_found"})"},
      {"GET", "//", 200, "*"},
      {"POST", "/", 404, R"({"error": "not_found"})"},
      {"POST", "/status.js", 404, R"({"error": "not_found"})"},
      {"HEAD", "/", 501, ""},
      {"PUT", "/", 501, "*"},
      {"DELETE", "/status.css", 501, "*"},
  };
  for (const Other& o : others) {
    // Names the failing row, since all rows share the same checks.
    SCOPED_TRACE(o.method + " " + o.target);
    auto answer = request(bridge.port, o.method, o.target);
    EXPECT_EQ(answer.status, o.status);
    if (o.body != "*") {
      EXPECT_EQ(answer.body, o.body);
    }
    // Only the page itself carries the restrictions, so the one row that answers 200 is left out
    // of this check.
    if (o.status != 200) {
      EXPECT_FALSE(answer.header("Content-Security-Policy"));
    }
  }
}

// A page served under another name that resolves to 127.0.0.1 (DNS rebinding) sends that name
// as its Host. The service answers it 403 on both ways a request is served: at once on the
// accepting thread (no body) and on a connection thread (a body to read), and does nothing.
TEST(ServiceHostRule, OtherHostsAreRefusedBeforeAnythingIsDone) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  const std::string port = std::to_string(bridge.port);
  // A complete handoff, so that the refusal cannot be put down to a faulty body.
  const std::string handoff = R"({"handoffId": "h-rebound", "projectId": "p1234567890", )"
                              R"("taskId": "t", "sourceNodeId": "n", "sourceVersionId": "v", )"
                              R"("sourceMediaUrl": "http://127.0.0.1:1/x.mp4", "createdBy": "e"})";
  struct Case {
    std::string method, target, host;
    std::string body;  // sent with its Content-Length when not empty
  } refused[] = {
      {"GET", "/health", "evil.example:" + port, ""},
      {"GET", "/v1/config", "rebind.test:" + port, ""},
      {"GET", "/v1/status", "evil.example", ""},
      {"GET", "/", "rebind.test:" + port, ""},
      {"GET", "/status.js", "evil.example:" + port, ""},
      {"GET", "/no/route", "127.0.0.1", ""},
      {"OPTIONS", "/v1/handoffs", "evil.example:" + port, ""},
      {"PUT", "/health", "evil.example:" + port, ""},
      {"POST", "/v1/handoffs", "evil.example:" + port, handoff},
      {"POST", "/v1/handoffs/check", "evil.example:" + port, R"({"canvasKey": "c"})"},
  };
  auto entries = [&sandbox] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox / "workspace")) {
      // The log file is where the refusal is reported.
      if (entry.path().parent_path().filename() != "logs") found.push_back(entry.path().string());
    }
    // Folder iteration has no fixed order, so the paths are sorted to make the lists before and
    // after comparable.
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = entries();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target + " for " + c.host);
    // An allowed Origin is sent along on purpose: the header list below shows that it earns no
    // CORS headers once the host is refused.
    const std::vector<std::string> lines{"Host: " + c.host, "Origin: " + ALLOWED_ORIGIN};
    auto answer = c.body.empty() ? request(bridge.port, c.method, c.target, lines)
                                 : post(bridge.port, c.target, c.body, lines);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, R"({"error": "host_forbidden"})");
    EXPECT_EQ(answer.header_names(),
              (std::vector<std::string>{"Server", "Date", "Cache-Control", "X-Content-Type-Options",
                                        "Content-Type", "Content-Length"}));
    EXPECT_TRUE(answer.closed);
  }
  EXPECT_EQ(entries(), before) << "a refused request leaves nothing in the workspace";

  // Letter case, a final dot and the IPv6 loopback name are accepted. So is a request without a
  // Host header, which HTTP/1.0 permits.
  struct Allowed {
    std::string host;  // "": no Host header at all
  } allowed[] = {{"127.0.0.1:" + port},
                 {"LOCALHOST:" + port},
                 {"localhost.:" + port},
                 {"[::1]:" + port},
                 {""}};
  for (const Allowed& a : allowed) {
    SCOPED_TRACE("Host " + a.host);
    // Sent raw so that the head holds nothing but the request line.
    auto answer = a.host.empty() ? send_raw(bridge.port, "GET /health HTTP/1.0\r\n\r\n")
                                 : request(bridge.port, "GET", "/health", {"Host: " + a.host});
    EXPECT_EQ(answer.status, 200);
  }

  // One line for the host refused six times within the minute, one for each other host.
  const std::string err = bridge.process->stderr_text();
  std::size_t lines_for_evil = 0;
  // The port and the blank after it are part of the search text, so the row for evil.example
  // without a port is not counted. ++at steps past the start of the last find, which would
  // otherwise be found again for ever.
  for (std::size_t at = 0;
       (at = err.find(" host=evil.example:" + port + " ", at)) != std::string::npos; ++at) {
    ++lines_for_evil;
  }
  EXPECT_EQ(lines_for_evil, 1u) << err;
  EXPECT_NE(err.find(" host=rebind.test:" + port + " "), std::string::npos) << err;
}

TEST(ServiceHttpLayer, OwnErrorAnswersForUnsupportedAndUnparseableRequests) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  // Even with an allowed origin, this answer comes from the HTTP layer and not from a route: an
  // HTML body, no CORS header and the method named in the reason phrase. The two protective
  // headers are there all the same.
  auto put = request(bridge.port, "PUT", "/health", {"Origin: " + ALLOWED_ORIGIN});
  EXPECT_EQ(put.status, 501);
  EXPECT_NE(put.reason.find("PUT"), std::string::npos);
  EXPECT_EQ(put.header("Connection"), "close");
  EXPECT_FALSE(put.header("Access-Control-Allow-Origin"));
  EXPECT_NE(put.body.find("<html"), std::string::npos);
  EXPECT_EQ(put.header("Cache-Control"), "no-store");
  EXPECT_EQ(put.header("X-Content-Type-Options"), "nosniff");

  auto head = request(bridge.port, "HEAD", "/health");
  EXPECT_EQ(head.status, 501);
  // An answer to HEAD must not carry a body, even when it is an error.
  EXPECT_EQ(head.body, "");

  // A line without target or version, an unsupported version, a misspelt protocol name, then a
  // target and a header name that are each 70000 characters long. An oversized head gets 431
  // wherever the length lies.
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/2.0\r\n\r\n", 505},
      {"GET /health HTTX/1.0\r\n\r\n", 400},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n", 431},
      {"GET /health HTTP/1.0\r\n" + std::string(70000, 'h') + ": x\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto answer = send_raw(bridge.port, c.raw);
    EXPECT_EQ(answer.status, c.status) << c.raw.substr(0, 40);
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.raw.substr(0, 40);
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << c.raw.substr(0, 40);
  }
  std::string many = "GET /health HTTP/1.0\r\n";
  // 101 short headers come to about a kilobyte, far less than the long cases above, so it is their
  // number that is refused.
  for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(send_raw(bridge.port, many + "\r\n").status, 431);
  // After all these broken requests an ordinary one must still be served.
  EXPECT_EQ(request(bridge.port, "GET", "/health").status, 200);
  // No request log: nothing but the start's own events.
  std::istringstream lines(bridge.process->stderr_text());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.find(" INFO config_written ") != std::string::npos ||
                line.find(" INFO service_started ") != std::string::npos ||
                line.find(" INFO watcher_mode ") != std::string::npos)
        << line;
  }
}

TEST(ServiceHttpLayer, ClientLeavingEarlyCostsNothingButALine) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  for (int i = 0; i < 20; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), bridge.port});
    // Even rounds leave in the middle of a header line, odd ones before sending a byte, so both
    // kinds of early end are met.
    if (i % 2 == 0) {
      std::string partial = "GET /health HTTP/1.0\r\nHost: x";
      socket.write_some(boost::asio::buffer(partial));
    }
    // With a linger time of 0, close() sends a reset instead of an orderly end, so the service
    // meets an error rather than a plain end of input.
    socket.set_option(boost::asio::socket_base::linger(true, 0));
    socket.close();
  }
  EXPECT_EQ(request(bridge.port, "GET", "/health").status, 200);
  EXPECT_TRUE(bridge.process->running());
}

TEST(ServiceServingLoop, ThreadThatCannotStartFailsOnlyItsConnection) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  const int pid = bridge.process->pid();
  // Room for small allocations, none for another thread's stack.
  long size_kb = status_number(pid, "VmSize");
  ASSERT_GT(size_kb, 0);
  // The value is in kB, so the bound is 1 TiB.
  if (size_kb > 1024L * 1024 * 1024) GTEST_SKIP() << "a sanitizer holds terabytes of address space";
  // Leaves 2 MiB above the present size: with 300000 kB in use the limit is 302048 * 1024 =
  // 309297152 bytes. A thread's stack usually reserves several times that.
  set_limit(pid, RLIMIT_AS, static_cast<rlim_t>(size_kb + 2048) * 1024);
  // Memory the process frees after the size was read (a thread stack, an arena) may still let
  // a few threads start: connections come one by one until one finds no room. No thread, or no
  // memory for the connection: either way that connection alone is closed (its log line too
  // may find no memory).
  std::vector<std::unique_ptr<Idle>> idle;
  // Looks at every connection so far, not only the newest, since an earlier one may be closed a
  // little after it was accepted.
  auto one_closed = [&] {
    return std::any_of(idle.begin(), idle.end(),
                       [](auto& client) { return closed_by_server(client->socket); });
  };
  // 64 is an upper bound for the case that threads keep finding room; normally the loop ends at
  // the first closed connection.
  for (int i = 0; i < 64 && !one_closed() && bridge.process->running(); ++i) {
    idle.push_back(std::make_unique<Idle>(bridge.port));
    // Half a head: the connection is taken at once and must wait on a thread of its own.
    asio::write(idle.back()->socket, asio::buffer(std::string("GET /health HTTP/1.0\r\n")));
    // Waits until the service has dealt with this connection before opening the next, so that a
    // thread failing to start concerns a single known client.
    ASSERT_TRUE(wait_until([&] {
      return holds_server_end(pid, idle.back()->socket) || closed_by_server(idle.back()->socket) ||
             !bridge.process->running();
    }));
  }
  EXPECT_TRUE(wait_until([&] { return one_closed() || !bridge.process->running(); }));
  EXPECT_TRUE(bridge.process->running()) << bridge.process->stderr_text();
  // Lifted before the last request, which needs memory too. This can only work because set_limit
  // left the hard limit alone.
  set_limit(pid, RLIMIT_AS, RLIM_INFINITY);
  EXPECT_EQ(request(bridge.port, "GET", "/health").status, 200);
  EXPECT_EQ(bridge.process->stop(SIGTERM), 0);
}

TEST(ServiceServingLoop, OutOfDescriptorsBacksOffAndStopSignalsStillEndTheService) {
  // Both stop signals are tried while accepts fail, and one more run has idle clients holding
  // threads instead. Each case gets a service of its own, as the signal ends it.
  struct Case {
    int signal;
    bool out_of_descriptors;
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGTERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.out_of_descriptors ? ", no fds" : ""));
    Sandbox sandbox;
    auto bridge = start_bridge(sandbox);
    const int pid = bridge.process->pid();
    std::vector<std::unique_ptr<Idle>> idle;
    if (c.out_of_descriptors) {
      // Not one descriptor left: every accept fails while connections wait in the queue.
      set_limit(pid, RLIMIT_NOFILE, open_descriptors(pid));
      // These connects succeed although the service cannot accept, because the kernel completes
      // them in the listen queue.
      for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Idle>(bridge.port));
      double before = cpu_seconds(pid);
      auto start = std::chrono::steady_clock::now();
      // Let the failed accepts go on for a while; a loop that does not pause burns a core.
      ASSERT_FALSE(wait_until([&] { return !bridge.process->running(); }, 2.0));
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Over 2 seconds the service may use less than 0.5 seconds of processor time; a loop
      // retrying without a pause would use close to 2.
      EXPECT_LT(cpu_seconds(pid) - before, 0.25 * wall);
    } else {
      // Connections that send nothing hold their threads.
      for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Idle>(bridge.port));
      // Twenty threads show that the clients have been accepted and are being waited on before the
      // signal is sent.
      ASSERT_TRUE(wait_until([&] { return status_number(pid, "Threads") >= 20; }));
    }
    // Status 0 is asked for in each case: neither failing accepts nor threads stuck on silent
    // clients may keep the service from a normal end.
    EXPECT_EQ(bridge.process->stop(c.signal, 3.0), 0);
  }
}

TEST(ServiceServingLoop, RequestUnderWayAtStopIsAnsweredBeforeTheServiceEnds) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  const std::string body = R"({"canvasKey": "c1", "sourceFileName": "a.mp4"})";
  Idle client(bridge.port);
  std::string head =
      "POST /v1/handoffs/check HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  // The head promises the whole body but only its first five bytes follow, so the service is left
  // in the middle of reading a request.
  asio::write(client.socket, asio::buffer(head + body.substr(0, 5)));
  // Without this wait the signal could arrive while the connection is still in the listen queue,
  // and it would be dropped with the listening socket rather than answered.
  ASSERT_TRUE(wait_until([&] { return holds_server_end(bridge.process->pid(), client.socket); }));
  // Once the listening socket is gone, the stop is under way and the request is still open.
  kill(bridge.process->pid(), SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !port_open(bridge.port); }));
  asio::write(client.socket, asio::buffer(body.substr(5)));
  std::string answer;
  boost::system::error_code ec;
  // Reads until the service closes the connection. The error code takes the end of the stream,
  // which the other form of read would throw.
  asio::read(client.socket, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.0 200 OK") << answer;
  EXPECT_NE(answer.find("\"available\""), std::string::npos) << answer;
  // The status is read after the answer: finishing the open request is part of a normal stop.
  EXPECT_EQ(bridge.process->wait(), 0);
}

TEST(ServiceHttpLayer, BodyOverAnyLimitGetsTheRouteAnswerWithCors) {
  Sandbox sandbox;
  auto bridge = start_bridge(sandbox);
  // One byte over 1 MiB, a length that does not fit 32 bits, and one that does not fit 64 bits.
  // All three must give the same answer, so a length too large to parse may not be treated as a
  // different error.
  for (std::string length : {"1048577", "5000000000", "99999999999999999999999999"}) {
    SCOPED_TRACE(length);
    Idle client(bridge.port);
    // Only the start of the body is sent: the answer must not wait for the rest.
    asio::write(client.socket, asio::buffer("POST /v1/handoffs HTTP/1.0\r\nOrigin: " +
                                            ALLOWED_ORIGIN + "\r\nContent-Length: " + length +
                                            "\r\n\r\n" + std::string(64 * 1024, '{')));
    // Ends only the sending side; the socket stays open for reading the answer.
    client.socket.shutdown(tcp::socket::shutdown_send);
    std::string raw;
    boost::system::error_code ec;
    asio::read(client.socket, asio::dynamic_buffer(raw), ec);
    auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(0, 24), "HTTP/1.0 400 Bad Request");
    EXPECT_NE(raw.find("\r\nAccess-Control-Allow-Origin: " + ALLOWED_ORIGIN + "\r\n"),
              std::string::npos)
        << raw.substr(0, head_end);
    // Skips the four characters of the blank line, so the rest must be exactly the route's JSON.
    EXPECT_EQ(raw.substr(head_end + 4), R"({"error": "Invalid request body"})");
  }
  EXPECT_TRUE(bridge.process->running());
}

}  // namespace
}  // namespace tsly::test
