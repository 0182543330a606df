// Taking handoffs through the real service: POST routes, folders and manifests on disk,
// downloads from the stand-in platform (redirects, tokens, TLS, failures), editor launch.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "common/json_form.hpp"
#include "common/sha256.hpp"
#include "tests/support/bridge_e2e.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;

std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  return out;
}

// The first Authorization header decides, with its name matched exactly, case included. The
// recorded request must have "headers": on a const Json, [] with an absent key is undefined
// instead of giving null.
bool has_bearer(const Json& request, const std::string& token) {
  for (const auto& header : request["headers"]) {
    if (header[0] == "Authorization") return header[1] == "Bearer " + token;
  }
  return false;
}

class HandoffE2E : public BridgeE2ETest {};

TEST_F(HandoffE2E, ReadableHandoffIsLaidOutDownloadedAndAnswered) {
  start();
  // The file has to exist before the POST, because the service downloads during the request and
  // answers only afterwards; the folder checks below need no waiting for the same reason.
  write_text(platform->media_dir() / "shot9.webm", "source-bytes");
  auto answer = create(handoff_payload("h-001", "/media/shot9.webm",
                                       {{"projectName", "Spring Film"},
                                        {"taskNo", "T-12"},
                                        {"episodeCode", "EP01"},
                                        {"sceneCode", "SC03"}}));
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8787");
  Json body = Json::parse(answer.body);
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this also fixes the order in which the answer writes
  // its keys.
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"handoff", "workspaceDir", "sourcePath", "exportDir",
                                            "exportFilePrefix", "suggestedExportFileName",
                                            "jianyingLaunchStatus"}));
  // Project, episode, scene and task each give one folder level. A handoff with none of these
  // fields lies directly under "handoffs" by its id, as other tests here expect.
  fs::path folder = workspace / "handoffs" / "Spring Film__p1234567" / "EP01" / "SC03" / "T-12";
  EXPECT_EQ(body["sourcePath"], (folder / "source" / "shot9.webm").string());
  EXPECT_EQ(body["exportDir"], (folder / "exports").string());
  EXPECT_EQ(body["exportFilePrefix"], "h-001__");
  EXPECT_EQ(body["suggestedExportFileName"], "h-001__export.mp4");
  EXPECT_EQ(body["jianyingLaunchStatus"], "not_configured");
  // The page gets the token back as it sent it, while the manifest on disk must hold another form
  // of it.
  EXPECT_EQ(body["handoff"]["handoff_token"], "hand-h-001");
  // Counts every field of the record, so adding or dropping one means changing this number along
  // with it.
  EXPECT_EQ(body["handoff"].size(), 23u);
  EXPECT_EQ(read_text(folder / "source" / "shot9.webm"), "source-bytes");
  EXPECT_TRUE(fs::is_directory(folder / "exports"));
  Json manifest = Json::parse(read_text(folder / "manifest.json"));
  EXPECT_EQ(manifest["status"], "sent");
  EXPECT_NE(manifest["handoff_token"], "hand-h-001") << "stored protected";
  EXPECT_TRUE(has_bearer(platform->requests().back(), "access-tok"))
      << "joined path has the base's origin";
}

