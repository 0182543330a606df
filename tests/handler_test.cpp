// The routes of the loopback API without sockets: built requests through BridgeHandler::handle,
// methods x paths x origins -> status, error and the CORS headers.

#include "agent/handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "agent/service.hpp"
#include "common/files.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

constexpr const char* PAGE = "http://127.0.0.1:8787";
// A foreign origin: a GET still answers it, but without CORS headers, while preflights and POSTs
// to the handoff routes get 403.
constexpr const char* OTHER = "http://evil.example";

// A service over a temporary workspace, and requests built as the server layer builds them.
class HandlerTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test gets its own workspace and service,
  // and a folder made by one test can't satisfy or break a check in another.
  void SetUp() override {
    BridgeConfig config;
    config.workspace_dir = path_text(sandbox / "ws");
    service = std::make_unique<BridgeService>(config);
  }

  // A request whose body is `body`; body_reads counts the calls that read it.
  HttpRequest request(const std::string& method, const std::string& target, const char* origin,
                      const std::string& body = "") {
    // Content-Length is added only for a body that is not empty. A test that passes no body can
    // therefore append a length of its own without sending the header twice.
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.peer = "127.0.0.1:50000";
    if (origin != nullptr) r.headers.emplace_back("Origin", origin);
    if (!body.empty()) r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    // The body is captured by value, so the request stays usable after this call returns, but
    // `this` ties it to the fixture. The reader keeps no position: a second call would return the
    // same leading bytes again.
    r.read_body = [this, body](std::size_t count) {
      ++body_reads;
      return body.substr(0, count);
    };
    return r;
  }

  // Compares names exactly, case included, and returns the first match. An absent header gives
  // nullopt, which the tests can tell from a header with an empty value.
  static std::optional<std::string> header(const HttpAnswer& answer, const std::string& name) {
    for (const auto& [key, value] : answer.headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  // Must stay declared before config_home, which is built from its path. Destruction runs in
  // reverse, so the service goes first and the folders it uses go last.
  test::Sandbox sandbox;
  test::ScopedConfigHome config_home{sandbox / "xdg"};
  std::unique_ptr<BridgeService> service;
  // Adds up over the whole test, so the loops set it back to 0 before each request whose reads
  // they check.
  int body_reads = 0;
};

// Runs each row through a new handler over the same service. No row sends a Host header, so the
// outcome depends on method, path and origin alone.
TEST_F(HandlerTest, RoutesByMethodPathAndOrigin) {
  struct Case {
    const char* method;
    const char* target;
    const char* origin;  // null: no Origin header
    int status;          // 0: no answer (the server layer answers 501)
    const char* error;   // the "error" of the body, or null
    bool cors;           // Access-Control-Allow-Origin names the origin
  } cases[] = {
      {"GET", "/health", nullptr, 200, nullptr, false},
      {"GET", "/health", PAGE, 200, nullptr, true},
      {"GET", "/health", "http://localhost:8787", 200, nullptr, true},
      {"GET", "/health", OTHER, 200, nullptr, false},
      {"GET", "/health", "null", 200, nullptr, false},
      {"GET", "/v1/config", PAGE, 200, nullptr, true},
      {"GET", "/v1/config", nullptr, 200, nullptr, false},
      {"GET", "/v1/handoffs", PAGE, 404, "not_found", true},
      {"GET", "/index.html", nullptr, 404, "not_found", false},
      {"GET", "/?x=1", PAGE, 404, "not_found", true},
      {"POST", "/", PAGE, 404, "not_found", true},
      {"HEAD", "/", nullptr, 0, nullptr, false},
      {"GET", "/HEALTH", nullptr, 404, "not_found", false},
      {"OPTIONS", "/v1/handoffs", PAGE, 204, nullptr, true},
      {"OPTIONS", "/anything", "http://localhost:8787", 204, nullptr, true},
      {"OPTIONS", "/v1/handoffs", OTHER, 403, "origin_forbidden", false},
      {"OPTIONS", "/v1/handoffs", nullptr, 403, "origin_forbidden", false},
      {"POST", "/v1/handoffs", OTHER, 403, "origin_forbidden", false},
      {"POST", "/v1/handoffs/check", "null", 403, "origin_forbidden", false},
      {"POST", "/health", PAGE, 404, "not_found", true},
      {"POST", "/v1/handoff", OTHER, 404, "not_found", false},
      {"PUT", "/v1/handoffs", PAGE, 0, nullptr, false},
      {"DELETE", "/health", nullptr, 0, nullptr, false},
      {"HEAD", "/health", nullptr, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " +
                 (c.origin ? c.origin : "no origin"));
    // Every row offers a body, GET and OPTIONS included. The POST rows all end in 403 or 404, so
    // the read count must stay 0 for the whole table.
    HttpRequest r = request(c.method, c.target, c.origin, R"({"handoffId": "h"})");
    body_reads = 0;
    std::optional<HttpAnswer> answer = BridgeHandler(*service).handle(r);
    EXPECT_EQ(body_reads, 0) << "the body is read only by a route that takes it";
    // An unsupported method gives no answer even on a path that exists, such as PUT on
    // /v1/handoffs, and even when the origin is a granted one.
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.cors) {
      EXPECT_EQ(header(*answer, "Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(header(*answer, "Vary"), "Origin");
    } else {
      // Covers requests without an origin as well as foreign ones. GET /health from OTHER is
      // answered with 200, and it is the absence of this header that makes a browser keep the body
      // from the page.
      EXPECT_EQ(header(*answer, "Access-Control-Allow-Origin"), std::nullopt);
    }
    // A granted preflight has no body, so the loop moves on here; Json::parse would throw on the
    // empty text.
    if (c.status == 204) {
      EXPECT_EQ(header(*answer, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(answer->body, "");
      continue;
    }
    EXPECT_EQ(header(*answer, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(*answer, "Content-Length"), std::to_string(answer->body.size()));
    const Json body = Json::parse(answer->body);
    if (c.error != nullptr) {
      // Compares the whole body, so an error answer may hold the "error" key and nothing else.
      EXPECT_EQ(body, Json({{"error", c.error}}));
    } else {
      EXPECT_FALSE(body.contains("error")) << answer->body;
    }
  }
}

// The bodies are empty, an array, cut short, and not UTF-8: the byte C3 needs a continuation byte
// from 80 to BF after it, and 28 is not one.
TEST_F(HandlerTest, HandoffRoutesReadTheBodyAndRefuseWhatIsNotAJsonObject) {
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/v1/handoffs", ""},
      {"/v1/handoffs", "[1, 2]"},
      {"/v1/handoffs/check", "{\"a\": "},
      {"/v1/handoffs/check", std::string("{\"a\": \"\xC3\x28\"}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    // A POST without an Origin header is let through to the body check like one from PAGE. Both
    // get 400, and only the one from PAGE gets the CORS header.
    for (const char* origin : {PAGE, static_cast<const char*>(nullptr)}) {
      HttpRequest r = request("POST", c.target, origin, c.body);
      std::optional<HttpAnswer> answer = BridgeHandler(*service).handle(r);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 400);
      EXPECT_EQ(header(*answer, "Access-Control-Allow-Origin").has_value(), origin != nullptr);
      EXPECT_TRUE(Json::parse(answer->body).contains("error")) << answer->body;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox / "ws" / "handoffs" / "h"));
}

// The announced length decides before any body byte is read: only plain decimal digits count,
// and a length past the routes' limit, however many digits it has, is refused as a body.
TEST_F(HandlerTest, HandoffRoutesReadOnlyADecimalLengthWithinTheLimit) {
  // 1000001 is one past the limit, 18446744073709551615 is the largest unsigned 64-bit value, and
  // the 26-digit number fits no 64-bit type; all three must give the same refusal instead of
  // wrapping to a small length. The last row is just as long but ends in x, which shows that the
  // form is judged before the size.
  struct Case {
    const char* length;
    const char* error;
  } cases[] = {
      {"0", "Invalid request body"},
      {"1000001", "Invalid request body"},
      {"18446744073709551615", "Invalid request body"},
      {"99999999999999999999999999", "Invalid request body"},
      {"1x", "Content-Length is not a whole number: 1x"},
      {"+5", "Content-Length is not a whole number: +5"},
      {"-5", "Content-Length is not a whole number: -5"},
      {"5 ", "Content-Length is not a whole number: 5 "},
      {"99999999999999999999999999x",
       "Content-Length is not a whole number: 99999999999999999999999999x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Built without a body so that the length appended next is the only Content-Length of the
    // request.
    HttpRequest r = request("POST", "/v1/handoffs/check", PAGE);
    r.headers.emplace_back("Content-Length", c.length);
    body_reads = 0;
    std::optional<HttpAnswer> answer = BridgeHandler(*service).handle(r);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(Json::parse(answer->body), Json({{"error", c.error}}));
    EXPECT_EQ(body_reads, 0);
  }
}

// The Host rule comes before every route: a page served under another name that resolves to
// this machine gets 403 whatever it asks, with no CORS headers and nothing read or done.
TEST_F(HandlerTest, HostRuleComesBeforeEveryRoute) {
  // SetUp's config names no port, so 18787 is the default that the handler's own rule compares
  // with, and these rows change if that default does. Case, one trailing dot and blanks around the
  // value are tolerated; a missing port, a leading zero or a second dot is not.
  struct Case {
    const char* host;  // null: no Host header
    bool allowed;
  } cases[] = {
      {nullptr, true},
      {"127.0.0.1:18787", true},
      {"localhost:18787", true},
      {"LocalHost:18787", true},
      {"localhost.:18787", true},
      {"[::1]:18787", true},
      {" 127.0.0.1:18787 ", true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"[::1]", false},
      {"127.0.0.1:8787", false},
      {"127.0.0.1:18787x", false},
      {"127.0.0.1:018787", false},
      {"127.0.0.1:", false},
      {"localhost..:18787", false},
      {"evil.example:18787", false},
      {"rebind.test:18787", false},
      {"127.0.0.2:18787", false},
      {"0.0.0.0:18787", false},
      {"::1:18787", false},
      {"[::1]x:18787", false},
      {"localhost.evil.example:18787", false},
      {"", false},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "OPTIONS", "POST", "PUT"}) {
      SCOPED_TRACE(std::string(method) + " with Host " + (c.host ? c.host : "(none)"));
      // The conversion to std::string makes this compare characters; two `const char*` would be
      // compared by address. POST goes to the route that could create something, the other methods
      // to /health.
      HttpRequest r = request(method, method == std::string("POST") ? "/v1/handoffs" : "/health",
                              PAGE, R"({"handoffId": "h"})");
      if (c.host != nullptr) r.headers.emplace_back("Host", c.host);
      body_reads = 0;
      std::optional<HttpAnswer> answer = BridgeHandler(*service).handle(r);
      if (c.allowed) {
        // An allowed PUT has no answer at all and an allowed POST may fail on its body, so passing
        // the Host rule shows only as "not 403".
        if (answer) {
          EXPECT_NE(answer->status, 403);
        }
        continue;
      }
      EXPECT_EQ(body_reads, 0);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, R"({"error": "host_forbidden"})");
      // Compares the full list in order, so a CORS or Vary header slipping into the refusal fails
      // here, although the request came from PAGE.
      EXPECT_EQ(answer->headers,
                (HeaderList{{"Content-Type", "application/json; charset=utf-8"},
                            {"Content-Length", std::to_string(answer->body.size())}}));
    }
  }
  // Covers the allowed hosts too: their POST passes the Host rule but carries only a handoffId,
  // which must not be enough to make a folder.
  EXPECT_FALSE(std::filesystem::exists(sandbox / "ws" / "handoffs" / "h"));
}

TEST(HostRule, PortAndListeningAddressDecide) {
  struct Case {
    const char* listen_host;
    std::uint16_t port;
    const char* host;
    bool allowed;
  } cases[] = {
      // The port may be left out only where it is the default one.
      {"127.0.0.1", 80, "localhost", true},
      {"127.0.0.1", 80, "127.0.0.1:80", true},
      {"127.0.0.1", 80, "[::1]", true},
      {"127.0.0.1", 80, "evil.example", false},
      {"127.0.0.1", 8080, "localhost", false},
      // Every loopback listening address turns the rule on.
      {"localhost", 9000, "evil.example:9000", false},
      {"::1", 9000, "evil.example:9000", false},
      {"127.0.0.5", 9000, "evil.example:9000", false},
      {"::1", 9000, "[::1]:9000", true},
      // A service listening elsewhere is exposed on purpose: every host is allowed.
      {"0.0.0.0", 9000, "evil.example:9000", true},
      {"192.168.1.20", 9000, "192.168.1.20:9000", true},
      {"::", 9000, "anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen_host) + ":" + std::to_string(c.port) + " asked for " +
                 c.host);
    HostRule rule(c.listen_host, c.port);
    EXPECT_EQ(rule.allows(std::string(c.host)), c.allowed);
    // A request without a Host header passes under every listening address, the loopback ones
    // included.
    EXPECT_TRUE(rule.allows(std::nullopt));
  }
}

TEST(RefusalLog, OneLineAMinuteForEachHost) {
  RefusalLog log;
  // The log takes the time as an argument, so the test steps through a minute without waiting.
  const RefusalLog::Clock::time_point start{};
  using std::chrono::seconds;
  // The host is logged at 0, silent at 1 and 59, and logged again at 60. The silent calls don't
  // push the interval on, but the line at 60 starts a new one, so 61 is silent.
  EXPECT_TRUE(log.should_log("evil.example:1", start));
  EXPECT_FALSE(log.should_log("evil.example:1", start + seconds(1)));
  EXPECT_FALSE(log.should_log("evil.example:1", start + seconds(59)));
  EXPECT_TRUE(log.should_log("other.example:1", start + seconds(59)));
  EXPECT_TRUE(log.should_log("evil.example:1", start + seconds(60)));
  EXPECT_FALSE(log.should_log("evil.example:1", start + seconds(61)));

  // Many hosts at once: the remembered ones are bounded, so new hosts go unlogged until the
  // interval has passed for the old ones.
  RefusalLog flooded;
  // Fills the log to its bound with distinct hosts, all at the same moment, so that no entry is
  // old enough to give way one second later.
  for (std::size_t i = 0; i < RefusalLog::CAPACITY; ++i) {
    EXPECT_TRUE(flooded.should_log("h" + std::to_string(i), start));
  }
  EXPECT_FALSE(flooded.should_log("one-more", start + seconds(1)));
  // The unlogged call at 1 s must leave no trace: had it been remembered, only 59 seconds would
  // have passed here and this would be false.
  EXPECT_TRUE(flooded.should_log("one-more", start + seconds(60)));
}

}  // namespace
}  // namespace tsly
