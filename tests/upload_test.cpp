// The return upload against the stand-in platform: what is sent (URL, token, the five headers,
// the bytes), when nothing is sent, and how the platform's answers are read.

#include <gtest/gtest.h>

#include "agent/http_client.hpp"
#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "agent/watcher.hpp"
#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/handoff_record.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;

// Sends return uploads through a BridgeService over HTTP to a local test platform and checks what
// that platform recorded and what the caller got back. A test calls make() first, because
// `service` is null until then; record() and file() supply the manifest and the media,
// upload_returned_file() does the work, and platform.uploads() shows the requests that arrived.
// gtest builds a new fixture for each test, so recordings add up across the cases of one test but
// not between tests. One test calls the HTTP client directly, and another runs the export scanner
// with the upload as its callback.
class UploadTest : public ::testing::Test {
 protected:
  // Replaces the service, so a reference from an earlier call dangles after the next one. The
  // default limit is 4 GiB, a value that no longer fits 32 bits.
  BridgeService& make(const std::string& base_url, const std::string& access_token = "",
                      std::int64_t max_upload_bytes = 4294967296) {
    BridgeConfig config;
    config.workspace_dir = (sandbox / "ws").string();
    config.platform_base_url = base_url;
    config.access_token = access_token;
    config.max_upload_bytes = max_upload_bytes;
    service = std::make_unique<BridgeService>(config);
    return *service;
  }

  // The handoff token differs from the access tokens used in the tests, so a recorded bearer value
  // shows which of the two was chosen.
  static HandoffManifest record(const std::string& project_id = "p1",
                                const std::string& handoff_id = "h1") {
    HandoffManifest r = test::minimal_record(handoff_id, project_id);
    r.handoff_token = "hand-tok";
    return r;
  }

  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = sandbox / "out" / name;
    test::write_text(path, bytes);
    return path;
  }

  // The recorded headers of an upload that carry one of the five names, in order.
  static std::vector<std::pair<std::string, std::string>> our_headers(const Json& upload) {
    static const std::set<std::string> names = {"Authorization", "X-Jianying-Handoff-Token",
                                                "Content-Type", "Content-Length",
                                                "X-Jianying-Filename"};
    // The HTTP client may add headers of its own, such as Host, so the rest are dropped. The set
    // serves only for lookup: the result keeps the order of arrival, and a header sent twice
    // appears twice. Names must match in exact case.
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& header : upload["headers"]) {
      if (names.count(header[0].get<std::string>())) out.emplace_back(header[0], header[1]);
    }
    return out;
  }

  // The order of these members matters: the platform is constructed from the sandbox, so the
  // sandbox comes first. Destruction runs in reverse, service before platform before sandbox.
  test::Sandbox sandbox;
  test::Platform platform{sandbox};
  std::unique_ptr<BridgeService> service;
};

TEST_F(UploadTest, SendsTheFileWithTheFiveHeadersInOrder) {
  make(platform.base_url(), "access-tok");
  // 3145745 bytes: past several mebibytes and not a whole number of them, so sending in blocks has
  // to handle a short last one.
  const std::string bytes(3 * 1048576 + 17, 'v');
  fs::path path = file("样片 01.mp4", bytes);
  std::optional<Json> reply = service->returns().upload_returned_file(record(), path);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  Json uploads = platform.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const Json& upload = uploads[0];
  EXPECT_EQ(upload["method"], "POST");
  EXPECT_EQ(upload["path"], "/api/projects/p1/jianying-handoffs/h1/return");
  EXPECT_EQ(upload["size"], bytes.size());
  EXPECT_EQ(upload["sha256"], sha256_file(path));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Comparing whole vectors checks names, values, order and repeats at once. The file name travels
  // as its percent-encoded UTF-8 bytes: 样 is E6 A0 B7, 片 is E7 89 87, and the space becomes %20
  // rather than a plus sign.
  EXPECT_EQ(our_headers(upload), (Headers{{"Authorization", "Bearer access-tok"},
                                          {"X-Jianying-Handoff-Token", "hand-tok"},
                                          {"Content-Type", "video/*"},
                                          {"Content-Length", std::to_string(bytes.size())},
                                          {"X-Jianying-Filename", "%E6%A0%B7%E7%89%87%2001.mp4"}}));
}

TEST_F(UploadTest, FileNameHeaderIsPercentEncoded) {
  make(platform.base_url());
  struct Case {
    const char* name;
    const char* header;
  } cases[] = {{"EP01_SC02_V003.mp4", "EP01_SC02_V003.mp4"},
               {"a+b#c%d.mov", "a%2Bb%23c%25d.mov"},
               {"~x-y.z_w.webm", "~x-y.z_w.webm"}};
  for (const Case& c : cases) {
    service->returns().upload_returned_file(record(), file(c.name, "v"));
    // The first back() is the newest upload, since earlier cases stay recorded; the second is the
    // file name, the last of the five headers.
    EXPECT_EQ(our_headers(platform.uploads().back()).back().second, c.header) << c.name;
  }
}

