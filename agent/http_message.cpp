// The bytes of the loopback server's answers, and the Content-Length rule of both directions.

#include "agent/http_message.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "common/text.hpp"
#include "common/version.hpp"

namespace tsly {

namespace http = boost::beast::http;

namespace {

// Written after Date in every answer: no answer is kept by a cache (the status changes, the
// config names the user's folders), and no browser reads an answer as another type than it says.
constexpr std::string_view STANDARD_HEADERS =
    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";

// The current time in the HTTP date form. The text changes once a second; each thread keeps the
// last one it made.
const std::string& http_date() {
  // From the calendar types rather than the C library's gmtime_r, which Windows lacks.
  using namespace std::chrono;
  static const char* const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The cached second and its text belong together and are per thread, so no lock is needed. The
  // returned reference stays valid for the thread's life, but a later call on the same thread may
  // change the text behind it.
  thread_local sys_seconds made_for{};
  thread_local std::string text;
  const auto now = floor<seconds>(system_clock::now());
  // A fresh `made_for` equals the epoch, a real time, so the empty text is what marks a cache not
  // yet filled.
  if (now == made_for && !text.empty()) return text;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char buffer[64];
  // The weekday encoding starts at Sunday as 0, as DAY_NAMES does, while months count from 1,
  // hence the minus 1. One day and one hour after the epoch gives "Fri, 02 Jan 1970 01:00:00 GMT".
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                DAY_NAMES[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                MONTH_NAMES[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  // The text is stored before its second: if the assignment throws, `made_for` still names the old
  // second and the next call formats again.
  text = buffer;
  made_for = now;
  return text;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b"
// becomes "a&lt;b". Both quote characters are covered too.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must consume the whole text: "12, 12" stops at the comma and is refused, as are a
  // sign, a leading space and 18446744073709551616, one above the largest value. Leading zeros
  // pass, so "007" is 7.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Gives a copy of the value. A header present with an empty value yields an empty string, which
// differs from an absent one.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// `reason` goes to the status line only, and serialize_answer fills it in when empty; the page
// itself shows the standard phrase for `status`.
HttpAnswer http_error_answer(int status, const std::string& reason, const std::string& message) {
  HttpAnswer answer;
  answer.status = status;
  answer.reason = reason;
  std::string phrase(http::obsolete_reason(static_cast<http::status>(status)));
  answer.body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
      "<p>Error code: " +
      std::to_string(status) + "</p>\n<p>Message: " + html_escape(message) + ".</p>\n<p>" +
      html_escape(phrase) + "</p>\n</body>\n</html>\n";
  // Built after the body, since Content-Length is its final size in bytes.
  answer.headers = {{"Connection", "close"},
                    {"Content-Type", "text/html;charset=utf-8"},
                    {"Content-Length", std::to_string(answer.body.size())}};
  return answer;
}

std::string serialize_answer(const HttpAnswer& answer, bool with_body) {
  std::string_view reason = answer.reason;
  if (reason.empty()) {
    const auto phrase = http::obsolete_reason(static_cast<http::status>(answer.status));
    reason = std::string_view(phrase.data(), phrase.size());
  }
  const std::string& date = http_date();
  const std::string_view server(product_token());
  // The 64 covers the fixed pieces, 35 bytes with a three-digit status; the 4 per header are ": "
  // and the line end.
  std::size_t size = 64 + reason.size() + server.size() + date.size() + STANDARD_HEADERS.size();
  for (const auto& [name, value] : answer.headers) size += name.size() + value.size() + 4;
  if (with_body) size += answer.body.size();
  char status[16];
  int status_size = std::snprintf(status, sizeof status, "%d", answer.status);
  std::string out;
  out.reserve(size);
  out.append("HTTP/1.0 ").append(status, static_cast<std::size_t>(status_size));
  out.append(" ").append(reason).append("\r\n");
  out.append("Server: ").append(server).append("\r\n");
  out.append("Date: ").append(date).append("\r\n");
  out.append(STANDARD_HEADERS);
  for (const auto& [name, value] : answer.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  // Leaving the body out changes no header, so a HEAD answer keeps the Content-Length of the full
  // one.
  if (with_body) out.append(answer.body);
  return out;
}

}  // namespace tsly
