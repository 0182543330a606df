/*
 * Sends one pause or resume order to the running service and turns its answer into an exit status.
 * pause_request and resume_request build the route and body; run_control_command finds the token
 * and the address, hands them to send_control_request and reports the outcome. The exchange uses
 * asynchronous operations on a private io_context that is run to its end within the call, so
 * callers see a plain blocking function that either returns an answer or throws.
 */
#include "installer/control.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <system_error>

#include "common/files.hpp"
#include "common/json_form.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/status_page.hpp"

namespace tsly::installer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

ControlRequest pause_request(std::optional<std::int64_t> minutes) {
  // The nested braces make a JSON object, so 30 minutes gives {"minutes":30}. The range of the
  // number is not checked here.
  const Json body = minutes ? Json{{"minutes", *minutes}} : Json{{"until", "tomorrow"}};
  return {"/v1/pause", body.dump()};
}

ControlRequest resume_request() {
  return {"/v1/resume", "{}"};
}

namespace {

// The "error" text of a JSON object body; empty for any other body.
std::string error_of(const std::string& body) {
  // With exceptions switched off, a body that is not JSON yields a discarded value, which is no
  // object and so ends in the empty text.
  const Json value = Json::parse(body, nullptr, false);
  if (!value.is_object()) return "";
  const auto it = value.find("error");
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

// The failure as the header promises it: the portable codes for a refused connection and the
// deadline (Windows' socket codes have no portable condition), the system's code otherwise.
std::system_error failure_of(const beast::error_code& code, const std::string& what) {
  if (code == beast::error::timeout) {
    return std::system_error(std::make_error_code(std::errc::timed_out), what);
  }
  // run_control_command compares with std::errc::connection_refused to tell a stopped service from
  // other failures, and depends on this translation.
  if (code == asio::error::connection_refused) {
    return std::system_error(std::make_error_code(std::errc::connection_refused), what);
  }
  return std::system_error(std::error_code(code.value(), std::system_category()),
                           what + ": " + code.message());
}

// `text` on one line: every control character a blank.
std::string one_line(std::string text) {
  for (char& c : text) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative, count as below 0x20 and be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

}  // namespace

ControlAnswer send_control_request(const std::string& address, std::uint16_t port,
                                   const ControlRequest& request, const std::string& token,
                                   std::chrono::milliseconds time_out) {
  boost::system::error_code bad_address;
  // Parses a literal only; a host name such as "localhost" is refused, not looked up.
  const asio::ip::address ip = asio::ip::make_address(address, bad_address);
  if (bad_address) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not an IP address: " + address);
  }
  const PagePlace place{address, port};
  http::request<http::string_body> message{http::verb::post, request.target, 11};
  message.set(http::field::host, place.host_and_port());
  message.set(http::field::content_type, "application/json");
  message.set("X-Bridge-Control", token);
  message.body() = request.body;
  // Must follow the body, since it sets Content-Length from it.
  message.prepare_payload();

  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  beast::error_code failure;
  const char* step = "cannot connect";
  // One deadline for connecting, sending and reading together.
  stream.expires_after(time_out);
  // Each step starts in the handler of the one before. A failed step records its error and starts
  // nothing further, so the io_context runs out of work and run() returns. The handlers hold
  // references to the locals above, which is sound because run() finishes before they go out of
  // scope.
  stream.async_connect({ip, port}, [&](beast::error_code code) {
    if (code) {
      failure = code;
      return;
    }
    step = "cannot send the request";
    http::async_write(stream, message, [&](beast::error_code code, std::size_t) {
      if (code) {
        failure = code;
        return;
      }
      step = "no answer";
      http::async_read(stream, buffer, answer,
                       [&](beast::error_code code, std::size_t) { failure = code; });
    });
  });
  io.run();
  // step still names the stage that was under way when the error came, so a timeout while reading
  // is reported as "no answer".
  if (failure) throw failure_of(failure, std::string(step) + " at " + place.host_and_port());
  return {static_cast<int>(answer.result_int()), std::string(answer.reason()),
          error_of(answer.body())};
}

int run_control_command(const ControlRequest& request, std::ostream& err) {
  const std::string name(APP_NAME);
  const std::string what = request.target == "/v1/resume" ? "resume" : "pause";
  const std::optional<std::string> token = read_control_token();
  if (!token) {
    err << name << ": the bridge is not running (no control token in "
        << path_text(control_token_file()) << ")" << std::endl;
    return 1;
  }
  // A missing or unreadable config file does not stop the command: it arrives here as an empty
  // object.
  const PagePlace place = status_page_place(load_existing_config());
  ControlAnswer answer;
  try {
    answer = send_control_request(place.address, place.port, request, *token);
  } catch (const std::system_error& failure) {
    if (failure.code() == std::errc::connection_refused) {
      err << name << ": the bridge is not running at http://" << place.host_and_port() << "/"
          << std::endl;
    } else {
      err << name << ": " << what << " failed: " << failure.what() << std::endl;
    }
    return 1;
  }
  // Only 204 counts as success; even a 200 is reported as refused and gives exit status 1.
  if (answer.status == 204) return 0;
  err << name << ": " << what << " refused: " << answer.status;
  // The reason phrase and the error text are both optional, so the line may end after the number,
  // as in "pause refused: 403", or go on with either part. Control characters in the error text
  // are blanked to keep the report on one line.
  if (!answer.reason.empty()) err << " " << answer.reason;
  if (!answer.error.empty()) err << ": " << one_line(answer.error);
  err << std::endl;
  return 1;
}

}  // namespace tsly::installer
