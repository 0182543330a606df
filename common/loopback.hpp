#pragma once
// The loopback rule of both programs: what a host text (config.json's listen_host, a URL's
// host) names on this machine. The service decides by it whether it guards its Host header and
// whether a request goes past the system's proxy; the settings program, where it reaches the
// service and where it looks for a program holding the service's port. Only the text decides:
// nothing is resolved. Any thread.

#include <string>
#include <string_view>

namespace tsly {

struct HostKind {
  // The text names this machine's loopback interface: "localhost", an IPv4 address 127.x, or
  // IPv6 ::1 with or without its brackets; letter case ignored.
  bool loopback = false;
  // The text is the address that stands for every address of the machine (0.0.0.0 or ::).
  bool every_address = false;
  // The IP address the text is, in its normal form ("::1" for "0::1"); empty for a name. An
  // IPv6 address in brackets (a URL's form) is one on Windows only, as the system reads it.
  std::string address;

  bool ipv6() const { return address.find(':') != std::string::npos; }
};

HostKind host_kind(std::string_view host);

}  // namespace tsly
