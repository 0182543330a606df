// The HTTP client's rules, the same on every platform: the redirect loop with the token decided
// per hop, and the checks before an upload. The exchanges themselves are the back end's
// (http_exchange.hpp).

#include "agent/http_client.hpp"

#include <cerrno>
#include <memory>

#include "agent/http_exchange.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/os.hpp"

namespace tsly {

namespace {

constexpr int MAX_REDIRECTS = 10;

Url parse_or_throw(const std::string& url) {
  std::optional<Url> parsed = Url::parse(url);
  if (!parsed) throw std::runtime_error("cannot request a URL that does not parse");
  return *parsed;
}

}  // namespace

void http_download(const std::string& first_url, const std::string& bearer_token,
                   const std::string& token_origin, std::chrono::milliseconds wait_limit,
                   const OpenBody& open, const HeaderList& extra_headers) {
  check_request_url(first_url);
  const std::optional<Url> token_home = Url::parse(token_origin);
  Url url = parse_or_throw(first_url);
  // Counts redirects already followed: hop 0 is the first request, and a redirect answered at hop
  // 10 throws, so at most 11 requests go out.
  for (int hop = 0;; ++hop) {
    // Built afresh for each hop, so a token added for one origin is not carried along to the next.
    HeaderList headers = extra_headers;
    // When token_origin does not parse, token_home is empty and the download goes on without the
    // token.
    if (!bearer_token.empty() && token_home && url.same_origin(*token_home)) {
      headers.emplace_back("Authorization", "Bearer " + bearer_token);
    }
    const GetOutcome outcome = get_once(url, headers, wait_limit, open);
    const int status = outcome.status;
    // Tested before outcome.failure, so a redirect whose body broke off is still followed. A 3xx
    // without a Location falls through and ends as HttpStatusFailure.
    if (status >= 300 && status <= 399 && status != 304 && !outcome.location.empty()) {
      if (hop >= MAX_REDIRECTS) {
        throw std::runtime_error("too many redirects from " + server_of(first_url));
      }
      std::optional<Url> next = url.resolve(outcome.location);
      if (!next) throw std::runtime_error("redirect to an unusable location");
      // Each target passes the same check as the first URL before anything is sent to it.
      check_request_url(next->text());
      url = *next;
      continue;
    }
    // Status 0 means no answer came, which the failure text below reports. A 404 whose body was
    // cut short is still reported as 404, while a broken 2xx goes on to the failure check.
    if (status != 0 && (status < 200 || status > 299)) {
      throw HttpStatusFailure(status, "source download failed: HTTP " + std::to_string(status) +
                                          " from " + url.server());
    }
    if (!outcome.failure.empty()) {
      throw std::runtime_error("source download from " + url.server() +
                               " failed: " + outcome.failure);
    }
    return;
  }
}

HttpReply http_post_file(const std::string& url, const HeaderList& headers,
                         const std::filesystem::path& file, std::uint64_t size, int timeout_seconds,
                         const BodyWriter& sent) {
  // Closes the file on every way out, including a throw from post_once, which only borrows the
  // pointer.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> input(open_file_for_reading(file),
                                                           &std::fclose);
  if (!input) throw system_failure("cannot read " + path_text(file), errno);
  return post_once(parse_or_throw(url), headers, input.get(), path_text(file), size,
                   timeout_seconds, sent);
}

}  // namespace tsly
