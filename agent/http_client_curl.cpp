// The HTTP client's exchanges on libcurl (http_exchange.hpp).

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "agent/http_exchange.hpp"
#include "agent/transfer_limits.hpp"
#include "common/errors.hpp"
#include "common/file_blocks.hpp"
#include "common/files.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace tsly {

namespace {

constexpr long BLOCK_BYTES = 1048576;
// The read size of a download that a limit may slow down.
constexpr long LIMITED_BLOCK_BYTES = 65536;

// libcurl is loaded on the first exchange, not at start: with its dependencies it would more
// than double the memory of a service that mostly sits idle.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename Function>
void bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(shared_library_symbol(library, name));
}

// The loaded and initialised library. Throws std::runtime_error when it cannot be loaded.
const CurlApi& curl() {
  static const CurlApi api = [] {
    void* library = open_shared_library("libcurl.so.4");
    CurlApi a{};
    bind(library, "curl_global_init", a.global_init);
    bind(library, "curl_easy_init", a.easy_init);
    bind(library, "curl_easy_cleanup", a.easy_cleanup);
    bind(library, "curl_easy_setopt", a.easy_setopt);
    bind(library, "curl_easy_getinfo", a.easy_getinfo);
    bind(library, "curl_easy_perform", a.easy_perform);
    bind(library, "curl_easy_strerror", a.easy_strerror);
    bind(library, "curl_slist_append", a.slist_append);
    bind(library, "curl_slist_free_all", a.slist_free_all);
    a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

using Headers = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// One exchange's handle with its wait limit. libcurl's own low-speed rule averages the speed
// over a window, so a transfer that trickles slower than its limit is cut although every byte
// comes well within the wait limit; here the progress callback instead watches the time since
// a byte last moved either way (or since the exchange began) and ends the exchange when that
// time passes the limit.
class Easy {
 public:
  Easy(CURL* handle, std::chrono::milliseconds wait_limit)
      : handle_(handle, curl().easy_cleanup), progress_(std::make_unique<Progress>()) {
    progress_->limit = wait_limit;
    progress_->last_moved = Clock::now();
  }

  CURL* get() const { return handle_.get(); }
  // Whether the exchange ended because nothing moved for longer than the wait limit.
  bool stalled() const { return progress_->stalled; }
  // Stops the upload of a body, not yet all sent, once uploads are held (returns paused).
  void stop_when_held() { progress_->stop_when_held = true; }
  // Whether the exchange ended because uploads were held.
  bool held() const { return progress_->held; }
  std::chrono::milliseconds wait_limit() const { return progress_->limit; }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t received, curl_off_t sent_total,
                         curl_off_t sent) {
    auto* self = static_cast<Progress*>(self_ptr);
    if (self->stop_when_held && sent < sent_total && TransferLimits::process().uploads_held()) {
      self->held = true;
      return 1;
    }
    const auto now = Clock::now();
    if (received + sent != self->moved) {
      self->moved = received + sent;
      self->last_moved = now;
      return 0;
    }
    if (now - self->last_moved <= self->limit) return 0;
    self->stalled = true;
    return 1;
  }

  void* progress() const { return progress_.get(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Progress {
    std::chrono::milliseconds limit{0};
    Clock::time_point last_moved;
    curl_off_t moved = 0;
    bool stalled = false;
    bool stop_when_held = false;
    bool held = false;
  };

  std::unique_ptr<CURL, void (*)(CURL*)> handle_;
  std::unique_ptr<Progress> progress_;  // a fixed address for the callback
};

// What ended an exchange, for a failure message.
std::string failure_text(const Easy& easy, CURLcode result) {
  if (!easy.stalled()) return curl().easy_strerror(result);
  return "nothing received for " + std::to_string(easy.wait_limit().count()) + " ms";
}

// A few words on what ended an upload, for the status answer and the log.
std::string brief_failure(CURLcode result, int timeout_seconds) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
      return "connection refused";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "name lookup failed";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS: certificate not trusted";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS: handshake failed";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out after " + std::to_string(timeout_seconds) + " s";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "connection lost";
    default:
      return "network failure";
  }
}

// Settings every exchange shares: one connection of its own, verified TLS, `wait_limit` for
// connecting and for each wait for a byte to move (see Easy), no signals.
// libcurl gets the URL as Url writes it, so it connects to the host the URL rules saw.
Easy new_exchange(const Url& url, std::chrono::milliseconds wait_limit) {
  Easy easy(curl().easy_init(), wait_limit);
  if (!easy.get()) throw std::runtime_error("cannot create an HTTP exchange");
  CURL* h = easy.get();
  curl().easy_setopt(h, CURLOPT_URL, url.text().c_str());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto bundle = env_var("SSL_CERT_FILE"); bundle && !bundle->empty()) {
    curl().easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
  }
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(wait_limit.count()));
  curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Easy::on_progress);
  curl().easy_setopt(h, CURLOPT_XFERINFODATA, easy.progress());
  curl().easy_setopt(h, CURLOPT_BUFFERSIZE, BLOCK_BYTES);
  curl().easy_setopt(h, CURLOPT_USERAGENT, product_token());
  return easy;
}

