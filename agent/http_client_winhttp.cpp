// The HTTP client's exchanges on WinHTTP, the system's own (http_exchange.hpp): the system's
// certificate store and proxy settings, no library to ship. WinHTTP follows no redirect itself;
// the rules above decide each hop.

#include "common/win32.hpp"
// After windows.h, which they need.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "agent/http_exchange.hpp"
#include "agent/transfer_limits.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/loopback.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace tsly {

namespace {

using win32::narrow;
using win32::widen;

constexpr DWORD BLOCK_BYTES = 1048576;
// The read size of a download that a limit may slow down.
constexpr DWORD LIMITED_READ_BYTES = 65536;

// A WinHTTP handle closed when it goes out of scope.
struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? narrow(std::wstring(text, n)) : std::string();
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty()) out = "WinHTTP error " + std::to_string(code);
  return out;
}

// The certificates of the PEM bundle named by SSL_CERT_FILE, as a memory store; nullptr when
// the variable is unset or empty. Read once per process.
HCERTSTORE extra_roots() {
  static const HCERTSTORE store = []() -> HCERTSTORE {
    std::optional<std::string> file = env_var("SSL_CERT_FILE");
    if (!file || file->empty()) return nullptr;
    HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (memory == nullptr) return nullptr;
    std::string pem;
    try {
      pem = read_file(path_from_text(*file));
    } catch (const std::exception&) {
      return memory;  // an unreadable bundle adds nothing
    }
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
      std::size_t stop = pem.find(end, at);
      if (stop == std::string::npos) break;
      stop += end.size();
      const std::string block = pem.substr(at, stop - at);
      DWORD size = 0;
      if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
          CertAddEncodedCertificateToStore(memory, X509_ASN_ENCODING, der.data(), size,
                                           CERT_STORE_ADD_ALWAYS, nullptr);
        }
      }
      at = stop;
    }
    return memory;
  }();
  return store;
}

// Whether the server's certificate chains, for `host`, to a root of the system store or of the
// extra bundle.
bool certificate_trusted(PCCERT_CONTEXT certificate, const std::wstring& host, HCERTSTORE roots) {
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, roots, &chain_para, 0, nullptr,
                               &chain)) {
    return false;
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> owned(
      chain, &CertFreeCertificateChain);
  auto check = [&](bool allow_unknown_root) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = allow_unknown_root ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = allow_unknown_root ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
           status.dwError == 0;
  };
  if (check(false)) return true;
  // A root the system does not know counts when it is one of the bundle's certificates.
  if (roots == nullptr || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return false;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return check(true);
}

// What the certificate check of one request needs and decides.
struct TlsCheck {
  std::wstring host;
  HCERTSTORE roots = nullptr;
  bool refused = false;
};

// Called by WinHTTP after the TLS handshake and before the request (with its token) is sent:
// with an extra bundle, the system's own check is relaxed for unknown roots and this check
// decides instead. A refused server gets its request handle closed, so nothing is sent to it.
void CALLBACK on_sending(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<TlsCheck*>(context);
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
      certificate == nullptr) {
    check->refused = true;
  } else {
    check->refused = !certificate_trusted(certificate, check->host, check->roots);
    CertFreeCertificateContext(certificate);
  }
  if (check->refused) WinHttpCloseHandle(request);
}

