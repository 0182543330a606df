/*
 * Checks how the texts of a handoff record become paths below the workspace, and that a record
 * whose texts would lead elsewhere is refused. The cleaner tests feed single names to static
 * functions, while the fixture tests build a service on a temporary folder and ask it for the
 * handoff folder, manifest, export and source paths. Some of these also create the layout on disk
 * and read it back. The containment check comes before the paths are relied on, because some ids
 * enter a path uncleaned and the check is what stops them.
 */
#include "agent/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;

// A service whose workspace is a real temporary folder, and the texts of its paths below it.
class LayoutTest : public ::testing::Test {
 protected:
  // The variable is set before the service is built, so whatever is looked up through it during
  // construction resolves inside the sandbox.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (sandbox / "xdg").c_str(), 1);
    BridgeConfig config;
    config.workspace_dir = path_text(sandbox / "ws");
    service = std::make_unique<BridgeService>(config);
  }
  // The environment belongs to the whole process, so the variable is removed to keep it from
  // reaching later tests.
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  // The path text relative to the workspace, with "/" between components.
  std::string below(const fs::path& path) const {
    // Compared with "/" as the separator whatever the platform's own is.
    const char separator = static_cast<char>(fs::path::preferred_separator);
    const std::string text = path_text(path);
    // The separator is part of the prefix, so a sibling such as "ws2" is not taken for something
    // below "ws". The root itself also comes out as "outside: ...", since nothing follows it.
    const std::string root = path_text(service->root) + separator;
    if (text.rfind(root, 0) != 0) return "outside: " + text;
    std::string rest = text.substr(root.size());
    if (separator != '/') std::replace(rest.begin(), rest.end(), separator, '/');
    return rest;
  }

  // Declared before the service, so it is destroyed after it: the folder outlives the object that
  // works in it.
  test::Sandbox sandbox;
  std::unique_ptr<BridgeService> service;
};

// Cases fill this with designated initializers, which must follow the declaration order below. A
// field left out is an empty string, and that is how a case says the record lacks it.
struct Fields {
  std::string handoff_id, project_id, task_id, project_name, task_no, episode_code, scene_code,
      canvas_key, source_file_name;
};

// Copies just the texts that shape paths; the rest of the record keeps its defaults.
HandoffManifest record_of(const Fields& f) {
  HandoffManifest record;
  record.handoff_id = f.handoff_id;
  record.project_id = f.project_id;
  record.task_id = f.task_id;
  record.project_name = f.project_name;
  record.task_no = f.task_no;
  record.episode_code = f.episode_code;
  record.scene_code = f.scene_code;
  record.canvas_key = f.canvas_key;
  record.source_file_name = f.source_file_name;
  return record;
}