// The value of a header line "Name: value\r\n" when its name is `name` (any letter case).
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !equal_ignoring_ascii_case(line.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

struct DownloadHop {
  CURL* easy = nullptr;
  const OpenBody* open = nullptr;
  DownloadHead head;     // of the last answer whose head came in
  std::string location;  // of that answer, as sent
  BodyWriter writer;
  bool success = false;
  bool opened = false;
  std::exception_ptr error;  // thrown by the writer, carried across the C callback
  std::size_t skipped = 0;   // body bytes of an answer that is not stored

  long status() const {
    long code = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  static size_t on_header(char* data, size_t, size_t size, void* self_ptr) {
    auto* self = static_cast<DownloadHop*>(self_ptr);
    const std::string_view line(data, size);
    if (line.rfind("HTTP/", 0) == 0) {
      self->head = DownloadHead{};  // a new answer (after an interim one)
      self->location.clear();
    } else if (auto v = header_value(line, "Location")) {
      self->location = *v;
    } else if (auto v = header_value(line, "ETag")) {
      self->head.etag = *v;
    } else if (auto v = header_value(line, "Last-Modified")) {
      self->head.last_modified = *v;
    } else if (auto v = header_value(line, "Content-Range")) {
      self->head.content_range = *v;
    } else if (auto v = header_value(line, "Content-Length")) {
      self->head.content_length = parse_content_length(*v);
    }
    return size;
  }

  // Opens the body for a success answer; false for another status.
  bool open_body() {
    long code = status();
    success = code >= 200 && code <= 299;
    if (!success) return false;
    opened = true;
    head.status = static_cast<int>(code);
    writer = (*open)(head);
    return true;
  }

  static size_t on_body(char* data, size_t, size_t size, void* self_ptr) {
    auto* self = static_cast<DownloadHop*>(self_ptr);
    try {
      if (!self->opened && !self->open_body()) {
        // A redirect or error body is read past (up to a limit) so the exchange completes.
        self->skipped += size;
        return self->skipped <= 65536 ? size : 0;
      }
      // The bytes have arrived: the download limit is kept by waiting before the next ones.
      TransferLimits::process().count_download(size);
      self->writer(data, size);
      return size;
    } catch (...) {
      self->error = std::current_exception();
      return 0;
    }
  }
};

}  // namespace

GetOutcome get_once(const Url& url, const HeaderList& headers, std::chrono::milliseconds wait_limit,
                    const OpenBody& open) {
  Easy easy = new_exchange(url, wait_limit);
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl().slist_append(list, (name + ": " + value).c_str());
  }
  Headers header_list(list, curl().slist_free_all);
  if (list != nullptr) curl().easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list);
  DownloadHop state;
  state.easy = easy.get();
  state.open = &open;
  // Under a limit, small reads keep the bytes taken from the line close to the rate.
  if (TransferLimits::process().downloads_may_be_limited()) {
    curl().easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, LIMITED_BLOCK_BYTES);
  }
  curl().easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &DownloadHop::on_header);
  curl().easy_setopt(easy.get(), CURLOPT_HEADERDATA, &state);
  curl().easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &DownloadHop::on_body);
  curl().easy_setopt(easy.get(), CURLOPT_WRITEDATA, &state);
  const CURLcode result = curl().easy_perform(easy.get());
  if (state.error) std::rethrow_exception(state.error);
  GetOutcome outcome;
  outcome.status = static_cast<int>(state.status());
  outcome.location = std::move(state.location);
  if (result != CURLE_OK) {
    outcome.failure = failure_text(easy, result);
  } else if (!state.opened && outcome.status >= 200 && outcome.status <= 299) {
    state.open_body();  // a success with an empty body still makes the file
  }
  return outcome;
}

namespace {

// The body goes out in blocks of this size, read and digested up to UPLOAD_BLOCKS_AHEAD blocks
// ahead of the sending on a thread of their own.
constexpr std::size_t UPLOAD_BLOCK_BYTES = 1048576;
constexpr std::size_t UPLOAD_BLOCKS_AHEAD = 8;

struct UploadState {
  std::optional<FileBlockStream> blocks;
  std::string file_text;
  std::span<const unsigned char> block;  // what is left of the current block
  std::uint64_t remaining = 0;           // announced bytes not yet handed to libcurl
  std::string reply;
  std::string retry_after;
  bool ended_early = false;
  bool reply_too_large = false;
  std::exception_ptr error;  // of the file or of `sent`, carried across the C callback

