/*
 * Decides whether a request's Host header names this machine, and how often a line about a refused
 * host may be logged. HostRule is fixed at construction and only read afterwards, while RefusalLog
 * changes its map of times under a mutex.
 */
#include "agent/host_rule.hpp"

#include <string_view>

#include "common/loopback.hpp"
#include "common/text.hpp"

namespace tsly {

namespace {

constexpr std::string_view OWN_NAMES[] = {"127.0.0.1", "localhost", "localhost.", "[::1]"};

}  // namespace

HostRule::HostRule(const std::string& listen_host, std::uint16_t port)
    : active_(host_kind(listen_host).loopback), port_(std::to_string(port)) {}

bool HostRule::allows(const std::optional<std::string>& host) const {
  if (!active_ || !host) return true;
  const std::string value = trim_ascii(*host, " \t");
  // The port follows the last ":" after the name; an IPv6 name ends with "]".
  const std::size_t bracket = value.rfind(']');
  const std::size_t colon = value.rfind(':');
  std::string_view name = value;
  std::string_view port = "80";
  // In "[::1]:8080" the last colon follows the bracket and splits off "8080"; in a bare "[::1]" it
  // lies inside, so the whole value stays the name and the port stays "80".
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    name = std::string_view(value).substr(0, colon);
    port = std::string_view(value).substr(colon + 1);
  }
  if (port != port_) return false;
  for (std::string_view own : OWN_NAMES) {
    if (equal_ignoring_ascii_case(name, own)) return true;
  }
  return false;
}

bool RefusalLog::should_log(const std::string& host, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto known = last_logged_.find(host);
  if (known != last_logged_.end()) {
    // A suppressed call leaves the stored time alone, so a host that retries without pause still
    // gets a line once the interval has passed.
    if (now - known->second < INTERVAL) return false;
    known->second = now;
    return true;
  }
  if (last_logged_.size() >= CAPACITY) {
    // An entry this old no longer suppresses anything, so dropping it changes no later answer.
    std::erase_if(last_logged_,
                  [now](const auto& entry) { return now - entry.second >= INTERVAL; });
    if (last_logged_.size() >= CAPACITY) return false;
  }
  last_logged_.emplace(host, now);
  return true;
}

}  // namespace tsly