TEST_F(LayoutTest, WorkedExamples) {
  // With a project name and task number the folder is readable: "p1234567890" is cut to eight
  // characters in "Spring Film__p1234567", and a missing episode or scene becomes EP00 or SC00.
  // Otherwise the cleaned canvas key names the folder, or the handoff id if nothing is left of the
  // key. A canvas key moves the manifest to manifests/<id>.json, even the key "..." that cleans to
  // nothing. Readable folders have their own exports folder; the others use the workspace's.
  struct Case {
    Fields fields;
    std::string folder, manifest, exports, source;
  } cases[] = {
      {{.project_id = "p1234567890",
        .project_name = "Spring Film",
        .task_no = "T-12",
        .episode_code = "EP01",
        .scene_code = "SC03",
        .source_file_name = "shot.mov"},
       "handoffs/Spring Film__p1234567/EP01/SC03/T-12",
       "handoffs/Spring Film__p1234567/EP01/SC03/T-12/manifest.json",
       "handoffs/Spring Film__p1234567/EP01/SC03/T-12/exports",
       "handoffs/Spring Film__p1234567/EP01/SC03/T-12/source/shot.mov"},
      {{.handoff_id = "h-002",
        .project_id = "p1234567890",
        .project_name = "Spring Film",
        .task_no = "T-12",
        .canvas_key = "board/7 a",
        .source_file_name = "shot.mov"},
       "handoffs/Spring Film__p1234567/EP00/SC00/T-12",
       "handoffs/Spring Film__p1234567/EP00/SC00/T-12/manifests/h-002.json",
       "handoffs/Spring Film__p1234567/EP00/SC00/T-12/exports",
       "handoffs/Spring Film__p1234567/EP00/SC00/T-12/source/shot.mov"},
      {{.handoff_id = "h-003", .canvas_key = "board:42"},
       "handoffs/board_42",
       "handoffs/board_42/manifests/h-003.json",
       "exports",
       "handoffs/board_42/source/shot9.webm"},
      {{.handoff_id = "h-004"},
       "handoffs/h-004",
       "handoffs/h-004/manifest.json",
       "exports",
       "handoffs/h-004/source/shot9.webm"},
      {{.handoff_id = "h-005", .canvas_key = "..."},
       "handoffs/h-005",
       "handoffs/h-005/manifests/h-005.json",
       "exports",
       "handoffs/h-005/source/shot9.webm"},
      {{.project_id = "prj:01", .task_id = "t-77", .project_name = "A/B: C", .task_no = "..."},
       "handoffs/A_B_ C__prj_01/EP00/SC00/t-77",
       "handoffs/A_B_ C__prj_01/EP00/SC00/t-77/manifest.json",
       "handoffs/A_B_ C__prj_01/EP00/SC00/t-77/exports",
       "handoffs/A_B_ C__prj_01/EP00/SC00/t-77/source/shot9.webm"},
      {{.project_id = "..",
        .project_name = "Big   Project",
        .task_no = "T 1?",
        .episode_code = "EP01-EP02"},
       "handoffs/Big Project__project/EP01-EP02/SC00/T 1_",
       "handoffs/Big Project__project/EP01-EP02/SC00/T 1_/manifest.json",
       "handoffs/Big Project__project/EP01-EP02/SC00/T 1_/exports",
       "handoffs/Big Project__project/EP01-EP02/SC00/T 1_/source/shot9.webm"},
  };
  for (const Case& c : cases) {
    const HandoffManifest record = record_of(c.fields);
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(below(service->_handoff_dir(record)), c.folder);
    EXPECT_EQ(below(service->_manifest_path(record)), c.manifest);
    EXPECT_EQ(below(service->_export_dir(record)), c.exports);
    EXPECT_EQ(below(service->_source_path(record, "shot9.webm")), c.source);
    // The raw texts decide, not the cleaned ones. The task number "..." cleans to nothing, yet the
    // folder is still readable and its last part falls back to the task id, "t-77".
    const bool readable = !record.project_name.empty() && !record.task_no.empty();
    EXPECT_EQ(service->_readable_handoff_dir(record).has_value(), readable);
    EXPECT_EQ(containment_breach(*service, record, "shot9.webm"), std::nullopt);

    // The layout can be made on disk, and every piece lands where it was computed.
    fs::create_directories(service->_source_path(record, "shot9.webm").parent_path());
    // The manifest may lie in the handoff folder or in "manifests" below it, so its own parent is
    // created before the write.
    fs::create_directories(service->_manifest_path(record).parent_path());
    fs::create_directories(service->_export_dir(record));
    record.write_file(service->_manifest_path(record));
    // The expected path is put together from the sandbox and the literal text, so this does not
    // depend on the service computing the same path twice.
    EXPECT_TRUE(fs::is_regular_file(sandbox / "ws" / c.manifest));
    EXPECT_TRUE(fs::is_directory(sandbox / "ws" / c.exports));
  }
}

// Without a suggestion the name is the handoff id, "__" and "export.mp4". A suggested name
// replaces all of it and gets no prefix.
TEST_F(LayoutTest, ExportFileNames) {
  HandoffManifest record = record_of({.handoff_id = "h-1"});
  EXPECT_EQ(service->export_filename_prefix(record), "h-1__");
  EXPECT_EQ(service->export_filename(record), "h-1__export.mp4");
  record.suggested_export_filename = "EP01_SC03_V001.mp4";
  EXPECT_EQ(service->export_filename(record), "EP01_SC03_V001.mp4");
}