// One exchange: a session and connection of its own (closed with it, never reused), the time
// limits, no automatic redirects, the proxy of the system for hosts other than this machine.
class Exchange {
 public:
  Exchange(const Url& url, const wchar_t* verb, std::chrono::milliseconds wait_limit)
      : url_(url), wide_host_(widen(url.host)), secure_(url.scheme == "https") {
    const bool direct = host_kind(url_.host).loopback;
    const std::wstring user_agent = widen(product_token());
    session_.reset(
        WinHttpOpen(user_agent.c_str(),
                    direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_ && !direct) {
      // Before Windows 8.1: the proxy configured for WinHTTP.
      session_.reset(WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) fail("cannot open an HTTP session");
    // TLS 1.2 and, where the system has it, 1.3; never the older versions.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof protocols);
    }
    // Each limit bounds one wait (resolving, connecting, sending, every wait for received data),
    // never the whole exchange, so a slow transfer goes on as long as its bytes keep coming.
    const int ms =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait_limit.count(), 0x7fffffff));
    WinHttpSetTimeouts(session_.get(), ms, ms, ms, ms);
    timeout_seconds_ = static_cast<long long>(wait_limit.count() / 1000);
    connection_.reset(WinHttpConnect(session_.get(), wide_host_.c_str(), url_.port, 0));
    if (!connection_) fail("cannot connect");
    request_.reset(WinHttpOpenRequest(connection_.get(), verb, widen(url_.target()).c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      secure_ ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) fail("cannot create a request");
    DWORD value = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &value, sizeof value);
    value = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &value, sizeof value);
    if (secure_) {
      if (HCERTSTORE roots = extra_roots()) {
        tls_.host = wide_host_;
        tls_.roots = roots;
        value = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        WinHttpSetOption(request_.get(), WINHTTP_OPTION_SECURITY_FLAGS, &value, sizeof value);
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&tls_);
        WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        WinHttpSetStatusCallback(request_.get(), on_sending, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
      }
    }
  }

  void add_header(const std::string& name, const std::string& value) {
    std::wstring line = widen(name + ": " + value);
    if (!WinHttpAddRequestHeaders(request_.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      fail("cannot set the header " + name);
    }
  }

  // Sends the request line and headers (and, for a body, nothing yet).
  void send() {
    if (!WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH, 0)) {
      fail("failed");
    }
  }

  void write(const char* data, DWORD size) {
    while (size > 0) {
      DWORD written = 0;
      if (!WinHttpWriteData(request_.get(), data, size, &written) || written == 0) fail("failed");
      data += written;
      size -= written;
    }
  }

  int receive() {
    if (!WinHttpReceiveResponse(request_.get(), nullptr)) fail("failed");
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      fail("failed");
    }
    return static_cast<int>(status);
  }

  std::optional<std::string> location() { return header(WINHTTP_QUERY_LOCATION); }

  // The answer's header of the kind `query` (WINHTTP_QUERY_*), or nothing when it is absent.
  std::optional<std::string> header(DWORD query) {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), query, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request_.get(), query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return narrow(text);
  }

  // Reads the body into `buffer` in pieces; 0 at its end.
  DWORD read(char* buffer, DWORD size) {
    DWORD n = 0;
    if (!WinHttpReadData(request_.get(), buffer, size, &n)) fail("failed");
    return n;
  }

  // Throws for the last WinHTTP failure: "<what> <url host>: <system message>".
  [[noreturn]] void fail(const std::string& what) {
    DWORD code = GetLastError();
    if (tls_.refused) {
      throw ExchangeFailure("TLS: certificate not trusted",
                            "TLS: the certificate of " + url_.server() + " is not trusted");
    }
    throw ExchangeFailure(brief_failure(code),
                          what + " (" + url_.server() + "): " + error_text(code));
  }

  // A few words on what ended the exchange, for the status answer and the log.
  std::string brief_failure(DWORD code) const {
    switch (code) {
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "connection refused";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "name lookup failed";
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "TLS: certificate not trusted";
      case ERROR_WINHTTP_TIMEOUT:
        return "timed out after " + std::to_string(timeout_seconds_) + " s";
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "connection lost";
      default:
        return "network failure";
    }
  }

 private:
  Url url_;
  std::wstring wide_host_;
  bool secure_ = false;
  TlsCheck tls_;
  long long timeout_seconds_ = 0;
  Handle session_, connection_, request_;
};

// Runs `body` and rethrows its failure with `context` in front.
template <typename Body>
auto with_context(const std::string& context, Body body) {
  try {
    return body();
  } catch (const ExchangeFailure& e) {
    throw ExchangeFailure(e.brief, context + ": " + e.what());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(context + ": " + e.what());
  }
}

}  // namespace