TEST_F(HandoffE2E, CanvasConflictsAnswer409AndLeaveTheFirstHandoffAlone) {
  start();
  write_text(platform->media_dir() / "a.mp4", "first");
  // Asks whether a source name is still free on a canvas. It runs before and after the first
  // creation with the same body, so only that creation can change the result.
  auto check = [&](const Json& body) {
    return Json::parse(post(bridge.port, "/v1/handoffs/check", body.dump()).body);
  };
  Json check_body = {{"canvasKey", "board:42"}, {"sourceFileName", "clip"}};
  EXPECT_EQ(check(check_body)["available"], true);
  // The name is given as "clip" and comes back with an extension; the conflict further down is
  // found under this completed name.
  EXPECT_EQ(check(check_body)["sourceFileName"], "clip.mp4");
  // A canvas key of nothing but dots names no source, so there is nothing to conflict with. The
  // text is compared, which fixes key order and spacing as well.
  EXPECT_EQ(json_answer_text(check({{"canvasKey", "..."}})),
            R"({"available": true, "sourcePath": ""})");

  Json first = handoff_payload("h-a", "/media/a.mp4",
                               {{"canvasKey", "board:42"}, {"sourceFileName", "clip"}});
  ASSERT_EQ(create(first).status, 201);
  EXPECT_EQ(check(check_body)["available"], false);
  // The platform now serves other bytes under the same URL, so an overwritten source would read
  // "second" and fail the check of the canvas file below.
  write_text(platform->media_dir() / "a.mp4", "second");
  auto again = create(handoff_payload("h-b", "/media/a.mp4",
                                      {{"canvasKey", "board:42"}, {"sourceFileName", "clip"}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(platform->requests().size(), 1u)
      << "the conflict is found before the platform is asked";
  EXPECT_EQ(Json::parse(again.body)["code"], "source_name_conflict");
  EXPECT_NE(again.body.find("clip.mp4"), std::string::npos);
  // The colon of the key "board:42" is replaced in the folder name.
  fs::path canvas = workspace / "handoffs" / "board_42";
  // The conflict holds whether or not the source would be fetched.
  auto unfetched = create(handoff_payload("h-c", "ftp://h/a.mp4",
                                          {{"canvasKey", "board:42"}, {"sourceFileName", "clip"}}));
  // An ftp URL is not downloaded and would otherwise get 201 with an empty source path, so this
  // 409 can come only from the taken name.
  EXPECT_EQ(unfetched.status, 409);
  EXPECT_EQ(read_text(canvas / "source" / "clip.mp4"), "first");
  EXPECT_TRUE(fs::exists(canvas / "manifests" / "h-a.json"));
  EXPECT_FALSE(fs::exists(canvas / "manifests" / "h-b.json"));
  EXPECT_FALSE(fs::exists(canvas / "manifests" / "h-c.json"));

  // Without a canvas key the second download is refused at the exclusive creation.
  ASSERT_EQ(create(handoff_payload("h-p", "/media/a.mp4")).status, 201);
  // The same id and file name lead to the same target file. The source reads "second" because the
  // platform's file was rewritten before the first of these two requests, not because this one
  // replaced it.
  auto plain_again = create(handoff_payload("h-p", "/media/a.mp4"));
  EXPECT_EQ(plain_again.status, 409);
  EXPECT_EQ(read_text(workspace / "handoffs" / "h-p" / "source" / "a.mp4"), "second");
}

TEST_F(HandoffE2E, TokenFollowsTheOriginOnEveryRedirectHop) {
  start();
  // The same platform server under another host name. The origin includes the host, so this counts
  // as a foreign one although the port is equal.
  std::string other = "http://localhost:" + std::to_string(platform->port());
  std::string target = other + "/gen/1000/x.mp4";
  auto answer = create(handoff_payload("h-r", "/redirect/302?to=" + url_encode(target)));
  ASSERT_EQ(answer.status, 201) << answer.body;
  // The platform keeps its requests over the whole test, so the indexes run on: 0 and 1 belong to
  // h-r, 2 and 3 to h-s.
  Json requests = platform->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(has_bearer(requests[0], "access-tok"));
  EXPECT_FALSE(has_bearer(requests[1], "access-tok"));
  // An absolute URL on another origin never gets the token, not even after a hop home.
  std::string home = platform->base_url() + "/gen/10/y.mp4";
  ASSERT_EQ(create(handoff_payload("h-s", other + "/redirect/307?to=" + url_encode(home))).status,
            201);
  // The h-s download starts on the foreign origin and is redirected to the base's. Each hop is
  // judged by its own origin: request 2 goes out without the token and request 3 with it.
  requests = platform->requests();
  EXPECT_FALSE(has_bearer(requests[2], "access-tok"));
  EXPECT_TRUE(has_bearer(requests[3], "access-tok"));
}

TEST_F(HandoffE2E, UrlsThatAreNotFetchedStillMakeTheHandoff) {
  start();
  // A scheme in capitals, a scheme other than http and https, and a path without a leading slash.
  // The ids come from the URL lengths 23, 13 and 14, so they must stay different if a URL is
  // changed.
  for (std::string url : {"HTTPS://127.0.0.1/x.mp4", "ftp://h/x.mp4", "relative/x.mp4"}) {
    auto answer = create(handoff_payload("h-n" + std::to_string(url.size()), url));
    ASSERT_EQ(answer.status, 201) << url;
    // The handoff itself succeeds; the empty path is what tells the page that no source was
    // fetched.
    EXPECT_EQ(Json::parse(answer.body)["sourcePath"], "") << url;
  }
  EXPECT_TRUE(platform->requests().empty());
}

TEST_F(HandoffE2E, DownloadFailuresGetNoAnswerAndLeaveNoSourceBehind) {
  start();
  struct Case {
    std::string id, url;
    std::vector<std::string> left;  // beside the source folder
  } cases[] = {{"h-404", "/status/404/x.mp4", {}},
               {"h-500", "/status/500/x.mp4", {}},
               // Its answer named an ETag: the part stays, with the validator, to resume from.
               {"h-cut", "/truncate/200000/cut.mp4", {".cut.mp4.part", ".cut.mp4.part.validator"}},
               {"h-gone", "http://127.0.0.1:1/x.mp4", {}}};
  for (const auto& c : cases) {
    auto answer = create(handoff_payload(c.id, c.url));
    // A failed download ends the exchange without a single byte, status line included. The client
    // sees only the closed connection.
    EXPECT_EQ(answer.raw, "") << c.id;
    EXPECT_TRUE(answer.closed) << c.id;
    fs::path folder = workspace / "handoffs" / c.id;
    EXPECT_TRUE(fs::is_directory(folder / "source")) << c.id;
    EXPECT_TRUE(fs::is_empty(folder / "source")) << c.id;
    // Compares the complete listing of the handoff folder, so a manifest or a forgotten temporary
    // file fails the case as surely as a missing part does.
    std::set<fs::path> left, expected{folder / "source"};
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path());
    for (const auto& name : c.left) expected.insert(folder / name);
    EXPECT_EQ(left, expected) << c.id << ": no manifest";
  }
  // The platform announced 200000 bytes and stopped halfway; exactly the bytes that arrived are
  // kept.
  EXPECT_EQ(fs::file_size(workspace / "handoffs/h-cut/.cut.mp4.part"), 100000u);
  // Nothing blocks the same handoff: posted again, its source comes in whole.
  EXPECT_EQ(create(handoff_payload("h-cut", "/gen/1000/cut.mp4")).status, 201);
  // The new source is 1000 bytes long, so nothing of the 100000 bytes left by the earlier attempt
  // may end up in it.
  EXPECT_EQ(fs::file_size(workspace / "handoffs/h-cut/source/cut.mp4"), 1000u);
  EXPECT_EQ(request(bridge.port, "GET", "/health").status, 200);
  // With no answer to carry the reason, the service's stderr is the place where the cause of h-404
  // can be found.
  EXPECT_NE(bridge.process->stderr_text().find("HTTP 404"), std::string::npos);
}

// Tries one canvas name four times: two downloads that break off, one that completes and one that
// must then be refused. The name counts as taken only once the whole file is in place.
TEST_F(HandoffE2E, ACanvasSourceCutShortStaysFreeUntilItIsComplete) {
  start();
  Json extra = {{"canvasKey", "board 9"}, {"sourceFileName", "clip.mp4"}};
  Json check = {{"canvasKey", "board 9"}, {"sourceFileName", "clip.mp4"}};
  // Asks about the same canvas and file name as the creations use, so after each attempt it shows
  // whether that attempt has claimed the name.
  auto available = [&] {
    return Json::parse(post(bridge.port, "/v1/handoffs/check", check.dump()).body)["available"];
  };
  EXPECT_EQ(create(handoff_payload("h-c1", "/truncate/300000/clip.mp4", extra)).raw, "");
  EXPECT_EQ(available(), true);
  // The second attempt meets whatever the first left behind, and the third meets what both left.
  // Neither may block the name or add to the final file.
  EXPECT_EQ(create(handoff_payload("h-c2", "/truncate/300000/clip.mp4?reset=1", extra)).raw, "");
  EXPECT_EQ(available(), true);
  auto whole = create(handoff_payload("h-c3", "/gen/300000/clip.mp4", extra));
  ASSERT_EQ(whole.status, 201) << whole.body;
  fs::path source = workspace / "handoffs/board_9/source/clip.mp4";
  EXPECT_EQ(Json::parse(whole.body)["sourcePath"], source.string());
  EXPECT_EQ(fs::file_size(source), 300000u);
  EXPECT_EQ(available(), false);
  // The complete source keeps its conflict.
  EXPECT_EQ(create(handoff_payload("h-c4", "/gen/10/clip.mp4", extra)).status, 409);
  // The refused request offered only 10 bytes, so an unchanged size proves that the complete
  // source was not replaced.
  EXPECT_EQ(fs::file_size(source), 300000u);
}

TEST_F(HandoffE2E, SourcePathNamesTheHandoffsOwnSourceInASharedFolder) {
  start();
  fs::path handoffs = workspace / "handoffs";
  struct Case {
    const char* what;
    Json extra;
    fs::path folder;
  } cases[] = {
      {"one canvas", {{"canvasKey", "board 7"}}, handoffs / "board_7"},
      {"one task",
       {{"projectName", "Spring Film"}, {"taskNo", "T-12"}},
       handoffs / "Spring Film__p1234567" / "EP00" / "SC00" / "T-12"},
  };
  // Runs on over both cases, giving the ids h-0 to h-5. Each case uses three of them, two with a
  // download and one without.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The later source sorts after the earlier one, so the folder's first entry is not its own.
    for (std::string name : {"a-first.mp4", "b-second.mp4"}) {
      auto answer = create(handoff_payload("h-" + std::to_string(n++), "/gen/10/" + name, c.extra));
      ASSERT_EQ(answer.status, 201) << answer.body;
      // For the second file the folder's first entry is a-first.mp4, so an answer that simply took
      // the first entry would fail here.
      EXPECT_EQ(Json::parse(answer.body)["sourcePath"], (c.folder / "source" / name).string());
    }
    // A handoff without a file of its own in that folder is still shown the folder's first.
    auto unfetched = create(handoff_payload("h-" + std::to_string(n++), "ftp://h/c.mp4", c.extra));
    ASSERT_EQ(unfetched.status, 201) << unfetched.body;
    // Nothing was fetched for this handoff and no source name was given, so the path falls back to
    // the first entry of the shared folder.
    EXPECT_EQ(Json::parse(unfetched.body)["sourcePath"],
              (c.folder / "source" / "a-first.mp4").string());
  }
  // A task handoff of a canvas whose source is not fetched is shown the canvas source its check
  // names, not the task folder's first entry.
  Json task_of_canvas = {{"canvasKey", "board 7"},
                         {"sourceFileName", "b-second.mp4"},
                         {"projectName", "Spring Film"},
                         {"taskNo", "T-13"}};
  // Relies on the loop above having put both files into the folder of "board 7". The expected file
  // is the second there, so neither that folder's first entry nor the new T-13 folder can explain
  // the result.
  auto found = create(handoff_payload("h-found", "ftp://h/x.mp4", task_of_canvas));
  ASSERT_EQ(found.status, 201) << found.body;
  EXPECT_EQ(Json::parse(found.body)["sourcePath"],
            (handoffs / "board_7" / "source" / "b-second.mp4").string());
}

TEST_F(HandoffE2E, CanvasHandoffIdsWithSeparatorsGetTheirManifestFolders) {
  start();
  struct Case {
    std::string id;
    fs::path manifest;
  } cases[] = {{"team/h-1", "manifests/team/h-1.json"},
               {"crew\\h-2", "manifests/crew/h-2.json"},
               {"a/b/c", "manifests/a/b/c.json"}};
  int n = 0;
  for (const auto& c : cases) {
    // The three handoffs share one canvas, so each needs a source name of its own, s0 to s2; the
    // same name twice would end in 409.
    auto answer = create(handoff_payload(c.id, "/gen/10/s" + std::to_string(n++) + ".mp4",
                                         {{"canvasKey", "board 5"}}));
    ASSERT_EQ(answer.status, 201) << c.id;
    // Both kinds of slash in an id become folder levels below "manifests", so "crew\h-2" is found
    // at crew/h-2.json.
    Json manifest = Json::parse(read_text(workspace / "handoffs/board_5" / c.manifest));
    // Only the path is adapted: the record keeps the id as it was sent, backslash included.
    EXPECT_EQ(manifest["handoff_id"], c.id);
  }
}

TEST_F(HandoffE2E, BadRequestsAreRefusedBeforeAnythingIsCreated) {
  start();
  // A complete payload, so the rows that use it are refused for their path or origin and not for
  // their content.
  Json good = handoff_payload("h-x", "/media/none.mp4");
  struct Case {
    std::string target, body;
    std::vector<std::string> headers;
    int status;
    std::string error;  // expected "error" text, or "" for any
  } cases[] = {
      {"/v1/handoffs/", good.dump(), {}, 404, "not_found"},
      {"/v1/handoffs?x=1", good.dump(), {}, 404, "not_found"},
      {"/v1/handoffs", good.dump(), {"Origin: http://evil.example"}, 403, "origin_forbidden"},
      {"/v1/handoffs", good.dump(), {"Origin: null"}, 403, "origin_forbidden"},
      {"/v1/handoffs", "[1, 2]", {}, 400, ""},
      {"/v1/handoffs/check", "\"text\"", {}, 400, ""},
      {"/v1/handoffs", "{\"handoffId\": \"\xff\"}", {}, 400, "Request body is not UTF-8 text"},
      {"/v1/handoffs", "{nope", {}, 400, ""},
      // The parser's message quotes the first byte of the two-byte character.
      {"/v1/handoffs", "{\"a\": \u078f}", {}, 400, ""},
      {"/v1/handoffs", "{\"a\": 1e999}", {}, 400, ""},
      {"/v1/handoffs",
       R"({"handoffId": "x", "projectId": "p"})",
       {},
       400,
       "Missing handoff fields: taskId, sourceNodeId, sourceVersionId, sourceMediaUrl, createdBy"},
      {"/v1/handoffs", handoff_payload("../../x", "/m").dump(), {}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 30));
    auto answer = post(bridge.port, c.target, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    Json body = Json::parse(answer.body);
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error);
    }
    // No row sends an origin the service grants, so even the plain 400 and 404 answers must come
    // without the header.
    EXPECT_FALSE(answer.header("Access-Control-Allow-Origin"));
  }
  // Writes the request by hand so that the length header can be wrong or missing. Every line in
  // `head` must bring its own line end; the one added here makes the blank line that closes the
  // head.
  auto raw = [&](const std::string& head) {
    return send_raw(bridge.port, "POST /v1/handoffs HTTP/1.0\r\n" + head + "\r\n" + good.dump());
  };
  // No length, zero, one byte past the limit, and a chunked body without a length all count as
  // having no usable body and get the same text.
  for (std::string head : {std::string(""), std::string("Content-Length: 0\r\n"),
                           std::string("Content-Length: 1000001\r\n"),
                           std::string("Transfer-Encoding: chunked\r\n")}) {
    auto answer = raw(head);
    EXPECT_EQ(answer.status, 400) << head;
    EXPECT_EQ(answer.body, R"({"error": "Invalid request body"})") << head;
  }
  for (std::string length : {"abc", "+5", "-1", "5 5", "\xff", "5\xc3"}) {
    auto answer = raw("Content-Length: " + length + "\r\n" + ALLOWED + "\r\n");
    EXPECT_EQ(answer.status, 400) << length;
    // The message quotes the value, and two of the values are not valid UTF-8. Json::parse would
    // throw on raw bytes like these, so the answer must have made them presentable first.
    EXPECT_NE(Json::parse(answer.body)["error"].get<std::string>().find("Content-Length"),
              std::string::npos)
        << length;
  }
  // A body of exactly 1000000 bytes is read and parsed.
  std::string big = good.dump();
  // Adds a field before the closing brace. The text before the padding is 10 characters and the
  // closing quote 1, hence the 11: N + 10 + (1000000 - N - 11) + 1 = 1000000. Both size() calls
  // are evaluated before the insertion, so they see the same N.
  big.insert(big.size() - 1, ", \"pad\": \"" + std::string(1000000 - big.size() - 11, 'x') + "\"");
  ASSERT_EQ(big.size(), 1000000u);
  // Sent to the check route, which creates nothing, so the workspace can still be required to be
  // empty at the end.
  EXPECT_EQ(post(bridge.port, "/v1/handoffs/check", big).status, 200);
  EXPECT_TRUE(fs::is_empty(workspace / "handoffs"));
}

