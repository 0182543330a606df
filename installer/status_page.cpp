#include "installer/status_page.hpp"

#include "common/config_fields.hpp"
#include "common/loopback.hpp"
#include "common/shell.hpp"
#include "installer/config_merge.hpp"
#include "installer/failure.hpp"
#include "installer/install.hpp"

namespace tsly::installer {

namespace {

// The address the page is reached at for a service listening on `listen_host`: the loopback
// address of its family when it listens there or on every address, IPv4 loopback for a name
// (as a rule localhost), else the listening address itself.
std::string page_address(const std::string& listen_host) {
  const HostKind listening = host_kind(listen_host);
  if (listening.address.empty()) return "127.0.0.1";
  if (listening.loopback || listening.every_address) {
    return listening.ipv6() ? "::1" : "127.0.0.1";
  }
  return listening.address;
}

std::uint16_t page_port(const Json& config) {
  const std::int64_t port = listen_place(config).port;
  return static_cast<std::uint16_t>(port > 65535 ? config_default::listen_port : port);
}

}  // namespace

std::string status_page_url(const Json& config) {
  const std::string address = page_address(listen_place(config).host);
  const bool ipv6 = address.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + address + "]" : address;
  return "http://" + host + ":" + std::to_string(page_port(config)) + "/";
}

bool status_page_answers(const Json& config) {
  return accepts_connection(page_address(listen_place(config).host), page_port(config));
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
