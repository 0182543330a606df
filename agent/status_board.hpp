#pragma once
// StatusBoard: what the service is doing now, for GET /v1/status: the downloads and uploads
// under way with their byte counts, the exports the watcher waits on and why, the last returns,
// the watcher's last scan and since when the service runs. Its mutex is its own and is held only to
// copy or change these few values, never across a transfer or a scan; byte counts move through
// atomics.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/config_fields.hpp"
#include "common/json_form.hpp"

namespace tsly {

// Why an export waits. The words are the API's and stay stable.
enum class WaitReason {
  unstable,
  no_handoff,
  over_limit,
  upload_failed,
  manifest_unreadable,
  no_handoff_token,  // the handoff's record has no token: nothing can be sent for it
  paused,            // returns are paused: sent once the pause ends
};
const char* wait_reason_word(WaitReason reason);

// The failed returns of one export: how many since its content last changed, the last one's
// cause in a few English words, and the next try (seconds since the epoch).
struct FailedReturns {
  int attempts = 0;
  std::string last_error;
  double next_try = 0.0;
};

// One export the watcher saw and did not return in its last scan; `failures` when its return
// failed (reasons upload_failed and over_limit).
struct WaitingExport {
  std::string file;
  WaitReason reason = WaitReason::unstable;
  std::optional<FailedReturns> failures;
};

class StatusBoard {
 public:
  // The returns kept, newest first.
  static constexpr std::size_t RETURNED_KEPT = 50;

  // One transfer under way. The owner of the handle moves its counts; the board only reads them.
  struct Transfer {
    std::string handoff_id;
    std::string path;
    double started_at = 0.0;
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::int64_t> bytes_total{-1};  // -1: not known
  };

  // Keeps a transfer on the board from its creation to its end (destruction). Any thread; the
  // calls that move the counts take no lock and allocate nothing.
  class TransferHandle {
   public:
    TransferHandle() = default;
    TransferHandle(StatusBoard* board, std::shared_ptr<Transfer> transfer)
        : board_(board), transfer_(std::move(transfer)) {}
    TransferHandle(TransferHandle&&) noexcept = default;
    TransferHandle& operator=(TransferHandle&&) = delete;
    ~TransferHandle();

    void add(std::uint64_t bytes) const {
      if (transfer_) transfer_->bytes_done.fetch_add(bytes, std::memory_order_relaxed);
    }
    void set_done(std::uint64_t bytes) const {
      if (transfer_) transfer_->bytes_done.store(bytes, std::memory_order_relaxed);
    }
    // The size of the whole; nothing when it is not known.
    void set_total(std::optional<std::uint64_t> bytes) const {
      if (transfer_) {
        transfer_->bytes_total.store(bytes ? static_cast<std::int64_t>(*bytes) : -1,
                                     std::memory_order_relaxed);
      }
    }

   private:
    StatusBoard* board_ = nullptr;
    std::shared_ptr<Transfer> transfer_;
  };

  // The board of a service started at `started_at` (seconds since the epoch) whose uploads
  // stop at `upload_limit` bytes (negative: uploads are switched off), as over_limit entries
  // tell.
  explicit StatusBoard(double started_at = 0.0,
                       std::int64_t upload_limit = config_default::max_upload_bytes)
      : started_at_(started_at), upload_limit_(upload_limit) {}
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // A source download of handoff `handoff_id` into `source_path`, begun at `now`.
  TransferHandle begin_download(std::string handoff_id, std::string source_path, double now);
  // A return upload of the export `file` of handoff `handoff_id`, begun at `now`.
  TransferHandle begin_upload(std::string handoff_id, std::string file, double now);

  // The watcher's reports, from its thread. A scan that ended at `now` in `mode` left `waiting`
  // (in its order) waiting, each for the reason and with the failures the watcher gives: an
  // export waiting before keeps the time it began to wait, whatever the reason now; the others
  // begin now; exports no longer in the list leave it.
  void scan_finished(double now, const std::string& mode, std::vector<WaitingExport> waiting);
  // The platform took the export `file` of handoff `handoff_id`, `bytes` long, with `sha256` at
  // `now`.
  void export_returned(std::string handoff_id, std::string file, std::string sha256,
                       std::uint64_t bytes, double now);

  // {"downloads", "uploads", "waiting", "returned", "watcher", "startedAt"} as GET /v1/status
  // answers it; a waiting entry with failed returns also carries "attempts", "lastError" and
  // "nextTryAt", one over the limit "limitBytes" too; a returned entry its "bytes". An export
  // whose upload is under way is listed among the uploads only.
  // Any thread; copies under the board's mutex and builds the answer after releasing it.
  Json to_json() const;

 private:
  struct Waiting {
    std::string file;
    WaitReason reason;
    double since;
    std::optional<FailedReturns> failures;
  };
  struct Returned {
    std::string handoff_id, file, sha256;
    std::uint64_t bytes;
    double at;
  };

  TransferHandle begin(std::vector<std::shared_ptr<Transfer>>& list, std::string handoff_id,
                       std::string path, double now);
  void end(const Transfer* transfer);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> downloads_, uploads_;
  std::vector<Waiting> waiting_;
  std::deque<Returned> returned_;  // newest first
  std::optional<double> last_scan_at_;
  std::string watch_mode_ = "polling";
  const double started_at_;
  const std::int64_t upload_limit_;
};

}  // namespace tsly
