// The loopback rule both programs share: which hosts are this machine's loopback interface
// (the service's Host guard, a request past the system's proxy) and which texts are addresses
// at all (where the settings program reaches the service and probes its port).

#include "common/loopback.hpp"

#include <gtest/gtest.h>

namespace tsly {
namespace {

TEST(HostKind, LoopbackEveryAddressAndNames) {
  struct Case {
    const char* host;
    bool loopback;
    bool every_address;
    const char* address;  // null: the system's own reading (brackets are an address on Windows)
  } cases[] = {
      // Loopback, as config.json's listen_host or a URL's host writes it.
      {"localhost", true, false, ""},
      {"LocalHost", true, false, ""},
      {"127.0.0.1", true, false, "127.0.0.1"},
      {"127.1.2.3", true, false, "127.1.2.3"},
      {"::1", true, false, "::1"},
      {"[::1]", true, false, nullptr},
      // Every address of the machine.
      {"0.0.0.0", false, true, "0.0.0.0"},
      {"::", false, true, "::"},
      {"0:0::0", false, true, "::"},
      // Elsewhere.
      {"128.0.0.1", false, false, "128.0.0.1"},
      {"192.168.1.20", false, false, "192.168.1.20"},
      {"FD00::5", false, false, "fd00::5"},
      {"[::2]", false, false, nullptr},
      {"h.example", false, false, ""},
      {"localhost.example", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const HostKind kind = host_kind(c.host);
    EXPECT_EQ(kind.loopback, c.loopback);
    EXPECT_EQ(kind.every_address, c.every_address);
    if (c.address != nullptr) {
      EXPECT_EQ(kind.address, c.address);
    }
  }
}

}  // namespace
}  // namespace tsly
