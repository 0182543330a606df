// HTTP messages without sockets: the bytes of an answer as the loopback server writes them, the
// layer's own error page, and the Content-Length value both directions read.

#include "agent/http_message.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/version.hpp"

namespace tsly {
namespace {

TEST(HttpMessage, AnswerBytesHaveTheFixedHeadersFirstThenTheGivenOnesInOrder) {
  HttpAnswer answer;
  answer.status = 201;
  answer.headers = {{"Content-Type", "application/json"}, {"X-B", "2"}, {"X-A", "1"}};
  answer.body = "{}";
  const std::string expected_head =
      "HTTP/1.0 201 Created\r\n"
      "Server: TSLY-Jianying-Bridge/" +
      std::string(bridge_version()) +
      "\r\n"
      "Date: DATE\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Type: application/json\r\n"
      "X-B: 2\r\n"
      "X-A: 1\r\n"
      "\r\n";
  const std::regex date(
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
  for (bool with_body : {true, false}) {
    SCOPED_TRACE(with_body ? "GET" : "HEAD");
    const std::string bytes =
        std::regex_replace(serialize_answer(answer, with_body), date, "Date: DATE",
                           std::regex_constants::format_first_only);
    EXPECT_EQ(bytes, expected_head + (with_body ? "{}" : ""));
  }
  answer.reason = "Made";
  EXPECT_EQ(serialize_answer(answer).substr(0, 22), "HTTP/1.0 201 Made\r\nSer");
}

TEST(HttpMessage, ErrorAnswerIsAnEscapedPageThatClosesTheConnection) {
  const HttpAnswer answer = http_error_answer(400, "", "Bad <request> & \"x\"");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.headers, (HeaderList{{"Connection", "close"},
                                        {"Content-Type", "text/html;charset=utf-8"},
                                        {"Content-Length", std::to_string(answer.body.size())}}));
  EXPECT_NE(answer.body.find("<p>Message: Bad &lt;request&gt; &amp; &quot;x&quot;.</p>"),
            std::string::npos)
      << answer.body;
  EXPECT_NE(answer.body.find("<p>Error code: 400</p>"), std::string::npos) << answer.body;
}

TEST(HttpMessage, ContentLengthIsPlainDecimalDigitsThatFit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"2500000", 2500000},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5,5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

TEST(HttpMessage, RequestHeaderLookupIgnoresLetterCaseAndTakesTheFirst) {
  HttpRequest request;
  request.headers = {{"Origin", "a"}, {"ORIGIN", "b"}, {"Host", "h"}};
  EXPECT_EQ(request.header("origin"), "a");
  EXPECT_EQ(request.header("HOST"), "h");
  EXPECT_EQ(request.header("Content-Length"), std::nullopt);
}

}  // namespace
}  // namespace tsly
