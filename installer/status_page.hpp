#pragma once
// The service's status page as the settings program opens it: its address for a config.json,
// the service's control token that the page gets in its address fragment, and the opening
// behind the settings window's button and the program-menu shortcut ("--status-page"), which
// read the installed config.json and the token at each call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_form.hpp"

namespace tsly::installer {

// The address of the status page of the service that `config` (a config.json object) starts:
// "http://<host>:<port>/" with the port of listen_place and, as the host, the listening address
// when the service listens on one other address only ("[...]" for IPv6), "[::1]" for IPv6
// loopback or wildcard, else 127.0.0.1 (IPv4 loopback or wildcard, a host name, unset). A port
// above 65535 gives the default port.
std::string status_page_url(const Json& config);

// Where the status page of `config` is reached, as status_page_url works it out: the address
// literal without brackets and the port.
struct PagePlace {
  std::string address;
  std::uint16_t port = 0;
  // "address:port", the address in brackets when it is IPv6: the form of a Host header.
  std::string host_and_port() const;
};
PagePlace status_page_place(const Json& config);

// The file the running service keeps its control token in: "control-token" beside the
// installed config.json.
std::filesystem::path control_token_file();

// The token in control_token_file(): its first line without white space around it. Nothing
// when the file is missing or unreadable, or the token is empty or holds anything but ASCII
// letters, digits, '-' and '_' (it goes into an address and a header as it is). Never throws.
std::optional<std::string> read_control_token();

// `url` with "#control=" and `token` after it when a token is given and holds only ASCII
// letters, digits, '-' and '_'; otherwise `url` as it is.
std::string with_control_token(const std::string& url, const std::optional<std::string>& token);

// Whether something accepts connections where the status page of `config` is. One attempt;
// never throws.
bool status_page_answers(const Json& config);

// The error box's text when the service does not answer at the page's address `url`.
std::string status_page_not_running_text(const std::string& url);

// Opens the installed service's status page (the address of the installed config.json, with
// the control token when it can be read: with_control_token) in the default browser. Gives nothing
// when the browser was asked to open it, else the text of an error box: the service does not answer
// there (it is not running), or the browser could not be asked (what failed, then the system's
// detail). Blocks for at most a connection attempt and the start of the browser's opener; any
// thread.
std::optional<std::string> open_status_page();

}  // namespace tsly::installer