TEST_F(UploadTest, ReturnUrlAndBearerToken) {
  const std::string base = platform.base_url();
  const std::string port = std::to_string(platform.port());
  struct Case {
    const char* what;
    std::string base_url;
    std::string access_token;
    std::string return_url;
    std::string project_id, handoff_id;
    std::string path;
    std::string bearer;
  } cases[] = {
      {"derived URL, platform token", base, "acc", "", "p1", "h1",
       "/api/projects/p1/jianying-handoffs/h1/return", "acc"},
      {"trailing slashes of the base URL", base + "///", "acc", "", "p1", "h1",
       "/api/projects/p1/jianying-handoffs/h1/return", "acc"},
      {"ids are single path segments", base, "acc", "", "a/b c", "h?#1",
       "/api/projects/a%2Fb%20c/jianying-handoffs/h%3F%231/return", "acc"},
      {"full stops alone are encoded", base, "acc", "", ".", "..",
       "/api/projects/%2E/jianying-handoffs/%2E%2E/return", "acc"},
      {"unreserved characters stay", base, "acc", "", "A-z.0_~", "镜",
       "/api/projects/A-z.0_~/jianying-handoffs/%E9%95%9C/return", "acc"},
      {"no access token: the handoff token", base, "", "", "p1", "h1",
       "/api/projects/p1/jianying-handoffs/h1/return", "hand-tok"},
      {"return URL without base URL: the handoff token", "", "acc", base + "/return/x", "p1", "h1",
       "/return/x", "hand-tok"},
      {"return URL on another host: the handoff token", base, "acc",
       "http://localhost:" + port + "/return/y", "p1", "h1", "/return/y", "hand-tok"},
      {"return URL of the platform's origin: the platform token", base, "acc",
       "HTTP://127.0.0.1:" + port + "/return/z", "p1", "h1", "/return/z", "acc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.base_url, c.access_token);
    HandoffManifest r = record(c.project_id, c.handoff_id);
    r.return_url = c.return_url;
    ASSERT_TRUE(service->returns().upload_returned_file(r, file("cut.mp4", "v")));
    const Json upload = platform.uploads().back();
    EXPECT_EQ(upload["path"], c.path);
    EXPECT_EQ(our_headers(upload).front().second, "Bearer " + c.bearer);
  }
}

TEST_F(UploadTest, WhenNothingIsSent) {
  const std::string base = platform.base_url();
  struct Case {
    const char* what;
    std::string base_url;
    std::string token;
    std::int64_t limit;
    std::size_t size;
    const char* failure;  // nullptr: no result and no failure
  } cases[] = {
      {"no handoff token, over the limit", base, "", 3, 10, "handoff h1 has no handoff token"},
      {"no URL at all", "", "tok", 100, 10, nullptr},
      {"one byte over the limit, without URLs", "", "tok", 9, 10,
       "Returned media exceeds the configured upload limit."},
      {"one byte over the limit", base, "tok", 9, 10,
       "Returned media exceeds the configured upload limit."},
      {"a token that would forge a header", base, "tok\r\nX-Evil: 1", 100, 10,
       "the value of header Authorization holds a control character"},
  };
  // The cases also fix the order of the checks. Without a token, 10 bytes against a limit of 3
  // still reports the token, so that check precedes the size. Over the limit without a URL is a
  // failure, not an empty result, so the size precedes the URL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With no access token the handoff token becomes the bearer, which is why the forged value is
    // reported under Authorization.
    make(c.base_url, "", c.limit);
    HandoffManifest r = record();
    r.handoff_token = c.token;
    fs::path path = file("cut.mp4", std::string(c.size, 'v'));
    if (c.failure == nullptr) {
      EXPECT_FALSE(service->returns().upload_returned_file(r, path));
    } else {
      try {
        service->returns().upload_returned_file(r, path);
        ADD_FAILURE() << "no failure";
      } catch (const TransferFailure& e) {
        EXPECT_STREQ(e.what(), c.failure);
      } catch (const NoHandoffToken& e) {
        EXPECT_STREQ(e.what(), c.failure);
      }
    }
  }
  // Counted over all cases above, and before the next upload, which does reach the platform.
  EXPECT_EQ(platform.requests().size(), 0u);

  make(base, "", 10);
  EXPECT_TRUE(
      service->returns().upload_returned_file(record(), file("cut.mp4", std::string(10, 'v'))))
      << "a file of exactly the limit is sent";
}

