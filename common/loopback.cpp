/*
 * Classifies a host by its text: loopback is decided by comparing lower-case strings, the other
 * fields by Asio's address parser.
 */
#include "common/loopback.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"

namespace tsly {

HostKind host_kind(std::string_view host) {
  HostKind kind;
  const std::string lower = ascii_lower(host);
  kind.loopback = lower == "localhost" || lower == "::1" || lower == "[::1]" ||
                  lower.compare(0, 4, "127.") == 0;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), ec);
  // A name fails to parse and keeps the defaults.
  if (!ec) {
    kind.every_address = address.is_unspecified();
    kind.address = address.to_string();
  }
  return kind;
}

}  // namespace tsly
