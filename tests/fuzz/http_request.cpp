// Raw request bytes through the HTTP layer and the routes: each input is sent as one request on
// a real loopback connection to the HTTP server of this process, which serves the service's
// routes over a scratch workspace. The answer must be a well-formed HTTP answer, and nothing
// may appear beside the workspace. Downloads go to a proxy address that refuses them, so no
// input reaches the network.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agent/handler.hpp"
#include "agent/http_server.hpp"
#include "agent/service.hpp"
#include "common/files.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tsly;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The server of this process; started at the first input and never stopped.
std::uint16_t server_port() {
  static const std::uint16_t port = [] {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      setenv(name, "http://127.0.0.1:9", 1);
    }
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    // The Host rule of a service on port 80: the corpus's "Host: 127.0.0.1" reaches the routes
    // whatever port this server has, every other host meets the refusal.
    static const BridgeHandler handler(fuzz::scratch_service(), HostRule("127.0.0.1", 80));
    auto* server = new HttpServer("127.0.0.1", 0, [](HttpRequest& request) {
      // A route may end an exchange without an answer only for a failure of the outside
      // world (network, files), all std::runtime_error; anything else is a fault of the route.
      try {
        return handler.handle(request);
      } catch (const std::runtime_error&) {
        throw;
      } catch (const std::exception& e) {
        fuzz::require(false, std::string("a route failed: ") + e.what());
        throw;
      }
    });
    std::thread([server] { server->serve_until_interrupted(); }).detach();
    return server->port();
  }();
  return port;
}

// Sends `bytes`, ends the sending side and reads the answer until the server closes. Nothing
// when the connection was reset: a server that stops reading early may lose its answer then.
std::optional<std::string> exchange(std::string_view bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // libFuzzer's timer signal may interrupt the connect; that is no fault of the server.
  do {
    socket.close(ec);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_port()}, ec);
  } while (ec == asio::error::interrupted);
  if (ec) throw boost::system::system_error(ec, "connect");
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return std::nullopt;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  if (ec != asio::error::eof) return std::nullopt;
  return answer;
}

void check_answer(const std::string& answer, bool head_request) {
  if (answer.empty()) return;  // no whole head, or a failure that ends the exchange
  fuzz::require(answer.size() > 13 && answer.compare(0, 9, "HTTP/1.0 ") == 0 &&
                    std::isdigit(static_cast<unsigned char>(answer[9])) &&
                    std::isdigit(static_cast<unsigned char>(answer[10])) &&
                    std::isdigit(static_cast<unsigned char>(answer[11])) && answer[12] == ' ',
                "malformed status line: " + answer.substr(0, 80));
  const std::size_t head_end = answer.find("\r\n\r\n");
  fuzz::require(head_end != std::string::npos, "answer without a complete head");
  const std::string head = answer.substr(0, head_end + 2);
  const std::string body = answer.substr(head_end + 4);
  fuzz::require(head.find('\0') == std::string::npos, "NUL in the answer head");
  for (std::size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) {
    fuzz::require(at > 0 && head[at - 1] == '\r', "bare line feed in the answer head");
  }
  const std::size_t length = head.find("\r\nContent-Length: ");
  if (length != std::string::npos && !head_request) {
    const std::size_t value = length + 18;
    const std::string text = head.substr(value, head.find("\r\n", value) - value);
    fuzz::require(text == std::to_string(body.size()),
                  "Content-Length " + text + " for a body of " + std::to_string(body.size()));
  }
}

// Empties the workspace's folders so every input meets the same workspace, and checks that
// nothing was made beside it.
void reset_workspace() {
  BridgeService& service = fuzz::scratch_service();
  std::error_code ec;
  for (const fs::path& folder : {service.layout().handoffs_dir(), service.layout().exports_dir()}) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      fs::remove_all(it->path(), ec);
    }
  }
  for (const fs::path& folder : {fuzz::scratch_dir(), fuzz::scratch_dir() / "outer"}) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = path_text(it->path().filename());
      fuzz::require(name == "outer" || name == "xdg" || name == "workspace",
                    "a request made " + path_text(it->path()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::input_text(data, size);
  if (auto answer = exchange(bytes)) check_answer(*answer, bytes.substr(0, 5) == "HEAD ");
  reset_workspace();
  return 0;
}
