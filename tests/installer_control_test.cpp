// Pause and resume from the command line and the control token in the status page's address:
// the real settings program against a stand-in for the service's control routes on 127.0.0.1,
// in a sandboxed user profile.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "installer/control.hpp"
#include "installer/status_page.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/file_access.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/installer_sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace tsly::installer;

// The service's control routes as a stand-in on 127.0.0.1: every request is recorded and gets
// the status and body it was given; a silent stand-in reads the request and never answers.
class ControlStandIn {
 public:
  struct Seen {
    std::string method, target;
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;

    // The value of the header `name` (letter case ignored), or nothing when it was not sent.
    std::optional<std::string> header(const std::string& name) const {
      for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return value;
      }
      return std::nullopt;
    }
  };

  ControlStandIn(int status, std::string body, bool silent = false)
      : status_(status), body_(std::move(body)), silent_(silent) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }

  ~ControlStandIn() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    // Wakes the accept.
    boost::system::error_code ignored;
    asio::ip::tcp::socket knock(io_);
    knock.connect({asio::ip::make_address("127.0.0.1"), port()}, ignored);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      Seen seen{std::string(request.method_string()),
                std::string(request.target()),
                request.version(),
                {},
                request.body()};
      for (const auto& field : request) {
        seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      {
        std::unique_lock<std::mutex> lock(mutex_);
        seen_.push_back(std::move(seen));
        if (silent_) {
          stopped_.wait(lock, [this] { return stopping_; });
          return;
        }
      }
      http::response<http::string_body> answer{static_cast<http::status>(status_), 10};
      if (!body_.empty()) answer.set(http::field::content_type, "application/json");
      answer.body() = body_;
      answer.prepare_payload();
      http::write(socket, answer, ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  const int status_;
  const std::string body_;
  const bool silent_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
  std::thread thread_;
};

constexpr const char* TOKEN = "k3Y-_q9Zx";

// A sandboxed install folder whose config.json points at `port` and whose control-token file
// holds TOKEN.
void point_at(const InstallerSandbox& sandbox, std::uint16_t port) {
  sandbox.write_config({{"listen_port", port}, {"listen_host", "127.0.0.1"}});
  write_text(sandbox.root / "control-token", std::string(TOKEN) + "\n");
}

// Runs the real settings program with `args` in the sandbox; its exit status and stderr.
std::pair<std::optional<int>, std::string> run_settings(const InstallerSandbox& sandbox,
                                                        const std::vector<std::string>& args) {
  ChildProcess program(SETTINGS_PROGRAM, args, sandbox.env(), sandbox.box.path(), "control");
  const std::optional<int> status = program.wait(30);
  return {status, program.stderr_text()};
}

TEST(Control, PauseAndResumeSendOneRequestWithTheTokenAndExitByTheAnswer) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  struct Case {
    std::vector<std::string> args;
    std::string target;
    Json body;
    int status;               // the stand-in's answer
    std::string answer_body;  // and its body
    int exit;
    std::string said;  // the one line on stderr; empty when nothing is said
  } cases[] = {
      {{"--pause", "30"}, "/v1/pause", {{"minutes", 30}}, 204, "", 0, ""},
      {{"--pause=1"}, "/v1/pause", {{"minutes", 1}}, 204, "", 0, ""},
      {{"--pause-until-tomorrow"}, "/v1/pause", {{"until", "tomorrow"}}, 204, "", 0, ""},
      {{"--resume"}, "/v1/resume", Json::object(), 204, "", 0, ""},
      {{"--pause", "30"},
       "/v1/pause",
       {{"minutes", 30}},
       403,
       R"({"error": "control_forbidden"})",
       1,
       "TSLY Jianying Bridge: pause refused: 403 Forbidden: control_forbidden\n"},
      {{"--resume"},
       "/v1/resume",
       Json::object(),
       400,
       "{\"error\": \"two\\nlines\"}",
       1,
       "TSLY Jianying Bridge: resume refused: 400 Bad Request: two lines\n"},
      // Only 204 counts as done, and a body that is no JSON object has no error to tell.
      {{"--resume"},
       "/v1/resume",
       Json::object(),
       200,
       "[]",
       1,
       "TSLY Jianying Bridge: resume refused: 200 OK\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " answered " + std::to_string(c.status));
    ControlStandIn service(c.status, c.answer_body);
    point_at(sandbox, service.port());
    const auto [status, said] = run_settings(sandbox, c.args);
    EXPECT_EQ(status, c.exit);
    EXPECT_EQ(said, c.said);
    const std::vector<ControlStandIn::Seen> seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].version, 11u);
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(service.port()));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Bridge-Control"), TOKEN);
    EXPECT_EQ(seen[0].header("Origin"), std::nullopt);
    EXPECT_EQ(Json::parse(seen[0].body), c.body) << seen[0].body;
  }
}

