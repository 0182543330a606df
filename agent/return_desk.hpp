#pragma once
// ReturnDesk: the return road. Sends a stable export to its handoff's return endpoint and has
// the return recorded in the handoff's manifest. The export watcher calls it through
// ExportReturns, on its own thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json_form.hpp"
#include "common/os.hpp"

namespace tsly {

struct BridgeConfig;
struct HandoffManifest;
class ManifestStore;
class StatusBoard;

// What the export watcher does with a matched, stable export. Watcher thread.
class ExportReturns {
 public:
  virtual ~ExportReturns() = default;
  // Sends the export at `path` of `record`, whose SHA-256 the watcher read as `sha256` and, when
  // the file had settled by then, at `settled_stamp` (any change of the file since gives it
  // another stamp). Gives back the platform's reply, or nothing when the export was not taken
  // (it is then tried again later). Throws NoHandoffToken when nothing can ever be sent for the
  // record, ReturnsPaused when a pause stopped the upload, and what the upload met otherwise.
  virtual std::optional<Json> send_export(const HandoffManifest& record,
                                          const std::filesystem::path& path,
                                          const std::string& sha256,
                                          const std::optional<FileStamp>& settled_stamp) = 0;
  // Records in the manifest at `manifest` (the record's own) that the platform took the export
  // `file_name` with `digest` (ManifestStore::record_return).
  virtual void record_return(const HandoffManifest& record, const std::filesystem::path& manifest,
                             const std::string& file_name, const std::string& digest) = 0;
};

// A stand-in for the upload, as tests and benchmarks give one: send_export's contract.
using ExportCallback = std::function<std::optional<Json>(
    const HandoffManifest& record, const std::filesystem::path& path, const std::string& sha256,
    const std::optional<FileStamp>& settled_stamp)>;

class ReturnDesk final : public ExportReturns {
 public:
  // Returns to the platform the configuration names, or with `sender` given, sends through it
  // instead (an empty one takes every export without sending it). The three must outlive the
  // desk.
  ReturnDesk(const BridgeConfig& config, ManifestStore& manifests, StatusBoard& board,
             std::optional<ExportCallback> sender = std::nullopt);
  ReturnDesk(const ReturnDesk&) = delete;
  ReturnDesk& operator=(const ReturnDesk&) = delete;

  std::optional<Json> send_export(const HandoffManifest& record, const std::filesystem::path& path,
                                  const std::string& sha256,
                                  const std::optional<FileStamp>& settled_stamp) override;
  void record_return(const HandoffManifest& record, const std::filesystem::path& manifest,
                     const std::string& file_name, const std::string& digest) override;

  // The return upload: the export file as the body of a POST to the handoff's return endpoint
  // with its token; gives back the platform's JSON reply, or nothing when no URL can be made or
  // the reply is null. With `expected_sha256` given, the upload fails when the bytes sent are
  // not the content of that digest: with `settled_stamp`, the stamp the file had when that
  // digest was read while it had settled, the file must still have that stamp after the upload
  // (a settled file gets another stamp with any change); without it the bytes are hashed as
  // they are sent. Throws NoHandoffToken for a record without a token, TransferFailure (the
  // upload limit, network, TLS, time-out, a status outside 200 to 299, an unusable URL, a file
  // that ended early or changed while it was sent, a reply over 1 MiB), DecodeFailure (a reply
  // that is not UTF-8 JSON), or std::system_error for the file. Takes no lock.
  std::optional<Json> upload_returned_file(const HandoffManifest& manifest,
                                           const std::filesystem::path& path,
                                           const std::string& expected_sha256 = {},
                                           const std::optional<FileStamp>& settled_stamp = {});

 private:
  const BridgeConfig& config_;
  ManifestStore& manifests_;
  StatusBoard& board_;
  const std::optional<ExportCallback> sender_;  // nothing: to the platform
};

}  // namespace tsly
