#pragma once
// HostRule: which Host header values the loopback API answers. A page whose own host name
// resolves to this machine (DNS rebinding) is same-origin with the service and sends no Origin
// on a GET; its Host header still names its own site, and that is what this rule refuses.
// RefusalLog: at most one log line a minute for each refused host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tsly {

class HostRule {
 public:
  // The rule of a service listening on `listen_host`:`port`. It is on when `listen_host` is a
  // loopback address or name (127.x, localhost, ::1; host_kind in common/loopback.hpp); a
  // service listening on any other address is exposed on purpose and allows every Host.
  HostRule(const std::string& listen_host, std::uint16_t port);

  bool active() const { return active_; }

  // True when the rule is off, when the request had no Host header (`host` empty optional),
  // or when `host` is "127.0.0.1", "localhost", "localhost." or "[::1]", in any letter case,
  // followed by ":" and the listening port; without a port only when that port is 80.
  // Blanks around the value are ignored. Any thread.
  bool allows(const std::optional<std::string>& host) const;

 private:
  bool active_;
  std::string port_;
};

// Remembers when each refused host was last logged, so a page that retries cannot fill the log.
// Thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto INTERVAL = std::chrono::minutes(1);
  // Hosts remembered at most; while that many were logged within the interval, a new host is
  // not logged.
  static constexpr std::size_t CAPACITY = 256;

  // True when a line about `host` should be written at `now`: none was within the interval.
  bool should_log(const std::string& host, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> last_logged_;
};

}  // namespace tsly
