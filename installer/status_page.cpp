/*
 * Works out from a config.json where the service's status page is reached, tests that place with a
 * connection and opens it in the browser. The shown address and the connection test both come from
 * status_page_place, so they cannot disagree. The control token is read only when the browser is
 * about to be asked.
 */
#include "installer/status_page.hpp"

#include "common/config_fields.hpp"
#include "common/files.hpp"
#include "common/loopback.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/failure.hpp"
#include "installer/install.hpp"

namespace tsly::installer {

namespace {

// The address the page is reached at for a service listening on `listen_host`: the loopback
// address of its family when it listens there or on every address, IPv4 loopback for a name
// (as a rule localhost), else the listening address itself.
std::string page_address(const std::string& listen_host) {
  const HostKind listening = host_kind(listen_host);
  // An empty address means that the host is a name rather than an address literal.
  if (listening.address.empty()) return "127.0.0.1";
  if (listening.loopback || listening.every_address) {
    return listening.ipv6() ? "::1" : "127.0.0.1";
  }
  return listening.address;
}

std::uint16_t page_port(const Json& config) {
  // Checked before the cast, which would wrap a larger number to an unrelated port: 70000 would
  // become 4464.
  const std::int64_t port = listen_place(config).port;
  return static_cast<std::uint16_t>(port > 65535 ? config_default::listen_port : port);
}

}  // namespace

std::string PagePlace::host_and_port() const {
  // Only IPv6 literals contain a colon; the brackets keep theirs apart from the port's, as in
  // "[::1]:80".
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

PagePlace status_page_place(const Json& config) {
  return {page_address(listen_place(config).host), page_port(config)};
}

std::string status_page_url(const Json& config) {
  return "http://" + status_page_place(config).host_and_port() + "/";
}

bool status_page_answers(const Json& config) {
  const PagePlace place = status_page_place(config);
  return accepts_connection(place.address, place.port);
}

namespace {

bool is_url_safe_token(const std::string& token) {
  if (token.empty()) return false;
  for (char c : token) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!safe) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path control_token_file() {
  return installed_config().parent_path() / "control-token";
}

std::optional<std::string> read_control_token() {
  std::string text;
  try {
    text = read_file(control_token_file());
  } catch (const std::exception&) {
    return std::nullopt;  // missing or unreadable: the service is not running
  }
  // Without a line end find gives npos, and substr then takes the whole text.
  std::string token = trim_white_space(text.substr(0, text.find('\n')));
  if (!is_url_safe_token(token)) return std::nullopt;
  return token;
}

// Checks the token again because callers can pass any string. Browsers do not send the fragment
// with the request, so the token stays out of it.
std::string with_control_token(const std::string& url, const std::optional<std::string>& token) {
  if (!token || !is_url_safe_token(*token)) return url;
  return url + "#control=" + *token;
}

std::string status_page_not_running_text(const std::string& url) {
  return "桥接程序没有运行，无法打开桥接状态页（" + url +
         "）。\n\n请在桥接设置中点击“保存并重启”启动桥接程序。";
}

// Tests the connection first, so that no browser opens on a dead address. Both error texts are
// given the url without the token.
std::optional<std::string> open_status_page() {
  const Json config = load_existing_config();
  const std::string url = status_page_url(config);
  if (!status_page_answers(config)) {
    return status_page_not_running_text(url);
  }
  try {
    run_step("无法打开桥接状态页：" + url,
             [&] { open_in_browser(with_control_token(url, read_control_token())); });
  } catch (const std::exception& failure) {
    return failure_text(failure, false);
  }
  return std::nullopt;
}

}  // namespace tsly::installer
