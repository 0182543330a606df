/*
 * Keeps a live picture of transfers, waiting exports and recent returns, and renders it as JSON.
 * Starting a transfer puts a shared record on a list and gives out a handle, whose destruction
 * takes the record off again; in between, its byte counts move without the lock. Each finished
 * scan replaces the waiting list as a whole, while a return moves its file from waiting to
 * returned without awaiting the scan's end. The JSON is built from copies taken under the mutex,
 * so writers wait for the copying but not for the building.
 */
#include "agent/status_board.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tsly {

const char* wait_reason_word(WaitReason reason) {
  switch (reason) {
    case WaitReason::unstable:
      return "unstable";
    case WaitReason::no_handoff:
      return "no_handoff";
    case WaitReason::over_limit:
      return "over_limit";
    case WaitReason::upload_failed:
      return "upload_failed";
    case WaitReason::no_handoff_token:
      return "no_handoff_token";
    case WaitReason::paused:
      return "paused";
    case WaitReason::manifest_unreadable:
      return "manifest_unreadable";
  }
  // Reached only with a value outside the enum. The switch has no default, so a compiler can warn
  // when a new reason lacks its word.
  return "unstable";
}

StatusBoard::TransferHandle::~TransferHandle() {
  // Moving a handle copies board_ but empties transfer_, so the check on transfer_ is what stops a
  // moved-from handle from ending a transfer that its successor still holds.
  if (board_ != nullptr && transfer_) board_->end(transfer_.get());
}

StatusBoard::TransferHandle StatusBoard::begin(std::vector<std::shared_ptr<Transfer>>& list,
                                               std::string handoff_id, std::string path,
                                               double now) {
  // The record is filled before it joins the list, while no other thread can see it; the lock is
  // then needed for the push alone.
  auto transfer = std::make_shared<Transfer>();
  transfer->handoff_id = std::move(handoff_id);
  transfer->path = std::move(path);
  transfer->started_at = now;
  {
    std::lock_guard lock(mutex_);
    list.push_back(transfer);
  }
  return TransferHandle(this, std::move(transfer));
}

StatusBoard::TransferHandle StatusBoard::begin_download(std::string handoff_id,
                                                        std::string source_path, double now) {
  return begin(downloads_, std::move(handoff_id), std::move(source_path), now);
}

StatusBoard::TransferHandle StatusBoard::begin_upload(std::string handoff_id, std::string file,
                                                      double now) {
  return begin(uploads_, std::move(handoff_id), std::move(file), now);
}

void StatusBoard::end(const Transfer* transfer) {
  std::lock_guard lock(mutex_);
  // The handle does not record its direction, so both lists are searched. Matching by address
  // keeps two transfers of the same file apart, and the address stays valid because the handle
  // still owns the record.
  for (auto* list : {&downloads_, &uploads_}) {
    std::erase_if(*list, [transfer](const auto& entry) { return entry.get() == transfer; });
  }
}

void StatusBoard::scan_finished(double now, const std::string& mode,
                                std::vector<WaitingExport> waiting) {
  std::vector<Waiting> next;
  next.reserve(waiting.size());
  std::lock_guard lock(mutex_);
  // The keys are views into the strings of waiting_, so waiting_ must stay untouched until the
  // loop below is done; that is why the new list grows in `next`.
  std::unordered_map<std::string_view, const Waiting*> before;
  for (const Waiting& entry : waiting_) before.emplace(entry.file, &entry);
  for (WaitingExport& entry : waiting) {
    auto found = before.find(entry.file);
    // A file first reported at 100 as unstable and again at 160 as no_handoff keeps since 100; one
    // missing from a scan in between starts afresh.
    if (found == before.end()) {
      next.push_back({std::move(entry.file), entry.reason, now, std::move(entry.failures)});
      continue;
    }
    // The reason is the watcher's, as its last turn ended; only the time it began to wait stays.
    next.push_back(
        {std::move(entry.file), entry.reason, found->second->since, std::move(entry.failures)});
  }
  waiting_ = std::move(next);
  last_scan_at_ = now;
  watch_mode_ = mode;
}