TEST_F(HandoffE2E, HttpsIsVerifiedAgainstTheTrustedBundle) {
  Sandbox tls_box;
  Platform secure(tls_box, {.tls = true});
  Sandbox bad_box;
  Platform untrusted(bad_box, {.tls = true, .cert_name = "untrusted"});
  // The service starts after both platforms because its environment needs the CA file of the
  // first. Only that CA is named, so the second platform's certificate has nothing to vouch for
  // it.
  start({}, {{"SSL_CERT_FILE", secure.ca().ca().string()}});
  auto ok = create(handoff_payload("h-tls", secure.base_url() + "/gen/4096/t.mp4"));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(fs::file_size(workspace / "handoffs/h-tls/source/t.mp4"), 4096u);
  auto refused = create(handoff_payload("h-bad", untrusted.base_url() + "/gen/4096/t.mp4"));
  // A failed certificate check ends like any other failed download: no answer, no source and no
  // manifest.
  EXPECT_EQ(refused.raw, "");
  EXPECT_FALSE(fs::exists(workspace / "handoffs/h-bad/source/t.mp4"));
  EXPECT_FALSE(fs::exists(workspace / "handoffs/h-bad/manifest.json"));
}

TEST_F(HandoffE2E, LayoutFailuresLoseNothingAndTheServiceGoesOn) {
  start({{"jianying_export_dir", (sandbox / "ext" / "exports").string()}});
  // A file where the handoff folder belongs: a conflict, nothing downloaded.
  write_text(workspace / "handoffs" / "h-file", "x");
  // The layout needs a folder of this name and finds a file, which is reported as a conflict
  // instead of ending the exchange without an answer.
  EXPECT_EQ(create(handoff_payload("h-file", "/gen/10/a.mp4")).status, 409);
  // The service's export folder vanished with its parent: no answer, no manifest.
  fs::remove_all(sandbox / "ext");
  auto gone = create(handoff_payload("h-gone", "/gen/10/a.mp4"));
  EXPECT_EQ(gone.raw, "");
  EXPECT_FALSE(fs::exists(workspace / "handoffs/h-gone/manifest.json"));
  // Covers both requests above: the folders are laid out before the platform is asked, so neither
  // failure costs a download.
  EXPECT_TRUE(platform->requests().empty());
  EXPECT_EQ(request(bridge.port, "GET", "/health").status, 200);
}

