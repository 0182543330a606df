// The HTTP layer in this process over real sockets: deadlines for stalled clients, and the
// connection threads ending before the server goes away.

#include "agent/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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
  RunningServer() : server_("127.0.0.1", 0, echo, DEADLINE) {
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

  // Everything received until the server closes; nothing when it has not closed by `limit`.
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
      if (n <= 0) return received;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

TEST(HttpServerDeadline, StalledClientsAreClosedUnansweredAndTheirThreadsEnd) {
  RunningServer running;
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

}  // namespace
}  // namespace tsly