void StatusBoard::export_returned(std::string handoff_id, std::string file, std::string sha256,
                                  std::uint64_t bytes, double now) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&file](const Waiting& entry) { return entry.file == file; });
  returned_.push_front({std::move(handoff_id), std::move(file), std::move(sha256), bytes, now});
  // One entry comes in per call, so dropping one from the back is enough to hold the list at
  // RETURNED_KEPT.
  if (returned_.size() > RETURNED_KEPT) returned_.pop_back();
}

Json StatusBoard::to_json() const {
  // Transfer holds atomics and cannot be copied, hence this plain twin for use after the lock is
  // released.
  struct TransferCopy {
    std::string handoff_id, path;
    double started_at;
    std::uint64_t done;
    std::int64_t total;
  };
  std::vector<TransferCopy> downloads, uploads;
  std::vector<Waiting> waiting;
  std::vector<Returned> returned;
  std::optional<double> last_scan_at;
  std::string mode;
  {
    std::lock_guard lock(mutex_);
    auto copy = [](const std::vector<std::shared_ptr<Transfer>>& from,
                   std::vector<TransferCopy>& to) {
      to.reserve(from.size());
      for (const auto& t : from) {
        // The mutex does not stop a handle from moving its counts, so done and total may come from
        // slightly different moments. Relaxed order is enough because no other data depends on
        // them.
        to.push_back({t->handoff_id, t->path, t->started_at,
                      t->bytes_done.load(std::memory_order_relaxed),
                      t->bytes_total.load(std::memory_order_relaxed)});
      }
    };
    copy(downloads_, downloads);
    copy(uploads_, uploads);
    waiting = waiting_;
    returned.assign(returned_.begin(), returned_.end());
    last_scan_at = last_scan_at_;
    mode = watch_mode_;
  }

  auto transfers = [](const std::vector<TransferCopy>& list, const char* path_key) {
    Json out = Json::array();
    for (const TransferCopy& t : list) {
      Json entry = Json::object();
      entry["handoffId"] = t.handoff_id;
      entry[path_key] = t.path;
      entry["bytesDone"] = t.done;
      entry["bytesTotal"] = t.total < 0 ? Json(nullptr) : Json(t.total);
      entry["startedAt"] = t.started_at;
      out.push_back(std::move(entry));
    }
    return out;
  };
  Json out = Json::object();
  out["downloads"] = transfers(downloads, "sourcePath");
  out["uploads"] = transfers(uploads, "file");
  out["waiting"] = Json::array();
  // The scan that sends an export reports it only when it ends; meanwhile the export is shown
  // as what it is, an upload, not as what it was before.
  std::unordered_set<std::string_view> uploading;
  // The views point into `uploads`, which must not change from here on. Hiding works by exact
  // text, so an upload has to be begun under the same file string that the watcher reports as
  // waiting.
  for (const TransferCopy& t : uploads) uploading.insert(t.path);
  for (const Waiting& w : waiting) {
    if (uploading.count(w.file) != 0) continue;
    Json entry = Json::object();
    entry["file"] = w.file;
    entry["reason"] = wait_reason_word(w.reason);
    entry["since"] = w.since;
    if (w.failures) {
      entry["attempts"] = w.failures->attempts;
      entry["lastError"] = w.failures->last_error;
      entry["nextTryAt"] = w.failures->next_try;
    }
    // The limit follows the reason and not the failures, so an over_limit entry without failures
    // carries it too.
    if (w.reason == WaitReason::over_limit) entry["limitBytes"] = upload_limit_;
    out["waiting"].push_back(std::move(entry));
  }
  out["returned"] = Json::array();
  for (const Returned& r : returned) {
    Json entry = Json::object();
    entry["handoffId"] = r.handoff_id;
    entry["file"] = r.file;
    entry["sha256"] = r.sha256;
    entry["at"] = r.at;
    entry["bytes"] = r.bytes;
    out["returned"].push_back(std::move(entry));
  }
  Json watcher = Json::object();
  // Null until a first scan has finished; the mode already reads "polling" by then.
  watcher["lastScanAt"] = last_scan_at ? Json(*last_scan_at) : Json(nullptr);
  watcher["mode"] = mode;
  out["watcher"] = std::move(watcher);
  // Read without the lock, like upload_limit_ above, since both are const and set at construction.
  out["startedAt"] = started_at_;
  return out;
}

}  // namespace tsly
