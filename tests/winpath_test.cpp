/*
 * Pins down the text-level path rules of winpath with tables of inputs and expected results, so
 * Windows-style paths can be checked on any platform without touching the disk. Most tests loop
 * over a local table and stream the input into a non-fatal EXPECT, so one bad row is reported by
 * its path and the remaining rows still run. The rules overlap: separators may be mixed, "."
 * vanishes, and ".." cancels a preceding name but not a root. A change to how roots or dots are
 * parsed can therefore fail several tests at once.
 */
#include "common/winpath.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"

namespace tsly::winpath {
namespace {

// A root yields no last component, and a UNC root includes its share, so \\server\share gives an
// empty result while //server/share/in/x.mp4 gives x.mp4. Trailing separators and "." are skipped,
// but ".." is returned as it stands rather than resolved: a/.. gives "..", not an empty string.
TEST(WinpathTest, LastComponent) {
  struct Case {
    std::string path, last;
  } cases[] = {
      {"C:\\Users\\me\\Videos\\clip final.MOV", "clip final.MOV"},
      {"/media/", "media"},
      {"media", "media"},
      {"D:", ""},
      {"D:\\", ""},
      {"C:x.mov", "x.mov"},
      {"\\\\server\\share", ""},
      {"\\\\server\\share\\", ""},
      {"//server/share/in/x.mp4", "x.mp4"},
      {"a\\b/c", "c"},
      {"a/./.", "a"},
      {"a/..", ".."},
      {"./", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(last_component(c.path), c.last) << c.path;
}

// The last dot counts only with text on both sides of it, so .hidden and my.video. have no
// extension. The dot is part of the result and letter case is kept.
TEST(WinpathTest, Extension) {
  struct Case {
    std::string name, extension;
  } cases[] = {
      {"clip final.MOV", ".MOV"},
      {"a.b.mxf", ".mxf"},
      {"my.video", ".video"},
      {".hidden", ""},
      {"my.video.", ""},
      {"noext", ""},
      {".", ""},
      {"..", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extension(c.name), c.extension) << c.name;
}

TEST(WinpathTest, AbsoluteOrDriveBound) {
  // The drive mark is one character before the colon, not one byte: é takes two bytes in UTF-8,
  // yet é:x is drive-bound. It need not be a letter either, as 1: shows.
  for (const char* text : {"/x", "\\x", "\\\\srv\\s", "C:", "C:x", "c:\\x", "é:x", "1:"}) {
    EXPECT_TRUE(is_absolute_or_drive_bound(text)) << text;
  }
  // In ab:c the colon comes after two characters, so it marks no drive.
  for (const char* text : {"", "a", "a/b", "ab:c", "..", "./x", "é"}) {
    EXPECT_FALSE(is_absolute_or_drive_bound(text)) << text;
  }
}

// What a surplus ".." does depends on the root. C:a\..\..\b has a drive but no root: the first
// ".." cancels a, the second has nothing left to cancel and stays, giving C:..\b. With a root, as
// in C:\..\x, it is dropped.
TEST(WinpathTest, NormalForm) {
  struct Case {
    std::string path, normal;
  } cases[] = {
      {"D:/Work//bridge/./handoffs/", "D:\\Work\\bridge\\handoffs"},
      {"a/b/../c", "a\\c"},
      {"a/../..", ".."},
      {"../x", "..\\x"},
      {"/a/../../x", "\\x"},  // ".." stops at the root
      {"C:\\..\\x", "C:\\x"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
      {"/tmp/ws/handoffs", "\\tmp\\ws\\handoffs"},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normal_form(c.path), c.normal) << c.path;
}

TEST(WinpathTest, InsideComparesComponentsWithLetterCaseIgnored) {
  struct Case {
    std::string path, folder;
    bool inside;
    bool inside_exact;
  } cases[] = {
      {"D:\\Work\\bridge\\handoffs\\h-1", "d:/work/BRIDGE/handoffs/", true, false},
      {"D:\\Work\\handoffs\\h-1", "D:\\Work\\handoffs", true, true},
      {"D:\\Work\\handoffs", "D:\\Work\\handoffs", false, false},  // equal is not inside
      {"D:\\Work\\handoffs\\.", "D:\\Work\\handoffs", false, false},
      {"D:\\Work\\handoffs\\a\\..\\..\\x", "D:\\Work\\handoffs", false, false},
      {"D:\\Work\\handoffsX\\a", "D:\\Work\\handoffs", false, false},  // a prefix, not a folder
      {"E:\\Work\\handoffs\\a", "D:\\Work\\handoffs", false, false},
      {"\\Work\\handoffs\\a", "Work\\handoffs", false, false},  // rooted vs relative
      {"C:\\STRASSE\\x", "c:\\straße", true, false},            // full case folding
      {"/ws/handoffs/../HANDOFFS/x", "/ws/handoffs", true, false},
      {"x", "", true, true},
      {"..\\x", "", false, false},
      {"..\\..\\x", "..", false, false},
      {"\\\\srv\\share\\a", "\\\\SRV\\share", true, false},
  };
  // Both modes run on each row, so a row that is true then false differs only in letter case or
  // folding. Dots are resolved before comparing: D:\Work\handoffs\a\..\..\x becomes D:\Work\x,
  // which is outside. A leading ".." left over after the folder's own components also means
  // outside, hence ..\..\x is not in "..".
  for (const Case& c : cases) {
    EXPECT_EQ(is_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
    EXPECT_EQ(is_inside(c.path, c.folder, LetterCase::exact), c.inside_exact)
        << c.path << " in " << c.folder;
  }
}

// Text that looks absolute is still appended below the folder, since its leading separators are
// dropped and C:x becomes an ordinary name. ".." may climb out of the folder, though: from
// /ws/handoffs, a/../../x cancels a, then handoffs, and ends at /ws/x. Only the root stops it.
TEST(WinpathTest, JoinTreatsEverySeparatorAndNeverLeavesTheRoot) {
  namespace fs = std::filesystem;
  // In the platform's own form: "\\" separators on Windows.
  auto native = [](const std::string& text) {
    return path_text(path_from_text(text).make_preferred());
  };
  const fs::path folder = fs::path("/ws/handoffs").make_preferred();
  struct Case {
    std::string text, joined;
  } cases[] = {
      {"a\\b/c", "/ws/handoffs/a/b/c"},
      {"/etc/passwd", "/ws/handoffs/etc/passwd"},
      {"C:x", "/ws/handoffs/C:x"},
      {"\\\\srv\\share", "/ws/handoffs/srv/share"},
      {"a/../../x", "/ws/x"},
      {"../../../../../..", "/"},
      {"./a//./b/", "/ws/handoffs/a/b"},
      {".", "/ws/handoffs"},
      {"", "/ws/handoffs"},
      {"镜头 01", "/ws/handoffs/镜头 01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_text(join(folder, c.text)), native(c.joined)) << c.text;
  }
  // A folder that already ends in a separator, or is the root itself, must not produce a doubled
  // one.
  EXPECT_EQ(path_text(join(fs::path("/ws/").make_preferred(), "a")), native("/ws/a"));
  EXPECT_EQ(path_text(join(fs::path("/").make_preferred(), "../a")), native("/a"));
}

TEST(WinpathTest, LongAbsolutePathsGetTheExtendedLengthForm) {
  // Wine has no 260-unit limit, so only the form is tested here, on every platform.
  const std::string deep = std::string(200, 'd') + "\\" + std::string(60, 'e');
  const std::string wide = std::string(130, 'w') + "\\镜头" + std::string(120, 'x');
  std::string many_bytes;  // 90 UTF-16 units in 270 bytes
  for (int i = 0; i < 90; ++i) many_bytes += "镜";
  struct Case {
    std::string path, extended;
  } cases[] = {
      {"C:\\short\\x.mp4", "C:\\short\\x.mp4"},
      {"C:\\" + deep, "\\\\?\\C:\\" + deep},
      {"C:/" + deep + "/./f/../g", "\\\\?\\C:\\" + deep + "\\g"},
      {"\\\\server\\share\\" + deep, "\\\\?\\UNC\\server\\share\\" + deep},
      {"\\\\?\\C:\\" + deep, "\\\\?\\C:\\" + deep},
      {"relative\\" + deep, "relative\\" + deep},
      {"\\" + deep, "\\" + deep},
      {"C:" + deep, "C:" + deep},
      {"C:\\" + wide, "\\\\?\\C:\\" + wide},
      {"C:\\" + many_bytes, "C:\\" + many_bytes},
  };
  // Only paths with both a drive or server and a root get the prefix; relative, rooted-only and
  // drive-relative ones stay unchanged at any length. Windows takes a prefixed path literally, so
  // slashes and dots have to be resolved first, as in the row with /./f/../g. A path that already
  // has the prefix does not get a second one.
  for (const Case& c : cases) EXPECT_EQ(extended_length(c.path), c.extended) << c.path;
  // The limit counts UTF-16 units: 247 stay as they are, 248 do not; a character past U+FFFF
  // counts twice.
  const std::string at_247 = "C:\\" + std::string(244, 'a');
  EXPECT_EQ(extended_length(at_247), at_247);
  EXPECT_EQ(extended_length(at_247 + "b"), "\\\\?\\" + at_247 + "b");
  // 3 + 243 + 2 = 248 units but only 247 characters, so counting code points would leave this path
  // unprefixed.
  const std::string astral = "C:\\" + std::string(243, 'a') + "\xF0\x9F\x8E\xAC";  // 🎬
  EXPECT_EQ(extended_length(astral), "\\\\?\\" + astral);
}

}  // namespace
}  // namespace tsly::winpath