TEST_F(UploadTest, TheReplyDecidesTheResult) {
  make(platform.base_url());
  fs::path path = file("cut.mp4", "video");
  // The status is judged before the body: 404 and 302 fail as transfers although "{}" is valid
  // JSON. With a success status any JSON value is returned as it is, even 0, except null, which
  // gives an empty result. An empty body is not JSON and fails to decode.
  struct Case {
    Json reply;
    std::optional<Json> result;  // when no failure
    enum { none, transfer, decode } failure;
  } cases[] = {
      {{{"body", "{}"}}, Json::object(), Case::none},
      {{{"body", "[1, 2]"}}, Json::array({1, 2}), Case::none},
      {{{"status", 201}, {"body", "\"taken\""}}, Json("taken"), Case::none},
      {{{"body", "0"}}, Json(0), Case::none},
      {{{"body", "null"}}, std::nullopt, Case::none},
      {{{"body", ""}}, std::nullopt, Case::decode},
      {{{"body", "not json"}}, std::nullopt, Case::decode},
      {{{"status", 500}}, std::nullopt, Case::transfer},
      {{{"status", 404}, {"body", "{}"}}, std::nullopt, Case::transfer},
      {{{"status", 302}, {"body", "{}"}}, std::nullopt, Case::transfer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump().substr(0, 80));
    platform.control("reply", c.reply);
    switch (c.failure) {
      case Case::none:
        EXPECT_EQ(service->returns().upload_returned_file(record(), path), c.result);
        break;
      case Case::transfer:
        EXPECT_THROW(service->returns().upload_returned_file(record(), path), TransferFailure);
        break;
      case Case::decode:
        EXPECT_THROW(service->returns().upload_returned_file(record(), path), DecodeFailure);
        break;
    }
  }
}

TEST_F(UploadTest, TheReplyBodyIsReadUpToOneMebibyte) {
  make(platform.base_url());
  fs::path path = file("cut.mp4", "video");
  struct Case {
    std::size_t size;  // of the whole reply body, a JSON text
    bool taken;
  } cases[] = {{MAX_REPLY_BYTES, true}, {MAX_REPLY_BYTES + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The two quotes of the JSON string count towards the body, so size - 2 letters make a body of
    // exactly `size` bytes.
    const std::string text(c.size - 2, 'x');
    // Too large for a command line: posted from a file.
    const fs::path mode = sandbox / "reply.json";
    test::write_text(mode, Json{{"body", "\"" + text + "\""}}.dump());
    // --data-binary sends the file unchanged, and -f turns an HTTP error into a non-zero exit, so
    // a refused control request stops the test here. The single quotes protect spaces in the path,
    // but a single quote in it would end the argument.
    const std::string command = "curl -s -f -o /dev/null --max-time 10 --data-binary @'" +
                                mode.string() + "' '" + platform.base_url() + "/control/reply'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    if (c.taken) {
      EXPECT_EQ(service->returns().upload_returned_file(record(), path), Json(text));
    } else {
      EXPECT_THROW(service->returns().upload_returned_file(record(), path), TransferFailure);
    }
  }
}

TEST_F(UploadTest, UnusableUrlsAndUnreachablePlatformsFailAsTransfers) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
  // In order: a URL without scheme and host, a scheme that is not HTTP, no host, a port where
  // nothing should listen, and a redirect. A 307 keeps method and body, so a client that followed
  // it would leave an upload at /return/x, which the count after the loop would show.
  struct Case {
    std::string base_url;
    std::string return_url;
  } cases[] = {{"", "/relative/return"},
               {"", "ftp://127.0.0.1/x"},
               {"", "http://"},
               {closed, ""},
               {platform.base_url(), "http://127.0.0.1:" + std::to_string(platform.port()) +
                                         "/redirect/307?to=%2Freturn%2Fx"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url + " " + c.return_url);
    make(c.base_url);
    HandoffManifest r = record();
    r.return_url = c.return_url;
    EXPECT_THROW(service->returns().upload_returned_file(r, file("cut.mp4", "v")), TransferFailure);
  }
  EXPECT_EQ(platform.uploads().size(), 0u) << "redirects are not followed";
}