TEST_F(HandoffE2E, ConcurrentCreationsAreBothAnswered) {
  start();
  // Each thread writes only its own answer and both are read after the joins, so no lock is
  // needed. The 20000 bytes come in ten delayed chunks, which gives the two requests time to
  // overlap.
  RawAnswer first, second;
  std::thread a(
      [&] { first = create(handoff_payload("h-1", "/slow/20000/a.mp4?delay=0.01&chunk=2000")); });
  std::thread b(
      [&] { second = create(handoff_payload("h-2", "/slow/20000/b.mp4?delay=0.01&chunk=2000")); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(fs::file_size(workspace / "handoffs/h-1/source/a.mp4"), 20000u);
  EXPECT_EQ(fs::file_size(workspace / "handoffs/h-2/source/b.mp4"), 20000u);
}

TEST_F(HandoffE2E, EditorLaunchStatuses) {
  fs::path editor = sandbox / "editor dir" / "JianyingPro.exe";
  fs::path marker = sandbox / "started";
  write_text(editor, "#!/bin/sh\npwd > '" + marker.string() + "'\n");
  fs::permissions(editor, fs::perms::owner_all);
  write_text(sandbox / "not-a-program", "just text");
  // Without the execute bit the file exists but can't be started, which must give "launch_failed"
  // and not "not_configured" as for a missing file or a folder.
  fs::permissions(sandbox / "not-a-program", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string executable, status;
  } cases[] = {{editor.string(), "launched"},
               {"", "not_configured"},
               {(sandbox / "missing.exe").string(), "not_configured"},
               {sandbox.path().string(), "not_configured"},
               {(sandbox / "not-a-program").string(), "launch_failed"}};
  int n = 0;
  for (const auto& c : cases) {
    // The editor path comes from the config at start, so each case needs a service of its own. In
    // the first round there is no process to stop yet.
    if (bridge.process) bridge.process->stop();
    start({{"jianying_executable", c.executable}});
    // The rounds share one workspace, so a repeated id would run into the source of the round
    // before and get 409.
    auto answer = create(handoff_payload("h-l" + std::to_string(n++), "/gen/5/a.mp4"));
    ASSERT_EQ(answer.status, 201);
    EXPECT_EQ(Json::parse(answer.body)["jianyingLaunchStatus"], c.status) << c.executable;
  }
  // The answer doesn't wait for the editor, so the marker may come later. The shell creates the
  // file before pwd writes to it, which is why existence alone is not enough.
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  EXPECT_EQ(read_text(marker), (sandbox / "editor dir").string() + "\n")
      << "runs in its own folder";
}

}  // namespace
}  // namespace tsly::test
