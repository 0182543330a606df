/*
 * Drives a StatusBoard through its calls and compares the JSON it then gives. Times are passed in
 * as plain numbers, so the expected texts can be exact. Transfers appear through the handles that
 * begin_download and begin_upload return, waiting exports come from the list given to
 * scan_finished, and export_returned moves a file from waiting to returned. The tests mix these
 * calls because one list can affect what another shows.
 */
#include "agent/status_board.hpp"

#include <gtest/gtest.h>

namespace tsly {
namespace {

TEST(StatusBoard, TransfersShowTheirCountsWhileTheirHandlesLive) {
  StatusBoard board;
  {
    StatusBoard::TransferHandle download = board.begin_download("h-1", "/w/source/a.mp4", 10.5);
    StatusBoard::TransferHandle upload = board.begin_upload("h-2", "/w/exports/b.mp4", 11.0);
    Json now = board.to_json();
    EXPECT_EQ(json_answer_text(now["downloads"]),
              R"([{"handoffId": "h-1", "sourcePath": "/w/source/a.mp4", "bytesDone": 0, )"
              R"("bytesTotal": null, "startedAt": 10.5}])");
    download.set_total(100);
    // set_done puts the count at 40 and add raises it by 2, hence the 42 below; the upload gets to
    // 7 from 0 by add alone.
    download.set_done(40);
    download.add(2);
    upload.set_total(7);
    upload.add(7);
    now = board.to_json();
    EXPECT_EQ(now["downloads"][0]["bytesDone"], 42);
    EXPECT_EQ(now["downloads"][0]["bytesTotal"], 100);
    EXPECT_EQ(json_answer_text(now["uploads"]),
              R"([{"handoffId": "h-2", "file": "/w/exports/b.mp4", "bytesDone": 7, )"
              R"("bytesTotal": 7, "startedAt": 11.0}])");
  }
  // The handles ended with the block above, and that alone takes their entries off the board.
  EXPECT_EQ(board.to_json()["downloads"], Json::array());
  EXPECT_EQ(board.to_json()["uploads"], Json::array());
}

TEST(StatusBoard, WaitingExportsKeepTheTimeTheyBeganToWait) {
  // The first argument comes back as startedAt, the second as limitBytes, which appears only
  // beside the reason over_limit.
  StatusBoard board(90.0, 5000);
  EXPECT_EQ(json_answer_text(board.to_json()["watcher"]),
            R"({"lastScanAt": null, "mode": "polling"})");
  board.scan_finished(100.0, "polling",
                      {{"/x/a.mp4", WaitReason::unstable}, {"/x/b.mp4", WaitReason::no_handoff}});
  // Each scan replaces the list and sets its order: b.mp4 is not named again and drops out, c.mp4
  // is new and waits since 101.0, and a.mp4 keeps 100.0 although its reason changed.
  board.scan_finished(
      101.0, "polling",
      {{"/x/c.mp4", WaitReason::over_limit}, {"/x/a.mp4", WaitReason::upload_failed}});
  Json now = board.to_json();
  EXPECT_EQ(json_answer_text(now["waiting"]),
            R"([{"file": "/x/c.mp4", "reason": "over_limit", "since": 101.0, "limitBytes": 5000}, )"
            R"({"file": "/x/a.mp4", "reason": "upload_failed", "since": 100.0}])");
  EXPECT_EQ(now["watcher"]["lastScanAt"], 101.0);

  // The reason is the watcher's as it gives it: a failed export being written again is
  // unstable now, and its failures are not shown with it.
  board.scan_finished(101.5, "polling",
                      {{"/x/c.mp4", WaitReason::unstable}, {"/x/a.mp4", WaitReason::unstable}});
  EXPECT_EQ(json_answer_text(board.to_json()["waiting"]),
            R"([{"file": "/x/c.mp4", "reason": "unstable", "since": 101.0}, )"
            R"({"file": "/x/a.mp4", "reason": "unstable", "since": 100.0}])");

  // This takes a.mp4 out of the waiting list without another scan, so just c.mp4 is left.
  board.export_returned("h-1", "/x/a.mp4", "ab12", 4321, 102.0);
  now = board.to_json();
  EXPECT_EQ(now["waiting"].size(), 1u) << "a returned export waits no more";
  EXPECT_EQ(json_answer_text(now["returned"]),
            R"([{"handoffId": "h-1", "file": "/x/a.mp4", "sha256": "ab12", "at": 102.0, )"
            R"("bytes": 4321}])");
  EXPECT_EQ(now["startedAt"], 90.0);
}

TEST(StatusBoard, AnExportBeingUploadedIsNotAlsoWaiting) {
  StatusBoard board;
  board.scan_finished(100.0, "hints",
                      {{"/x/a.mp4", WaitReason::unstable}, {"/x/b.mp4", WaitReason::no_handoff}});
  {
    // The next scan sends a.mp4 and has not ended.
    StatusBoard::TransferHandle upload = board.begin_upload("h-1", "/x/a.mp4", 101.0);
    // The scan gave no handoff id, so the file path is what ties the upload to the waiting entry
    // it hides.
    const Json now = board.to_json();
    EXPECT_EQ(now["uploads"].size(), 1u);
    EXPECT_EQ(json_answer_text(now["waiting"]),
              R"([{"file": "/x/b.mp4", "reason": "no_handoff", "since": 100.0}])");
  }
  // The upload failed; until the scan reports it, the export shows as it was.
  EXPECT_EQ(board.to_json()["waiting"].size(), 2u);
}

TEST(StatusBoard, KeepsTheLastReturnsNewestFirst) {
  StatusBoard board;
  // Files 59 down to 10 are 50 entries, so the ten oldest, 0 to 9, must have been dropped.
  for (int i = 0; i < 60; ++i) {
    board.export_returned("h", "/x/" + std::to_string(i) + ".mp4", "d", 1, i);
  }
  const Json returned = board.to_json()["returned"];
  // Fatal on purpose, since front() and back() need a list that is not empty.
  ASSERT_EQ(returned.size(), StatusBoard::RETURNED_KEPT);
  EXPECT_EQ(returned.front()["file"], "/x/59.mp4");
  EXPECT_EQ(returned.back()["file"], "/x/10.mp4");
}

}  // namespace
}  // namespace tsly
