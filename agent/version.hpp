#pragma once
// Program constants of the service.

namespace tsly {

inline constexpr const char* BRIDGE_NAME = "TSLY Jianying Bridge";
inline constexpr const char* BRIDGE_VERSION = "0.1.0";
inline constexpr const char* SERVER_TOKEN = "TSLY-Jianying-Bridge/0.1.0";

}  // namespace tsly
