// The real service with its workspace (or its config.json) on a full disk: a small tmpfs with a
// size limit, mounted by the test. Where mounting is not permitted (no CAP_SYS_ADMIN) each test
// is skipped and says why.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/json_form.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `bytes` mounted at `where` for the life of the object; `error` tells why not.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, std::size_t bytes) : where_(where) {
    fs::create_directories(where);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error = std::string("mounting a size-limited tmpfs needs CAP_SYS_ADMIN (root): ") +
              std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes a filler file until the disk has no byte left; removing it frees the disk again.
  void fill() {
    std::FILE* file = std::fopen((where_ / "filler").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(65536, 'f');
    for (std::size_t size = block.size(); size > 0;) {
      if (std::fwrite(block.data(), 1, size, file) != size) size /= 2;
    }
    std::fclose(file);
    ASSERT_EQ(free_bytes(), 0u);
  }
  void free_filler() { fs::remove(where_ / "filler"); }
  std::uintmax_t free_bytes() const {
    struct statvfs info {};
    ::statvfs(where_.c_str(), &info);
    return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
  }

  std::string error;

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Every file below `folder` whose name holds `part`.
std::vector<fs::path> files_named(const fs::path& folder, const std::string& part) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(part) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class FullDisk : public ::testing::Test {
 protected:
  // The disk of `bytes` at sandbox/disk; false (the test skipped) when it cannot be mounted.
  bool mount_disk(std::size_t bytes) {
    disk = std::make_unique<SmallDisk>(sandbox / "disk", bytes);
    return disk->mounted();
  }
  void start(Json fields = Json::object()) {
    Json config = {{"workspace_dir", (sandbox / "disk" / "workspace").string()},
                   {"platform_base_url", platform->base_url()},
                   {"export_poll_seconds", 0.5},
                   {"export_stable_seconds", 0}};
    for (const auto& [key, value] : fields.items()) config[key] = value;
    bridge = start_bridge(sandbox, config);
    workspace = sandbox / "disk" / "workspace";
  }
  RawAnswer create(const Json& body) {
    return post(bridge.port, "/v1/handoffs", body.dump(), {ALLOWED});
  }
  void SetUp() override { platform = std::make_unique<Platform>(sandbox); }

  Sandbox sandbox;
  std::unique_ptr<Platform> platform;
  // Declared after the sandbox: unmounted before the sandbox is removed.
  std::unique_ptr<SmallDisk> disk;
  RunningBridge bridge;
  fs::path workspace;
};

TEST_F(FullDisk, ADownloadThatFillsTheDiskFailsItsCreationAndTheServiceGoesOn) {
  if (!mount_disk(2 << 20)) GTEST_SKIP() << disk->error;
  start();
  const std::uintmax_t free_before = disk->free_bytes();

  const RawAnswer failed = create(handoff_payload("h-big", "/gen/8000000/big.mp4"));
  EXPECT_NE(failed.status, 201) << failed.body;
  const fs::path big_folder = workspace / "handoffs" / "h-big";
  EXPECT_TRUE(fs::is_directory(big_folder / "source")) << "laid out before the download";
  EXPECT_FALSE(fs::exists(big_folder / "manifest.json"));
  EXPECT_TRUE(fs::is_empty(big_folder / "source"));
  EXPECT_EQ(files_named(workspace, ".part"), std::vector<fs::path>{}) << "partial file removed";
  EXPECT_GE(disk->free_bytes() + 65536, free_before) << "the space is given back";

  const RawAnswer next = create(handoff_payload("h-small", "/gen/1000/small.mp4"));
  ASSERT_EQ(next.status, 201) << next.body;
  EXPECT_TRUE(fs::exists(workspace / "handoffs" / "h-small" / "manifest.json"));
  EXPECT_TRUE(bridge.process->running());
}

TEST_F(FullDisk, AManifestRewriteThatFailsLeavesThePreviousManifestByteForByte) {
  if (!mount_disk(1 << 20)) GTEST_SKIP() << disk->error;
  // Exports come to the service's export folder, off the full disk.
  const fs::path exports = sandbox / "exports";
  fs::create_directories(exports);
  start({{"jianying_export_dir", exports.string()}});
  // A source that is not fetched, so posting the handoff again only writes its manifest again.
  const Json body = handoff_payload("h-1", "urn:source:h-1");
  ASSERT_EQ(create(body).status, 201);
  const fs::path manifest = workspace / "handoffs" / "h-1" / "manifest.json";
  const std::string before = read_text(manifest);
  disk->fill();

  // A creation posted again: its manifest cannot be written.
  const RawAnswer again = create(body);
  EXPECT_NE(again.status, 201) << again.body;
  EXPECT_EQ(read_text(manifest), before);

  // A return: the platform takes the export, but its record cannot be written.
  write_text(sandbox / "export.tmp", "the finished cut");
  fs::rename(sandbox / "export.tmp", exports / "h-1__export.mp4");
  ASSERT_TRUE(wait_until([&] { return platform->uploads().size() >= 1; }, 20));
  ASSERT_TRUE(bridge.process->running());
  // The watcher records right after the platform's reply; a scan later it has surely tried.
  const std::size_t scans = platform->uploads().size();
  ASSERT_TRUE(wait_until([&] { return platform->uploads().size() > scans; }, 20))
      << "the unrecorded export is sent again at the next scan";
  EXPECT_EQ(read_text(manifest), before);
  // The watcher may be inside its next attempt, whose temporary file lives until the write fails.
  EXPECT_TRUE(wait_until([&] { return files_named(workspace, ".tmp-").empty(); }, 10))
      << "no temporary left";

  // Space again: the export is sent once more and recorded.
  disk->free_filler();
  ASSERT_TRUE(
      wait_until([&] { return Json::parse(read_text(manifest))["status"] == "returned"; }, 20));
  EXPECT_EQ(Json::parse(read_text(manifest))["returned_file"], "h-1__export.mp4");
  EXPECT_TRUE(bridge.process->running());
}

TEST_F(FullDisk, ConfigOnAFullDiskIsLeftIntact) {
  if (!mount_disk(256 << 10)) GTEST_SKIP() << disk->error;
  // Not in normal form (one line, a plain token), so a start writes it again.
  const fs::path config = sandbox / "disk" / "config.json";
  const std::string text = Json{
      {"workspace_dir", (sandbox / "workspace").string()},
      {"access_token", "plain-token"},
      {"listen_port",
       free_port()}}.dump();
  write_text(config, text);
  disk->fill();

  // The service's start: the rewrite fails and the file stays as it was.
  ChildProcess service(BRIDGE_BINARY, {"--config", config.string()}, sandbox_env(sandbox),
                       sandbox.path(), "bridge");
  const std::optional<int> status = service.wait(20);
  ASSERT_TRUE(status.has_value()) << "a start whose config.json cannot be written ends";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(service.stderr_text().find("config.json"), std::string::npos) << service.stderr_text();
  EXPECT_EQ(read_text(config), text);

  // The settings program's save writes config.json the same way.
  EXPECT_THROW(write_json_file(config, Json{{"workspace_dir", "elsewhere"}}), std::system_error);
  EXPECT_EQ(read_text(config), text);
  EXPECT_EQ(files_named(sandbox / "disk", ".tmp-"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace tsly::test