TEST_F(UploadTest, AFileThatEndsBeforeItsAnnouncedLengthFailsAtOnce) {
  make(platform.base_url());
  const fs::path path = file("cut.mp4", std::string(1000, 'v'));
  // Announced longer than it is, as when the file is cut short after its size was read; a
  // connection left waiting for the rest would only end at the time-out.
  try {
    // Called directly because the announced length is an argument here: 5000 bytes promised, 1000
    // in the file.
    http_post_file(platform.base_url() + "/return/cut", {{"Content-Type", "video/*"}}, path, 5000,
                   600);
    ADD_FAILURE() << "the upload should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("ended before its announced length"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(platform.uploads().size(), 0u);
}

TEST_F(UploadTest, BytesThatAreNotTheCheckedContentFailTheUpload) {
  make(platform.base_url());
  const fs::path path = file("cut.mp4", "final video");
  // The last argument is the hash the content is expected to have. Passing that of another file
  // stands for content that changed after its check; the file's own hash then goes through.
  EXPECT_THROW(
      service->returns().upload_returned_file(record(), path, sha256_file(file("x.mp4", "other"))),
      TransferFailure);
  EXPECT_TRUE(service->returns().upload_returned_file(record(), path, sha256_file(path)));
}

TEST_F(UploadTest, AnExportOverwrittenDuringItsUploadIsNotRecorded) {
  // The scanner with the real upload as its callback; the editor writes the file again after
  // it was checked and while it is sent. A file that has settled is checked by its stamp after
  // the upload, one still fresh by hashing the bytes sent: both catch the new content.
  test::ScopedConfigHome config_home(sandbox / "xdg");
  BridgeConfig config;
  config.workspace_dir = (sandbox / "ws").string();
  config.platform_base_url = platform.base_url();
  // Lets one scan take an export at once instead of waiting for it to stay unchanged.
  config.export_stable_seconds = 0.0;
  bool overwrite = true;
  // The callback needs the service that is still being constructed, so it captures this pointer by
  // reference. It must be set before the first scan, and it is declared before `scanner` so that
  // it outlives the callback.
  BridgeService* self = nullptr;
  BridgeService scanner(
      config, [&](const HandoffManifest& manifest, const fs::path& path, const std::string& sha256,
                  const std::optional<FileStamp>& settled_stamp) {
        // Both texts have 13 bytes, so the size cannot give the change away; only the stamp or the
        // hash can.
        if (overwrite) test::write_text(path, "first versiox");  // the same size
        return self->returns().upload_returned_file(manifest, path, sha256, settled_stamp);
      });
  self = &scanner;
  std::size_t sent = 0;
  for (const bool settled_file : {false, true}) {
    SCOPED_TRACE(settled_file ? "settled" : "fresh");
    // Each round has its own handoff, so the second starts with a manifest not yet returned. The
    // export's file name begins with the handoff id.
    HandoffManifest r = record("p1", settled_file ? "H8" : "H7");
    const fs::path manifest_path = scanner.layout().manifest_path(r);
    fs::create_directories(manifest_path.parent_path());
    r.write_file(manifest_path);
    const fs::path path = scanner.layout().exports_dir() / (r.handoff_id + "__export.mp4");
    test::write_text(path, "first version");
    if (settled_file) {
      // Waits until the stamp is old enough to count as settled, so that this round takes the
      // stamp check and not the hash check.
      ASSERT_TRUE(
          test::wait_until([&] { return settled(file_stamp(path), wall_clock_seconds()); }));
    }
    overwrite = true;
    std::vector<ScanFailure> failures;
    // A failed upload does not throw out of the scan: the export is missing from the result and
    // the exception is kept in `failures`, to be rethrown for its type. The manifest stays "sent",
    // so a later scan can take the file again.
    EXPECT_EQ(scanner.watcher().scan_exports(&failures), std::vector<fs::path>{});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(failures[0].failure), TransferFailure);
    EXPECT_EQ(HandoffManifest::read_file(manifest_path).status, "sent");

    overwrite = false;
    // The file now holds the overwritten text and stays still, so this upload succeeds. In the
    // second round only the H8 export is listed: H7, already returned, is not taken again.
    EXPECT_EQ(scanner.watcher().scan_exports(), std::vector<fs::path>{path}) << "taken again";
    const HandoffManifest stored = HandoffManifest::read_file(manifest_path);
    EXPECT_EQ(stored.returned_sha256, sha256_file(path));
    const Json uploads = platform.uploads();
    // Each round adds two uploads, because the rejected one had reached the platform too: 2 after
    // the first round, 4 after the second. The last one must carry the hash stored in the
    // manifest.
    sent += 2;
    ASSERT_EQ(uploads.size(), sent);
    EXPECT_EQ(uploads[sent - 1]["sha256"], stored.returned_sha256);
  }
}

// The platform is reachable and the record complete, so the absent file is the only cause of
// failure, and it surfaces as std::system_error.
TEST_F(UploadTest, AMissingFileFailsAsFileAccess) {
  make(platform.base_url());
  EXPECT_THROW(service->returns().upload_returned_file(record(), sandbox / "gone.mp4"),
               std::system_error);
}

}  // namespace
}  // namespace tsly