GetOutcome get_once(const Url& url, const HeaderList& headers, std::chrono::milliseconds wait_limit,
                    const OpenBody& open) {
  Exchange exchange(url, L"GET", wait_limit);
  for (const auto& [name, value] : headers) exchange.add_header(name, value);
  GetOutcome outcome;
  try {
    exchange.send();
    outcome.status = exchange.receive();
  } catch (const std::runtime_error& e) {
    outcome.failure = e.what();
    return outcome;
  }
  if (outcome.status < 200 || outcome.status > 299) {
    outcome.location = exchange.location().value_or("");
    return outcome;
  }
  DownloadHead head;
  head.status = outcome.status;
  head.etag = exchange.header(WINHTTP_QUERY_ETAG).value_or("");
  head.last_modified = exchange.header(WINHTTP_QUERY_LAST_MODIFIED).value_or("");
  head.content_range = exchange.header(WINHTTP_QUERY_CONTENT_RANGE).value_or("");
  if (auto length = exchange.header(WINHTTP_QUERY_CONTENT_LENGTH)) {
    head.content_length = parse_content_length(*length);
  }
  BodyWriter writer = open(head);
  std::vector<char> block(BLOCK_BYTES);
  TransferLimits& limits = TransferLimits::process();
  // Under a limit, small reads keep the bytes taken from the line close to the rate.
  const DWORD read_bytes = limits.downloads_may_be_limited() ? LIMITED_READ_BYTES : BLOCK_BYTES;
  for (;;) {
    // Fills the block as far as the data allows, so the writer sees blocks of 1 MiB.
    DWORD filled = 0;
    try {
      while (filled < BLOCK_BYTES) {
        DWORD n = exchange.read(block.data() + filled, std::min(read_bytes, BLOCK_BYTES - filled));
        if (n == 0) break;
        filled += n;
        // The bytes have arrived: the download limit is kept by waiting before the next ones.
        limits.count_download(n);
      }
    } catch (const std::runtime_error& e) {
      outcome.failure = e.what();
      return outcome;
    }
    if (filled > 0) writer(block.data(), filled);
    if (filled < BLOCK_BYTES) return outcome;
  }
}

HttpReply post_once(const Url& url, const HeaderList& headers, std::FILE* file,
                    const std::string& file_text, std::uint64_t size, int timeout_seconds,
                    const BodyWriter& sent) {
  Exchange exchange(url, L"POST", std::chrono::seconds(timeout_seconds));
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    exchange.add_header(name, value);
    has_length = has_length || equal_ignoring_ascii_case(name, "Content-Length");
  }
  // The length goes as a header, never as the send call's length parameter, which stops at
  // 4 GiB; a second Content-Length would replace the first and move it to the end.
  if (!has_length) exchange.add_header("Content-Length", std::to_string(size));
  const std::string context = "return upload to " + url.server() + " failed";
  with_context(context, [&] { exchange.send(); });
  std::vector<char> block(BLOCK_BYTES);
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, BLOCK_BYTES));
    const std::size_t n = std::fread(block.data(), 1, want, file);
    if (n == 0) {
      if (std::ferror(file)) throw system_failure("cannot read " + file_text, errno);
      // Cut short after its length was announced: the exchange ends here (the connection is
      // closed with it) instead of stalling until the peer gives up.
      throw std::runtime_error(file_text + " ended before its announced length of " +
                               std::to_string(size) + " bytes");
    }
    if (sent) sent(block.data(), n);
    // As much at a time as the upload limit lets go (it throws ReturnsPaused while held).
    for (std::size_t done = 0; done < n;) {
      const std::size_t part = TransferLimits::process().take_upload(n - done);
      with_context(context, [&] { exchange.write(block.data() + done, static_cast<DWORD>(part)); });
      done += part;
    }
    left -= n;
  }
  HttpReply reply;
  reply.status = with_context(context, [&] { return exchange.receive(); });
  reply.retry_after = exchange.header(WINHTTP_QUERY_RETRY_AFTER).value_or("");
  with_context(context, [&] {
    for (DWORD n; (n = exchange.read(block.data(), BLOCK_BYTES)) > 0;) {
      if (reply.body.size() + n > MAX_REPLY_BYTES) {
        throw std::runtime_error("the reply of " + url.server() + " is larger than " +
                                 std::to_string(MAX_REPLY_BYTES) + " bytes");
      }
      reply.body.append(block.data(), n);
    }
  });
  return reply;
}

}  // namespace tsly