TEST(LayoutCleanerTest, SourceNames) {
  // The last component of the source counts, with either slash as separator, and the URL supplies
  // the whole name only when the source is empty. A name without an extension takes the URL's, or
  // ".mp4" if that has none: "rough cut" with "shot9.webm" gives "rough cut.webm". In "my.video."
  // the last dot is dropped, and ".video" then counts as the extension, so nothing is added. A
  // text with no usable name, such as "...", becomes "source".
  struct Case {
    std::string source, url, cleaned;
  } cases[] = {
      {"C:\\Users\\me\\Videos\\clip final.MOV", "raw.mp4", "clip final.MOV"},
      {"", "raw.mp4", "raw.mp4"},
      {"rough cut", "shot9.webm", "rough cut.webm"},
      {"a?b*c", "", "a_b_c.mp4"},
      {"...", "x.mov", "source.mov"},
      {".hidden", "", "hidden.mp4"},
      {"my.video.", "", "my.video"},
      {"D:", "x.mov", "source.mov"},
      {"", "", "source.mp4"},
      {"clip", "x.", "clip.mp4"},
      {"take 1", "a.b.mxf", "take 1.mxf"},
      {"a<>:\"|?*b", "", "a_b.mp4"},  // one run, one "_"
      {"/srv/media/", "", "media.mp4"},
      {"..", "x.mov", "source.mov"},
      {"tab\there", "", "tab\there.mp4"},    // other white space and controls stay
      {"clip", "/media/v.b:c", "clip.b_c"},  // no data-stream name through the URL's extension
      // Device names would open the device on Windows.
      {"NUL", "", "NUL_.mp4"},
      {"con.mov", "", "con_.mov"},
      {"", "COM1", "COM1_.mp4"},
      {"lpt9.tar.mp4", "", "lpt9_.tar.mp4"},
      {"COM10.mp4", "", "COM10.mp4"},
      {"CONSOLE.mp4", "", "CONSOLE.mp4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BridgeService::_safe_source_name(c.source, c.url), c.cleaned)
        << c.source << " | " << c.url;
  }
}

TEST(LayoutCleanerTest, CanvasKeys) {
  // A run of characters outside the permitted set becomes one "_", so the two Chinese characters
  // of the second key give a single one. Dots at the ends are dropped, and the result is cut at
  // 180 characters. The dots go after the cut as well: 179 letters and ".x" are cut to 180, which
  // ends in a dot, leaving 179. An empty result tells the caller to use another name.
  struct Case {
    std::string key, cleaned;
  } cases[] = {
      {"  Shot 01/A  ", "Shot_01_A"},
      {"镜头-01", "_-01"},
      {"..a..", "a"},
      {"...", ""},
      {"a\tb", "a_b"},
      {"", ""},
      {std::string(200, 'k'), std::string(180, 'k')},
      {"..\\..\\x", "_.._x"},
      {"aux", "aux_"},
      {"PRN.board", "PRN_.board"},
      {std::string(179, 'k') + ".x", std::string(179, 'k')},  // no dot left by the cut
  };
  for (const Case& c : cases) EXPECT_EQ(BridgeService::_safe_canvas_key(c.key), c.cleaned) << c.key;
}

TEST(LayoutCleanerTest, FolderNames) {
  // Runs of white space, the ideographic space included, become one space, and the fallback is
  // used when nothing is left. The limit is 120 code points, not bytes: one Chinese character and
  // 119 letters fit, although they take 122 bytes. A fallback is shortened and has device names
  // mended, but its slashes and ".." stay, so an id passed this way still needs the containment
  // check.
  struct Case {
    std::string value, fallback, cleaned;
  } cases[] = {
      {"Big    Project \t", "x", "Big Project"},
      {"what?", "x", "what_"},
      {"..", "EP00", "EP00"},
      {"a\u3000\u3000b", "x", "a b"},
      {"", std::string(130, 'f'), std::string(120, 'f')},
      {"", "a/../b", "a/../b"},  // the fallback is not cleaned
      {"镜" + std::string(200, 'x'), "x", "镜" + std::string(119, 'x')},
      {" . a . ", "x", "a"},
      // No dot or space left at the end by the cut: Windows would drop it.
      {std::string(119, 'x') + ".y", "x", std::string(119, 'x')},
      {std::string(118, 'x') + " .y", "x", std::string(118, 'x')},
      {"NUL", "x", "NUL_"},
      {"Lpt3.final", "x", "Lpt3_.final"},
      {"", "CON", "CON_"},
      {"nul x", "x", "nul x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BridgeService::_safe_directory_name(c.value, c.fallback), c.cleaned) << c.value;
  }
}

TEST_F(LayoutTest, ContainmentNamesTheKeyThatBreaksIt) {
  // A breach is the key of the record text at fault; no value means the record is accepted.
  // Staying below the handoffs folder is not enough, since the manifest must also stay in the
  // record's own folder. With canvas key "board", the id "../../x" gives
  // handoffs/board/manifests/../../x.json, which resolves to handoffs/x.json and is refused. For
  // the task id, four ".." climb from SC00 past the handoffs folder and are refused, while one
  // ends in EP00 and passes.
  struct Case {
    Fields fields;
    std::optional<std::string> breach;
    std::string folder;  // when it passes
  } cases[] = {
      {{.handoff_id = ".."}, "handoffId", ""},
      {{.handoff_id = "."}, "handoffId", ""},
      {{.handoff_id = "/x"}, "handoffId", ""},
      {{.handoff_id = "\\x"}, "handoffId", ""},
      {{.handoff_id = "C:"}, "handoffId", ""},
      {{.handoff_id = "C:x"}, "handoffId", ""},
      {{.handoff_id = "a/../.."}, "handoffId", ""},
      {{.handoff_id = "a/b"}, std::nullopt, "handoffs/a/b"},
      {{.handoff_id = "a\\..\\b"}, std::nullopt, "handoffs/b"},
      // A case variant of the handoffs folder is another folder on a case-sensitive disk.
      {{.handoff_id = "../HANDOFFS/x"}, "handoffId", ""},
      {{.handoff_id = "/x", .canvas_key = "board"}, "handoffId", ""},
      {{.handoff_id = "../../x", .canvas_key = "board"}, "handoffId", ""},
      {{.handoff_id = "..", .canvas_key = "board"}, std::nullopt, "handoffs/board"},  // "...json"
      {{.handoff_id = "sub/h-1", .canvas_key = "board"}, std::nullopt, "handoffs/board"},
      {{.task_id = "../../../../x", .project_name = "P", .task_no = "..."}, "taskId", ""},
      {{.task_id = "../x", .project_name = "P", .task_no = "..."},
       std::nullopt,
       "handoffs/P__project/EP00/x"},  // one level higher, still inside
      {{.task_id = "C:x", .project_name = "P", .task_no = "..."}, "taskId", ""},
      {{.task_id = "/abs", .project_name = "P", .task_no = "?"},
       std::nullopt,
       "handoffs/P__project/EP00/SC00/_"},  // the task number wins, the id does not enter
      {{.handoff_id = "../../x",
        .task_id = "t",
        .project_name = "P",
        .task_no = "T",
        .canvas_key = "c"},
       "handoffId",
       ""},  // the manifest name leaves the readable folder
      // Record texts that enter a path as they were sent must not name a device either.
      {{.handoff_id = "NUL"}, "handoffId", ""},
      {{.handoff_id = "a/com1.txt"}, "handoffId", ""},
      {{.handoff_id = "con", .canvas_key = "board"}, "handoffId", ""},
      {{.task_id = "AUX", .project_name = "P", .task_no = "..."}, "taskId", ""},
      {{.task_id = "nul", .project_name = "P", .task_no = "NUL"},
       std::nullopt,
       "handoffs/P__project/EP00/SC00/NUL_"},  // a cleaned task number is mended instead
  };
  for (const Case& c : cases) {
    const HandoffManifest record = record_of(c.fields);
    SCOPED_TRACE(testing::Message() << "id " << record.handoff_id << " task " << record.task_id);
    EXPECT_EQ(containment_breach(*service, record), c.breach);
    // The folder is compared just for accepted records; the refused cases leave it empty.
    if (!c.breach) {
      EXPECT_EQ(below(service->_handoff_dir(record)), c.folder);
    }
  }
}

// Whatever the texts hold, a layout either is refused or stays inside the workspace, and every
// cleaned name is one real component.
TEST_F(LayoutTest, HostileTextsNeverLeaveTheWorkspace) {
  // The texts mix climbing with both kinds of slash, drive and server prefixes, control
  // characters, bytes that are not UTF-8, and lengths far over the name limits. The
  // percent-encoded dots are there to show that they stay plain text.
  const std::string hostile[] = {
      "..",
      ".",
      "...",
      "<>:\"/\\|?*",
      std::string(10000, 'n'),
      std::string(5000, '.') + "/" + std::string(5000, '.'),
      "\x01\x02\x1f\x7f",
      "a\\..//..\\b",
      "..\\..\\..\\..\\..\\etc",
      "a/../../../../../../../tmp/x",
      "C:x",
      "C:\\Windows",
      "\\\\server\\share\\x",
      "~/x",
      " \u3000.. \u3000",
      "\xff\xfe/..",
      "镜头/../../..",
      "%2e%2e/%2e%2e",
  };
  const std::string fields[] = {"handoff_id", "task_id", "project_id", "project_name", "task_no",
                                "episode",    "scene",   "canvas_key", "source"};
  for (const std::string& text : hostile) {
    for (const std::string& field : fields) {
      // The ids start out harmless, so a case tests one hostile field at a time.
      Fields f{.handoff_id = "h-1", .project_id = "p1", .task_id = "t1"};
      // The task id enters the path only as a fallback, so the task number has to be one that
      // cleans to nothing. The comma joins both assignments under the one condition, here and in
      // the lines below.
      if (field == "task_id") f.project_name = "P", f.task_no = "...";
      if (field == "handoff_id") f.handoff_id = text;
      if (field == "task_id") f.task_id = text;
      // The project id, episode and scene are parts of the readable folder, so their cases also
      // set a project name and task number; without these the hostile text would not reach the
      // path.
      if (field == "project_id") f.project_id = text, f.project_name = "P", f.task_no = "T";
      if (field == "project_name") f.project_name = text, f.task_no = "T";
      if (field == "task_no") f.project_name = "P", f.task_no = text;
      if (field == "episode") f.project_name = "P", f.task_no = "T", f.episode_code = text;
      if (field == "scene") f.project_name = "P", f.task_no = "T", f.scene_code = text;
      if (field == "canvas_key") f.canvas_key = text;
      if (field == "source") f.source_file_name = text;
      const HandoffManifest record = record_of(f);
      // Shortened because some texts are about 10000 bytes long.
      SCOPED_TRACE(field + " = " + testing::PrintToString(text.substr(0, 40)));

      // Refusal is a valid outcome, so the checks below apply to accepted records. The hostile
      // text also stands in for the source URL, here and in the source path.
      if (containment_breach(*service, record, text)) continue;
      const fs::path folder = service->_handoff_dir(record);
      for (const fs::path& path :
           {folder, service->_manifest_path(record), service->_source_path(record, text),
            service->_export_dir(record)}) {
        // Works on the text alone, so nothing has to exist on disk. A path outside the root would
        // show up as ".." parts, and an empty result means that no relative path could be formed.
        const fs::path relative = path.lexically_relative(service->root);
        ASSERT_FALSE(relative.empty()) << path;
        for (const fs::path& part : relative) {
          ASSERT_NE(part, "..") << path;
          ASSERT_NE(part, ".") << path;
        }
      }
      // The record must get a folder of its own; "." would mean that it was given the shared
      // handoffs folder itself.
      EXPECT_NE(folder.lexically_relative(service->handoffs_dir), ".");
      const fs::path source = service->_source_path(record, text);
      // The source file lies directly in "source", which shows that its name added exactly one
      // component.
      EXPECT_EQ(source.parent_path(), folder / "source");
      const std::string name = path_text(source.filename());
      EXPECT_TRUE(is_valid_utf8(name));
      EXPECT_EQ(name.find_first_of("/\\:*?\"<>|"), std::string::npos) << name;
    }
  }
}

TEST_F(LayoutTest, ReadableFolderNamesStayShort) {
  const std::string long_text(10000, 'x');
  // The task number "..." cleans to nothing, so the long task id becomes the last folder and the
  // length limit is tested on a fallback too.
  const HandoffManifest record = record_of({.project_id = long_text,
                                            .task_id = long_text,
                                            .project_name = long_text,
                                            .task_no = "...",
                                            .episode_code = long_text,
                                            .scene_code = long_text});
  ASSERT_EQ(containment_breach(*service, record), std::nullopt);
  const fs::path relative = service->_handoff_dir(record).lexically_relative(service->handoffs_dir);
  std::vector<std::size_t> lengths;
  // Counted in code points, the unit in which the names are cut.
  for (const fs::path& part : relative) lengths.push_back(code_point_count(path_text(part)));
  // The first part is 120 characters of project name, "__" and eight of the project id, 130 in
  // all. Episode, scene and task id are cut to 120 each.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{130, 120, 120, 120}));
}

TEST_F(LayoutTest, SharedFolders) {
  // The two records differ in the handoff id alone. It does not enter a readable layout without a
  // canvas key, so both get the same folder, manifest and exports.
  const Fields same{.project_id = "p1",
                    .project_name = "Film",
                    .task_no = "T-1",
                    .episode_code = "EP01",
                    .scene_code = "SC01"};
  HandoffManifest first = record_of(same), second = record_of(same);
  first.handoff_id = "h-a";
  second.handoff_id = "h-b";
  ASSERT_EQ(service->_handoff_dir(first), service->_handoff_dir(second));
  ASSERT_EQ(service->_manifest_path(first), service->_manifest_path(second));
  ASSERT_EQ(service->_export_dir(first), service->_export_dir(second));
  fs::create_directories(service->_handoff_dir(first));
  first.write_file(service->_manifest_path(first));
  second.write_file(service->_manifest_path(second));
  EXPECT_EQ(BridgeService::_load_manifest(service->_manifest_path(first)).handoff_id, "h-b")
      << "the later creation replaces the earlier manifest";

  // With a canvas key the folder is shared as well, but the id names the manifest file, so neither
  // record overwrites the other.
  HandoffManifest a = record_of({.handoff_id = "h-a", .canvas_key = "board 7"});
  HandoffManifest b = record_of({.handoff_id = "h-b", .canvas_key = "board 7"});
  ASSERT_EQ(service->_handoff_dir(a), service->_handoff_dir(b));
  EXPECT_EQ(below(service->_manifest_path(a)), "handoffs/board_7/manifests/h-a.json");
  EXPECT_EQ(below(service->_manifest_path(b)), "handoffs/board_7/manifests/h-b.json");
  for (const HandoffManifest* record : {&a, &b}) {
    fs::create_directories(service->_manifest_path(*record).parent_path());
    record->write_file(service->_manifest_path(*record));
  }
  // Both are read after both writes; reading the first one earlier would not show that it survived
  // the second.
  EXPECT_EQ(BridgeService::_load_manifest(service->_manifest_path(a)).handoff_id, "h-a");
  EXPECT_EQ(BridgeService::_load_manifest(service->_manifest_path(b)).handoff_id, "h-b");
}

}  // namespace
}  // namespace tsly