  static size_t on_read(char* buffer, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<UploadState*>(self_ptr);
    const std::uint64_t wanted = std::min<std::uint64_t>(size * count, self->remaining);
    if (wanted == 0) return 0;
    size_t got = 0;
    try {
      if (self->block.empty()) self->block = self->blocks->next(self->file_text);
      if (self->block.empty()) {
        // The file was cut short after its length was announced: waiting would only stall the
        // connection until the peer gives up.
        self->ended_early = true;
        return CURL_READFUNC_ABORT;
      }
      // As much as the upload limit lets go now (waits for some; throws while held).
      got = TransferLimits::process().take_upload(
          static_cast<size_t>(std::min<std::uint64_t>(wanted, self->block.size())));
    } catch (...) {
      self->error = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
    std::memcpy(buffer, self->block.data(), got);
    self->block = self->block.subspan(got);
    self->remaining -= got;
    return got;
  }

  static size_t on_header(char* data, size_t, size_t size, void* self_ptr) {
    auto* self = static_cast<UploadState*>(self_ptr);
    std::string_view line(data, size);
    constexpr std::string_view name = "retry-after:";
    if (line.size() > name.size() && equal_ignoring_ascii_case(line.substr(0, name.size()), name)) {
      line.remove_prefix(name.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
      self->retry_after = std::string(line);
    }
    return size;
  }

  static size_t on_reply(char* data, size_t, size_t size, void* self_ptr) {
    auto* self = static_cast<UploadState*>(self_ptr);
    if (self->reply.size() + size > MAX_REPLY_BYTES) {
      self->reply_too_large = true;
      return 0;
    }
    self->reply.append(data, size);
    return size;
  }
};

}  // namespace

HttpReply post_once(const Url& url, const HeaderList& headers, std::FILE* file,
                    const std::string& file_text, std::uint64_t size, int timeout_seconds,
                    const BodyWriter& sent) {
  std::setvbuf(file, nullptr, _IONBF, 0);
  UploadState state;
  state.remaining = size;
  state.file_text = file_text;
  // The bytes given to `sent` are exactly those handed to libcurl: no more than `size` are
  // read, and on success every one of them has gone out.
  FileBlockStream::OnRead on_read;
  if (sent) {
    on_read = [&sent](const unsigned char* data, std::size_t n) {
      sent(reinterpret_cast<const char*>(data), n);
    };
  }
  Easy easy = new_exchange(url, std::chrono::seconds(timeout_seconds));
  easy.stop_when_held();
  CURL* h = easy.get();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl().slist_append(list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip, no Accept header: the listed headers only.
  list = curl().slist_append(list, "Expect:");
  list = curl().slist_append(list, "Accept:");
  Headers header_list(list, curl().slist_free_all);
  curl().easy_setopt(h, CURLOPT_POST, 1L);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl().easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(UPLOAD_BLOCK_BYTES));
  curl().easy_setopt(h, CURLOPT_READFUNCTION, &UploadState::on_read);
  curl().easy_setopt(h, CURLOPT_READDATA, &state);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &UploadState::on_reply);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &UploadState::on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &state);
  state.blocks.emplace(file, size, UPLOAD_BLOCK_BYTES, UPLOAD_BLOCKS_AHEAD, std::move(on_read));
  CURLcode result = curl().easy_perform(h);
  state.blocks.reset();
  if (state.error) std::rethrow_exception(state.error);
  if (easy.held()) throw ReturnsPaused();
  if (state.ended_early) {
    throw std::runtime_error(file_text + " ended before its announced length of " +
                             std::to_string(size) + " bytes");
  }
  if (state.reply_too_large) {
    throw std::runtime_error("the reply of " + url.server() + " is larger than " +
                             std::to_string(MAX_REPLY_BYTES) + " bytes");
  }
  if (result != CURLE_OK) {
    const std::string brief = easy.stalled()
                                  ? "timed out after " + std::to_string(timeout_seconds) + " s"
                                  : brief_failure(result, timeout_seconds);
    throw ExchangeFailure(
        brief, "return upload to " + url.server() + " failed: " + failure_text(easy, result));
  }
  HttpReply reply;
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  reply.body = std::move(state.reply);
  reply.retry_after = std::move(state.retry_after);
  return reply;
}

}  // namespace tsly
