#include "installer/status_page.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <system_error>

#include "common/config_fields.hpp"
#include "common/shell.hpp"
#include "installer/config_merge.hpp"
#include "installer/failure.hpp"
#include "installer/install.hpp"

namespace tsly::installer {

namespace asio = boost::asio;

namespace {

// The address the page is reached at for a service listening on `listen_host`: the loopback
// address of its family when it listens there or on every address, IPv4 loopback for a name
// (as a rule localhost), else the listening address itself.
asio::ip::address page_address(const std::string& listen_host) {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(listen_host, ec);
  if (ec) return asio::ip::address_v4::loopback();
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback() || v6.is_unspecified()) return asio::ip::address_v6::loopback();
    return address;
  }
  if (address.is_loopback() || address.is_unspecified()) return asio::ip::address_v4::loopback();
  return address;
}

std::uint16_t page_port(const Json& config) {
  const std::int64_t port = listen_place(config).port;
  return static_cast<std::uint16_t>(port > 65535 ? config_default::listen_port : port);
}

}  // namespace

std::string status_page_url(const Json& config) {
  const asio::ip::address address = page_address(listen_place(config).host);
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(page_port(config)) + "/";
}

bool status_page_answers(const Json& config) {
  return accepts_connection(page_address(listen_place(config).host).to_string(), page_port(config));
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
