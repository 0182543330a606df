#pragma once
// Failure kinds that the boundaries (HTTP handler, watch loop, installer windows) turn into
// outcomes: invalid input becomes 400, a source-name conflict 409, a missing payload file the
// installer's error box. Everything else is a standard or library error.

#include <stdexcept>
#include <string>

namespace tsly {

struct InvalidInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AlreadyExists : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Failure kinds of an export scan. The watch loop drops TransferFailure and DecodeFailure (like the
// standard file-system and JSON errors) without a trace; the next scan tries again.

// An upload that did not go through: connection, TLS, time-out, an HTTP status outside 200 to
// 299, an unusable URL or header value, or a file over the upload limit.
struct TransferFailure : std::runtime_error {
  explicit TransferFailure(const std::string& message, std::string brief = {}, int status = 0,
                           std::string retry_after = {})
      : std::runtime_error(message),
        brief(std::move(brief)),
        status(status),
        retry_after(std::move(retry_after)) {}
  // What went wrong in a few English words, without URL or token ("HTTP 500", "connection
  // refused"), for the status answer and the log; empty when the message says it.
  std::string brief;
  int status = 0;           // the platform's HTTP status; 0 when no answer came
  std::string retry_after;  // the answer's Retry-After header; empty when absent
};

// An export over the configured upload limit, which is not sent.
struct UploadLimitExceeded : TransferFailure {
  using TransferFailure::TransferFailure;
};

// An export of a handoff whose record has no handoff token: nothing is ever sent for it.
struct NoHandoffToken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text that is not UTF-8 or not JSON: a manifest file or the platform's reply.
struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A manifest file that parses but does not fit the handoff record. Ends the scan like a file
// that does not parse, but the watch loop reports it (once per file and reason).
struct ManifestMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tsly