// Without a readable token the service is taken as not running and nothing is sent; with a
// token but nothing listening, the same is said with the address; a usage error sends nothing
// either and exits 2.
TEST(Control, NoTokenNoServiceAndUsageErrorsSendNothing) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  ControlStandIn service(204, "");
  point_at(sandbox, service.port());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int exit;
    std::string said_part;
  } cases[] = {
      {"no token file",
       [&] { fs::remove(sandbox.root / "control-token"); },
       {"--resume"},
       1,
       "the bridge is not running"},
      {"empty token",
       [&] { write_text(sandbox.root / "control-token", "\n"); },
       {"--resume"},
       1,
       "the bridge is not running"},
      {"token that is not URL-safe",
       [&] { write_text(sandbox.root / "control-token", "a b\n"); },
       {"--pause", "5"},
       1,
       "the bridge is not running"},
      {"nothing listening",
       [&] { point_at(sandbox, free_port()); },
       {"--pause-until-tomorrow"},
       1,
       "the bridge is not running at http://127.0.0.1:"},
      {"no minutes", [&] { point_at(sandbox, service.port()); }, {"--pause"}, 2, "usage:"},
      {"zero minutes", [] {}, {"--pause", "0"}, 2, "usage:"},
      {"minutes not a whole number", [] {}, {"--pause", "1.5"}, 2, "usage:"},
      {"negative minutes", [] {}, {"--pause=-3"}, 2, "usage:"},
      {"two commands", [] {}, {"--pause", "5", "--resume"}, 2, "usage:"},
      {"with an install", [] {}, {"--resume", "--install", "--quiet"}, 2, "usage:"},
      {"with the settings window", [] {}, {"--configure", "--resume"}, 2, "usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto [status, said] = run_settings(sandbox, c.args);
    EXPECT_EQ(status, c.exit);
    EXPECT_NE(said.find(c.said_part), std::string::npos) << said;
    if (c.exit == 1) {
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
  EXPECT_TRUE(service.seen().empty());
}

// A service that takes the request and never answers costs the caller the time-out and no
// more; one that refuses the connection fails at once with its own code.
TEST(Control, TheRequestGivesUpAtItsTimeOut) {
  ControlStandIn silent(204, "", true);
  const auto start = std::chrono::steady_clock::now();
  try {
    send_control_request("127.0.0.1", silent.port(), resume_request(), TOKEN,
                         std::chrono::milliseconds(300));
    ADD_FAILURE() << "an answer from a silent service";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code(), std::errc::timed_out) << failure.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(silent.seen().size(), 1u) << "the request was sent before the wait";

  try {
    send_control_request("127.0.0.1", free_port(), resume_request(), TOKEN);
    ADD_FAILURE() << "an answer from a closed port";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code(), std::errc::connection_refused) << failure.what();
  }
}

// The status page opens with the control token in its fragment when the token file holds a
// URL-safe token, else at its plain address; nothing else is ever appended.
TEST(StatusPage, TheAddressCarriesTheControlTokenOnlyWhenItIsURLSafe) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  // Something must accept connections where the page is.
  asio::io_context io;
  asio::ip::tcp::acceptor page(io, {asio::ip::make_address("127.0.0.1"), sandbox.port});
  const std::string url = "http://127.0.0.1:" + std::to_string(sandbox.port) + "/";
  struct Case {
    std::optional<std::string> file;  // the token file's content; nothing: no file
    std::string opened;
  } cases[] = {
      {std::nullopt, url},
      {"Ab-9_z\n", url + "#control=Ab-9_z"},
      {"  tok\r\n", url + "#control=tok"},
      {"tok\nsecond line\n", url + "#control=tok"},
      {"", url},
      {"a b\n", url},
      {"a#b&c=d\n", url},
      {"tök\n", url},
      {"tok%20\n", url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    fs::remove(sandbox.box / "browser-args.txt");
    if (c.file) {
      write_text(sandbox.root / "control-token", *c.file);
    } else {
      fs::remove(sandbox.root / "control-token");
    }
    EXPECT_EQ(open_status_page(), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !sandbox.browser_args().empty(); }));
    EXPECT_EQ(sandbox.browser_args(), c.opened + "\n");
  }
}

}  // namespace
}  // namespace tsly::test
