#pragma once
// The service's status page as the settings program opens it: its address for a config.json,
// and the opening behind the settings window's button and the program-menu shortcut
// ("--status-page"), which read the installed config.json at each call.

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

// Whether something accepts connections where the status page of `config` is. One attempt;
// never throws.
bool status_page_answers(const Json& config);

// The error box's text when the service does not answer at the page's address `url`.
std::string status_page_not_running_text(const std::string& url);

// Opens the installed service's status page (the address of the installed config.json) in the
// default browser. Gives nothing when the browser was asked to open it, else the text of an
// error box: the service does not answer there (it is not running), or the browser could not
// be asked (what failed, then the system's detail). Blocks for at most a connection attempt
// and the start of the browser's opener; any thread.
std::optional<std::string> open_status_page();

}  // namespace tsly::installer
