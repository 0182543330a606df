#include "installer/status_page.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <system_error>

#include "common/config_fields.hpp"
#include "common/shell.hpp"
#include "installer/config_merge.hpp"
#include "installer/failure.hpp"

namespace tsly::installer {

namespace asio = boost::asio;

namespace {

// The host part of the page's address for a service listening on `listen_host`.
std::string page_host(const std::string& listen_host) {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(listen_host, ec);
  if (ec) return "127.0.0.1";  // a name, as a rule localhost
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback() || v6.is_unspecified()) return "[::1]";
    return "[" + v6.to_string() + "]";
  }
  if (address.is_loopback() || address.is_unspecified()) return "127.0.0.1";
  return address.to_string();
}

std::int64_t page_port(const Json& config) {
  const std::int64_t port = listen_place(config).port;
  return port > 65535 ? config_default::listen_port : port;
}

}  // namespace

std::string status_page_url(const Json& config) {
  return "http://" + page_host(listen_place(config).host) + ":" +
         std::to_string(page_port(config)) + "/";
}

bool status_page_answers(const Json& config) {
  std::string host = page_host(listen_place(config).host);
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return false;
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  probe.connect({address, static_cast<std::uint16_t>(page_port(config))}, ec);
  return !ec;
}

std::string status_page_not_running_text(const std::string& url) {
  return "桥接程序没有运行，无法打开桥接状态页（" + url +
         "）。\n\n请在桥接设置中点击“保存并重启”启动桥接程序。";
}

std::optional<std::string> open_status_page() {
  const Json config = load_existing_config();
  const std::string url = status_page_url(config);
  if (!status_page_answers(config)) {
    return status_page_not_running_text(url);
  }
  try {
    run_step("无法打开桥接状态页：" + url, [&] { open_in_browser(url); });
  } catch (const std::exception& failure) {
    return failure_text(failure, false);
  }
  return std::nullopt;
}

}  // namespace tsly::installer
