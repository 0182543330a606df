// The HTTP layer (the server and its connections) in this process over real sockets: deadlines for
// stalled clients, refused heads answered in full, and the connection threads ending before the
// server goes away.

#include "agent/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tsly {
namespace {

using namespace std::chrono_literals;

// A short deadline stands in for the service's 30 seconds.
constexpr auto DEADLINE = 300ms;

// Answers 200 with the request body, read as Content-Length announces it.
std::optional<HttpAnswer> echo(HttpRequest& request) {
  HttpAnswer answer;
  answer.body = request.read_body(std::stoul(request.header("Content-Length").value_or("0")));
  answer.headers = {{"Content-Length", std::to_string(answer.body.size())}};
  return answer;
}

class RunningServer {
 public:
  explicit RunningServer(RequestHandler handler = echo,
                         std::chrono::milliseconds deadline = DEADLINE, QuickRequest quick = {})
      : server_("127.0.0.1", 0, std::move(handler), deadline, std::move(quick)) {
    thread_ = std::thread([this] { server_.serve_until_interrupted(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
    server_.wait_for_connections(5s);
  }
  HttpServer& server() { return server_; }
  std::uint16_t port() { return server_.port(); }

 private:
  HttpServer server_;
  std::thread thread_;
};

// A plain blocking client socket; reads give up after `limit` so a server that never closes
// fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { close(fd_); }

  // False when the server has closed the connection meanwhile.
  bool send_text(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // Tells the server that nothing more comes; answers can still be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // True when the server ended the connection with a reset rather than a close. A client on
  // some systems loses an answer it has not read yet to a reset.
  bool reset() const { return reset_; }

  // Everything received until the server closes (or resets); nothing when it has not closed by
  // `limit`.
  std::optional<std::string> receive_all(std::chrono::milliseconds limit) {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) reset_ = errno == ECONNRESET;
      if (n <= 0) return received;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool reset_ = false;
};

bool not_post(const HttpRequest& request) {
  return request.method != "POST";
}

TEST(HttpServerDeadline, StalledClientsAreClosedUnansweredAndTheirThreadsEnd) {
  // With quick requests answered on the accepting thread too, where connections are taken once
  // their first bytes are there.
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "quick requests answered at once" : "every request on its thread");
    RunningServer running(echo, DEADLINE, at_once ? QuickRequest(not_post) : QuickRequest());
    struct Case {
      const char* what;
      std::string sent;
    } cases[] = {
        {"nothing sent", ""},
        {"half a head", "GET / HTTP/1.0\r\nHost: x"},
        {"half a body", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Client client(running.port());
      if (!c.sent.empty()) {
        ASSERT_TRUE(client.send_text(c.sent));
      }
      EXPECT_EQ(client.receive_all(10s), "");
    }
    // The threads that served the stalled connections are free again.
    EXPECT_TRUE(running.server().wait_for_connections(5s));
  }
}

TEST(HttpServerDeadline, HeadDeadlineCoversTheWholeHeadButBodyWaitsEachHaveTheirOwn) {
  RunningServer running;
  const auto pause = DEADLINE / 3;
  {
    // A head trickled in byte by byte never completes within the deadline.
    Client client(running.port());
    std::string head = "GET / HTTP/1.0\r\nX-Slow: " + std::string(12, 'x') + "\r\n\r\n";
    std::atomic<bool> closed{false};
    std::thread reader([&] { closed = client.receive_all(10s) == ""; });
    for (char c : head) {
      if (closed || !client.send_text(std::string(1, c))) break;
      std::this_thread::sleep_for(pause);
    }
    reader.join();
    EXPECT_TRUE(closed);
  }
  {
    // A body that keeps moving, each piece well within the deadline, is read to its end.
    Client client(running.port());
    const std::string body = "0123456789";
    ASSERT_TRUE(client.send_text("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n"));
    for (char c : body) {
      std::this_thread::sleep_for(pause);
      ASSERT_TRUE(client.send_text(std::string(1, c)));
    }
    auto answer = client.receive_all(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(answer->substr(answer->size() - body.size()), body);
  }
}

// What no client of the accepting threads may hold up: more connections at once than there
// are threads that accept.
std::size_t more_than_accepting_threads() {
  return std::max(1u, std::thread::hardware_concurrency()) + 1;
}

// GET /small answers a short text; GET /big sixteen MiB; POST waits until `release` opens.
class AtOnceRoutes {
 public:
  std::optional<HttpAnswer> operator()(HttpRequest& request) {
    HttpAnswer answer;
    if (request.method == "POST") {
      std::unique_lock lock(mutex_);
      ++posts_waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      answer.body = "posted";
    } else if (request.target == "/big") {
      answer.body = std::string(16 << 20, 'b');
    } else {
      answer.body = "small";
    }
    answer.headers = {{"Content-Length", std::to_string(answer.body.size())}};
    return answer;
  }

  bool wait_for_posts(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return posts_waiting_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t posts_waiting_ = 0;
  bool released_ = false;
};

std::string body_of(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "<no head>" : answer.substr(end + 4);
}

TEST(HttpServerRefusal, HeadsOverTheLimitAreAnsweredInFull) {
  // Each client sends its whole request before it reads. The server refuses the head after
  // reading part of it; the bytes it has not read must not turn its close into a reset that
  // destroys the answer before the client reads it.
  std::string many_headers = "POST / HTTP/1.0\r\nContent-Length: 200000\r\n";
  for (int i = 0; i < 101; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n" + std::string(200000, 'b');
  struct Case {
    const char* what;
    std::string sent;
    const char* message;
  } cases[] = {
      {"a request line of 70,000 bytes", "GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n",
       "Request header too large"},
      {"a header of 100 KB",
       "GET / HTTP/1.0\r\nX-Big: " + std::string(100000, 'h') + "\r\n\r\n" +
           std::string(100000, 'b'),
       "Request header too large"},
      {"101 headers before a body", many_headers, "Too many headers"},
  };
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "quick requests answered at once" : "every request on its thread");
    RunningServer running(echo, DEADLINE, at_once ? QuickRequest(not_post) : QuickRequest());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Client client(running.port());
      ASSERT_TRUE(client.send_text(c.sent));
      client.finish_sending();
      auto answer = client.receive_all(10s);
      ASSERT_TRUE(answer);
      EXPECT_FALSE(client.reset());
      ASSERT_EQ(answer->substr(0, 13), "HTTP/1.0 431 ");
      // The layer's own form: an HTML page of the announced length, no CORS headers.
      const std::string body = body_of(*answer);
      EXPECT_NE(answer->find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
                std::string::npos);
      EXPECT_NE(answer->find("\r\nContent-Type: text/html;charset=utf-8\r\n"), std::string::npos);
      EXPECT_EQ(answer->find("Access-Control"), std::string::npos);
      EXPECT_NE(body.find(c.message), std::string::npos);
      EXPECT_TRUE(body.ends_with("</html>\n"));
    }
  }
}

TEST(HttpServerAtOnce, NoClientHoldsUpTheAcceptingThreads) {
  AtOnceRoutes routes;
  // A deadline far longer than any wait below: a quick request that waits behind a slow
  // client would make its test fail by time, not pass.
  RunningServer running([&routes](HttpRequest& request) { return routes(request); }, 60s, not_post);
  // Whatever fails below, no request stays held when the server goes.
  struct ReleaseAtEnd {
    AtOnceRoutes& routes;
    ~ReleaseAtEnd() { routes.release(); }
  } release_at_end{routes};
  const std::size_t count = more_than_accepting_threads();
  auto small_answered = [&] {
    Client client(running.port());
    EXPECT_TRUE(client.send_text("GET /small HTTP/1.0\r\n\r\n"));
    auto answer = client.receive_all(5s);
    return answer && body_of(*answer) == "small";
  };
  {
    SCOPED_TRACE("requests that do work run on threads of their own");
    std::vector<std::unique_ptr<Client>> posts;
    for (std::size_t i = 0; i < count; ++i) {
      posts.push_back(std::make_unique<Client>(running.port()));
      ASSERT_TRUE(posts.back()->send_text("POST /work HTTP/1.0\r\nContent-Length: 0\r\n\r\n"));
    }
    ASSERT_TRUE(routes.wait_for_posts(count));
    EXPECT_TRUE(small_answered());
    routes.release();
    for (auto& post : posts) {
      auto answer = post->receive_all(5s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(body_of(*answer), "posted");
    }
  }
  {
    SCOPED_TRACE("heads that come slowly are waited for on threads of their own");
    std::vector<std::unique_ptr<Client>> slow;
    for (std::size_t i = 0; i < count; ++i) {
      slow.push_back(std::make_unique<Client>(running.port()));
      ASSERT_TRUE(slow.back()->send_text("GET /small HTTP/1.0\r\nHost: x"));
    }
    EXPECT_TRUE(small_answered());
    for (auto& client : slow) {
      ASSERT_TRUE(client->send_text("\r\n\r\n"));
      auto answer = client->receive_all(5s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(body_of(*answer), "small");
    }
  }
  {
    SCOPED_TRACE("answers larger than a send buffer are written on threads of their own");
    std::vector<std::unique_ptr<Client>> readers;
    for (std::size_t i = 0; i < count; ++i) {
      readers.push_back(std::make_unique<Client>(running.port()));
      ASSERT_TRUE(readers.back()->send_text("GET /big HTTP/1.0\r\n\r\n"));
    }
    EXPECT_TRUE(small_answered());
    for (auto& reader : readers) {
      auto answer = reader->receive_all(10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(body_of(*answer), std::string(16 << 20, 'b'));
    }
  }
}

}  // namespace
}  // namespace tsly
