// Export matching: the name pattern, the local and the global search, their rules and order,
// the failures of manifests in the place searched, and the manifest cache.

#include "agent/matching.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "agent/manifest.hpp"
#include "agent/service.hpp"
#include "agent/watcher.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name must fit from start to end: one episode or a range, one scene or a range, exactly three
// version digits and a known extension. A prefix such as "H42__" or a tail such as "_final" or
// ".part" gives no match.
TEST(ExportNamePatternTest, MatchesWholeNamesAndUpperCasesBothParts) {
  struct Case {
    const char* name;
    const char* episode;  // nullptr: no match
    // The long s folds to a plain "s", so "ſC02" fits and comes back as "SC02". Full-width letters
    // fold to full-width lower case and never to ASCII, so that extension does not fit.
    const char* scene;
  } cases[] = {
      {"EP01_SC02_V003.mp4", "EP01", "SC02"},
      {"ep01_sc02_v003.MOV", "EP01", "SC02"},
      {"EP01-EP02_SC05-SC06_V010.MOV", "EP01-EP02", "SC05-SC06"},
      {"EP01-ep02_sc05_V001.mxf", "EP01-EP02", "SC05"},
      {"EP1_SC1_V001.webm", "EP1", "SC1"},
      {"EP1_SC1_V01.mp4", nullptr, nullptr},
      {"EP01_SC02_V0003.mp4", nullptr, nullptr},
      {"EP_SC02_V003.mp4", nullptr, nullptr},
      {"EP01_SC02_V003_final.mp4", nullptr, nullptr},
      {"H42__EP01_SC02_V003.mp4", nullptr, nullptr},
      {"EP01_SC02_V003.mkv", nullptr, nullptr},
      {"EP01_SC02_V003.mp4.part", nullptr, nullptr},
      {"EP01-_SC02_V003.mp4", nullptr, nullptr},
      {"EP01_SC02_V00３.mp4", nullptr, nullptr},  // digits are ASCII digits
      // Letters compare after full case folding, as in the other name rules.
      {"EP01_ſC02_V003.mp4", "EP01", "SC02"},
      {"EP01_SC02_V003.ＭＰ４", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<ExportNameParts> parts = export_name_parts(c.name);
    // A null episode marks a name that must not match, and there are no parts to compare then.
    if (c.episode == nullptr) {
      EXPECT_FALSE(parts) << c.name;
      continue;
    }
    // Stops the test before the empty optional would be read.
    ASSERT_TRUE(parts) << c.name;
    EXPECT_EQ(parts->episode, c.episode) << c.name;
    EXPECT_EQ(parts->scene, c.scene) << c.name;
  }
}

// A workspace with a service; manifest files are written as raw JSON so any key may be left out.
class MatchingTest : public ::testing::Test {
 protected:
  // Takes the sandbox as an argument because the table tests also start services on workspaces of
  // their own, not only on the fixture's.
  static BridgeConfig config_in(const test::Sandbox& sandbox) {
    BridgeConfig config;
    config.workspace_dir = (sandbox / "ws").string();
    return config;
  }

  // The required keys with `id` and status "sent", then `extra` over them (null removes a key).
  static Json manifest_json(const std::string& id, const Json& extra = Json::object()) {
    Json content = {{"handoff_id", id},      {"project_id", "p"},        {"task_id", "t"},
                    {"source_node_id", "n"}, {"source_version_id", "v"}, {"source_media_url", "/m"},
                    {"created_by", "u"},     {"status", "sent"}};
    for (const auto& [key, value] : extra.items()) {
      // Null serves as the sign for removal, so a manifest holding a real JSON null cannot be made
      // this way.
      if (value.is_null()) {
        content.erase(key);
      } else {
        // Replaces a base key, such as status, or adds a new one. Unknown keys go in as well,
        // which the tests of bad manifests use.
        content[key] = value;
      }
    }
    return content;
  }

  // Writes a manifest below the handoffs folder.
  fs::path put(const std::string& relative, const std::string& id,
               const Json& extra = Json::object()) {
    fs::path path = service.layout().handoffs_dir() / relative;
    test::write_text(path, manifest_json(id, extra).dump(2));
    return path;
  }

  // The handoff id the export file at `path` (created empty) is matched to, or "-".
  std::string match(const fs::path& path) {
    // An existing export is left alone. Only its name and place matter to these tests, so an empty
    // file will do.
    if (!fs::exists(path)) test::write_text(path, "");
    // Asks the fixture's one matcher each time, so repeated calls within a test share its cache.
    // The cache tests depend on that.
    std::optional<HandoffManifest> record = service.matcher().manifest_for_export(path);
    return record ? record->handoff_id : "-";
  }

  // Sets a file's modification time `age` before now.
  static void age(const fs::path& path, std::chrono::seconds by) {
    // Uses the clock that belongs to file times, whose epoch may differ from that of the system
    // clock.
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }

  // The order of these members matters: the config folder lies inside the sandbox, and the service
  // is built last so that both are in place when it starts.
  test::Sandbox sandbox;
  test::ScopedConfigHome config_home{sandbox / "xdg"};
  BridgeService service{config_in(sandbox)};
  // A readable canvas folder: manifests/ and exports/ side by side.
  const std::string canvas_folder = "Film__p1/EP01/SC02/T-1";
};

// One manifest of a table row. The file is relative to a folder that the test chooses, and id and
// extra go to manifest_json, where a null in extra removes a key.
struct ManifestSpec {
  std::string file;
  std::string id;
  Json extra;
};

// An export beside a readable folder's manifests is matched within that folder only. The rows show
// the order of the rules: the suggested name first, then the newest manifest with the same episode
// and scene, and last the sole active manifest, which takes any file name.
TEST_F(MatchingTest, LocalSearchRulesAndCandidateOrder) {
  // Time decides only among manifests that fit both codes. For EP01_SC02_V003.mp4, h1 has time 10
  // and h2 has 20.5, so h2 is taken; h3 has 99 but scene SC03 and does not count.
  struct Case {
    const char* what;
    std::vector<ManifestSpec> manifests;  // in the readable folder's "manifests"
    // An empty suggestion stands for the id followed by "__export.mp4", which is how
    // "h2__export.mp4" finds h2. "h1__cut.mp4" starts with an id too but fits no rule here, since
    // reading the id from the name belongs to the global search.
    std::string export_name;
    // "-" stands for no match. In the tie of B.json and a.json, plain byte order would put "B"
    // first; comparing in lower case puts "a" first, so "ha" is expected.
    std::string expected;
  } cases[] = {
      {"one active manifest takes any file", {{"a.json", "h1", {}}}, "whatever.mov", "h1"},
      {"two candidates and no rule: nothing, and no global search",
       {{"a.json", "h1", {}}, {"b.json", "h2", {}}},
       "h1__cut.mp4",
       "-"},
      {"an inactive manifest does not count for the sole candidate",
       {{"a.json", "h1", {{"status", "archived"}}}, {"b.json", "h2", {}}},
       "x.mp4",
       "h2"},
      {"a manifest without status is not active",
       {{"a.json", "h1", {{"status", nullptr}}}, {"b.json", "h2", {}}},
       "x.mp4",
       "h2"},
      {"status must be exactly sent or returned",
       {{"a.json", "h1", {{"status", "Sent"}}}, {"b.json", "h2", {{"status", "returned"}}}},
       "x.mp4",
       "h2"},
      {"no active manifest: nothing", {{"a.json", "h1", {{"status", "x"}}}}, "x.mp4", "-"},
      {"the suggested name goes before a newer candidate of the episode and scene",
       {{"a.json", "h1", {{"suggested_export_filename", "EP01_SC02_V001.mp4"}, {"created_at", 1}}},
        {"b.json", "h2", {{"episode_code", "EP01"}, {"scene_code", "SC02"}, {"created_at", 100}}}},
       "EP01_SC02_V001.mp4",
       "h1"},
      {"the suggested name ignores letter case",
       {{"a.json", "h1", {}}, {"b.json", "h2", {{"suggested_export_filename", "FINAL CUT.MP4"}}}},
       "final cut.mp4",
       "h2"},
      {"the suggested name folds case fully",
       {{"a.json", "h1", {}}, {"b.json", "h2", {{"suggested_export_filename", "STRASSE.mp4"}}}},
       "straße.mp4",
       "h2"},
      {"the suggested name takes the first fitting candidate by name order",
       {{"b.json", "h2", {{"suggested_export_filename", "cut.mp4"}}},
        {"a.json", "h1", {{"suggested_export_filename", "cut.mp4"}}}},
       "cut.mp4",
       "h1"},
      {"the suggested name compares an empty suggestion by the default export name",
       {{"a.json", "h1", {}}, {"b.json", "h2", {}}},
       "h2__export.mp4",
       "h2"},
      {"the episode and scene take the greatest created_at",
       {{"a.json", "h1", {{"episode_code", "EP01"}, {"scene_code", "SC02"}, {"created_at", 10}}},
        {"b.json", "h2", {{"episode_code", "EP01"}, {"scene_code", "SC02"}, {"created_at", 20.5}}},
        {"c.json", "h3", {{"episode_code", "EP01"}, {"scene_code", "SC03"}, {"created_at", 99}}}},
       "EP01_SC02_V003.mp4",
       "h2"},
      {"episode and scene ties go to the smaller name, compared as lower-case text",
       {{"B.json", "hB", {{"episode_code", "EP01"}, {"scene_code", "SC02"}, {"created_at", 5}}},
        {"a.json", "ha", {{"episode_code", "EP01"}, {"scene_code", "SC02"}, {"created_at", 5}}}},
       "EP01_SC02_V003.mp4",
       "ha"},
      {"a candidate without created_at loses to a positive one",
       {{"a.json", "h1", {{"episode_code", "EP01"}, {"scene_code", "SC02"}}},
        {"b.json", "h2", {{"episode_code", "EP01"}, {"scene_code", "SC02"}, {"created_at", 0.5}}}},
       "EP01_SC02_V003.mp4",
       "h2"},
      {"codes are upper-cased before comparing",
       {{"a.json", "h1", {}}, {"b.json", "h2", {{"episode_code", "ep01"}, {"scene_code", "sc02"}}}},
       "Ep01_Sc02_v003.webm",
       "h2"},
      {"codes compare as text: EP01 does not fit EP1",
       {{"a.json", "h1", {{"episode_code", "EP01"}, {"scene_code", "SC02"}}}, {"b.json", "h2", {}}},
       "EP1_SC02_V003.mp4",
       "-"},
      {"a pattern name that fits no codes still takes the sole candidate",
       {{"a.json", "h1", {{"episode_code", "EP07"}}}},
       "EP01_SC02_V003.mp4",
       "h1"},
      {"only .json files count",
       {{"a.json", "h1", {}}, {"b.json.bak", "h2", {}}, {"c.txt", "h3", {}}},
       "x.mp4",
       "h1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a workspace and a service of its own, so neither files nor cached manifests of
    // an earlier row can take part.
    test::Sandbox workspace;
    BridgeService local(config_in(workspace));
    const fs::path folder = local.layout().handoffs_dir() / canvas_folder;
    for (const ManifestSpec& m : c.manifests) {
      test::write_text(folder / "manifests" / m.file, manifest_json(m.id, m.extra).dump());
    }
    // A plain handoff the global search would find through the id in the name.
    test::write_text(local.layout().handoffs_dir() / "h1" / "manifest.json",
                     manifest_json("h-global").dump());
    // The name is UTF-8 text, which only path_from_text reads as such on every system.
    const fs::path file = folder / "exports" / path_from_text(c.export_name);
    // The file lies in "exports" next to "manifests", and this place is what selects the local
    // search.
    test::write_text(file, "");
    std::optional<HandoffManifest> record = local.matcher().manifest_for_export(file);
    EXPECT_EQ(record ? record->handoff_id : "-", c.expected);
  }
}

// An export in the service's common folder is matched against the whole handoffs tree. The text
// before the first "__" is tried as a folder name first. If that gives no active manifest, the
// candidates found by the folder patterns go through the suggested name and then the episode and
// scene; a sole candidate gets no special treatment.
TEST_F(MatchingTest, GlobalSearchDirectLookupPatternsAndRules) {
  struct Case {
    const char* what;
    // The depth of the path matters. A manifest.json counts one folder down, and files in
    // "manifests" count below one, two or four folders but not three. Four is the depth of a
    // readable canvas folder such as Film__p1/EP01/SC02/T-1.
    std::vector<ManifestSpec> manifests;  // paths below the handoffs folder
    std::string export_name;              // in the service's export folder
    // Without created_at, Z2 and K1 tie for EP01_SC02_V003.mp4 and the earlier pattern gives K1.
    // Once Z2 has created_at 3 it is the newest and wins, so pattern order only settles ties.
    std::string expected;
  } cases[] = {
      {"the direct lookup wins, also when returned",
       {{"H42/manifest.json", "H42", {{"status", "returned"}}},
        {"board/manifests/X.json", "X", {{"suggested_export_filename", "H42__export.mp4"}}}},
       "H42__export.mp4",
       "H42"},
      {"an inactive direct hit lets the search go on",
       {{"H42/manifest.json", "H42", {{"status", "closed"}}},
        {"board/manifests/X.json", "X", {{"suggested_export_filename", "H42__export.mp4"}}}},
       "H42__export.mp4",
       "X"},
      {"the id is the name up to the first double underscore",
       {{"H42/manifest.json", "H42", {}}},
       "H42__EP01__final.mov",
       "H42"},
      {"no sole-candidate rule", {{"H42/manifest.json", "H42", {}}}, "final.mp4", "-"},
      {"a manifest.json two folders down is never a candidate",
       {{"a/b/manifest.json", "AB", {{"suggested_export_filename", "final.mp4"}}}},
       "final.mp4",
       "-"},
      {"manifests one folder down",
       {{"c/manifests/x.json", "C", {{"suggested_export_filename", "final.mp4"}}}},
       "final.mp4",
       "C"},
      {"manifests two folders down",
       {{"a/b/manifests/x.json", "AB", {{"suggested_export_filename", "final.mp4"}}}},
       "final.mp4",
       "AB"},
      {"manifests four folders down",
       {{"P/E/S/T/manifests/x.json", "PEST", {{"suggested_export_filename", "final.mp4"}}}},
       "final.mp4",
       "PEST"},
      {"manifests three folders down are not searched",
       {{"a/b/c/manifests/x.json", "ABC", {{"suggested_export_filename", "final.mp4"}}}},
       "final.mp4",
       "-"},
      {"the suggested name takes the earlier pattern",
       {{"z/manifests/x.json", "Z2", {{"suggested_export_filename", "final.mp4"}}},
        {"k/manifest.json", "K1", {{"suggested_export_filename", "final.mp4"}}}},
       "final.mp4",
       "K1"},
      {"episode and scene ties go to the earlier pattern",
       {{"z/manifests/x.json", "Z2", {{"episode_code", "EP01"}, {"scene_code", "SC02"}}},
        {"k/manifest.json", "K1", {{"episode_code", "EP01"}, {"scene_code", "SC02"}}}},
       "EP01_SC02_V003.mp4",
       "K1"},
      {"the episode and scene take the newest over pattern order",
       {{"z/manifests/x.json",
         "Z2",
         {{"episode_code", "EP01"}, {"scene_code", "SC02"}, {"created_at", 3}}},
        {"k/manifest.json", "K1", {{"episode_code", "EP01"}, {"scene_code", "SC02"}}}},
       "EP01_SC02_V003.mp4",
       "Z2"},
      {"a canvas handoff answers to its default export name",
       {{"board/manifests/C7.json", "C7", {{"canvas_key", "board"}}}},
       "C7__export.mp4",
       "C7"},
      {"inactive manifests are not candidates",
       {{"board/manifests/C7.json", "C7", {{"status", "draft"}}}},
       "C7__export.mp4",
       "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Sandbox workspace;
    BridgeService global(config_in(workspace));
    for (const ManifestSpec& m : c.manifests) {
      // The path comes from the row as it is, since its depth is part of what is tested.
      test::write_text(global.layout().handoffs_dir() / m.file,
                       manifest_json(m.id, m.extra).dump());
    }
    // Outside every handoff folder, so there is no "manifests" beside it to limit the search.
    const fs::path file = global.layout().exports_dir() / c.export_name;
    test::write_text(file, "");
    std::optional<HandoffManifest> record = global.matcher().manifest_for_export(file);
    EXPECT_EQ(record ? record->handoff_id : "-", c.expected);
  }
}

TEST_F(MatchingTest, ReadableFolderWithoutCanvasKeyMatchesItsOwnManifest) {
  const std::string folder = "Film__p1/EP01/SC02/T-7";
  // The manifest lies in the folder itself, not in a "manifests" folder below it.
  fs::path manifest = put(folder + "/manifest.json", "h7");
  // The name holds no id, codes or suggestion, so h7 can only come from being the sole candidate
  // there.
  EXPECT_EQ(match(service.layout().handoffs_dir() / folder / "exports" / "anything.mov"), "h7");

  // The local search is final: an inactive manifest there gives nothing, even though the
  // global search would find a manifest suggesting the name.
  put("board/manifests/X.json", "X", {{"suggested_export_filename", "anything.mov"}});
  // Closes the only local manifest while X, elsewhere, suggests exactly this file name. Falling
  // back to the global search would give X in place of nothing.
  test::write_text(manifest, manifest_json("h7", {{"status", "closed"}}).dump());
  EXPECT_EQ(match(service.layout().handoffs_dir() / folder / "exports" / "anything.mov"), "-");

  // With a "manifests" folder beside it, that folder is the place searched.
  put(folder + "/manifests/h8.json", "h8");
  // The closed manifest.json is still there. h8 is found because the "manifests" folder is now
  // searched in its place.
  EXPECT_EQ(match(service.layout().handoffs_dir() / folder / "exports" / "anything.mov"), "h8");
}

// The match must hand back the complete record, not just the keys used for matching, and the
// caller must be free to change it.
TEST_F(MatchingTest, ReturnsAFreshRecordFromTheChosenFile) {
  put("H9/manifest.json", "H9",
      {{"handoff_token", "tok-9"}, {"returned_exports", {{"a.mp4", "00"}}}, {"created_at", 7}});
  std::optional<HandoffManifest> record =
      service.matcher().manifest_for_export(service.layout().exports_dir() / "H9__export.mp4");
  // The checks below read through the optional, so the test stops here if nothing was found.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->handoff_token, "tok-9");
  EXPECT_EQ(record->returned_exports.at("a.mp4"), "00");
  // Changes the caller's record only. The second lookup still has to say "sent", which it would
  // not if both shared one cached object.
  record->status = "changed";
  EXPECT_EQ(service.matcher()
                .manifest_for_export(service.layout().exports_dir() / "H9__export.mp4")
                ->status,
            "sent");
}

// A manifest that cannot be used is reported instead of skipped, because leaving it out could make
// another manifest look like the sole candidate. Bytes that are not valid JSON give DecodeFailure;
// valid JSON that does not fit the record gives ManifestMismatch. This holds for an inactive file
// as well, so the status does not excuse a bad shape.
TEST_F(MatchingTest, ABadManifestInThePlaceSearchedEndsTheSearch) {
  struct Case {
    const char* what;
    // Raw bytes and not Json, since several rows are not valid JSON.
    std::string bytes;
    bool decode;  // DecodeFailure; otherwise ManifestMismatch
  } cases[] = {
      {"half written", R"({"handoff_id": "h)", true},
      {"not UTF-8", "{\"handoff_id\": \"\xff\"}", true},
      {"not JSON", "manifest", true},
      {"empty", "", true},
      {"an extra key", manifest_json("hx", {{"extra", 1}}).dump(), false},
      {"an extra key in an inactive file",
       manifest_json("hx", {{"extra", 1}, {"status", "x"}}).dump(), false},
      {"not an object", "[1, 2]", false},
      {"status is an array", manifest_json("hx", {{"status", Json::array({"sent"})}}).dump(),
       false},
      {"a required key missing", manifest_json("hx", {{"task_id", nullptr}}).dump(), false},
      {"created_at is text", manifest_json("hx", {{"created_at", "12"}}).dump(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Sandbox workspace;
    BridgeService s(config_in(workspace));
    const fs::path folder = s.layout().handoffs_dir() / canvas_folder;
    // The good manifest comes first by name, so a search that stopped at the first usable file
    // would wrongly succeed.
    test::write_text(folder / "manifests" / "a.json", manifest_json("h1").dump());
    test::write_text(folder / "manifests" / "b.json", c.bytes);
    test::write_text(folder / "exports" / "x.mp4", "");
    // Local search: the sole good candidate is not taken past the bad file.
    if (c.decode) {
      EXPECT_THROW(s.matcher().manifest_for_export(folder / "exports" / "x.mp4"), DecodeFailure);
    } else {
      EXPECT_THROW(s.matcher().manifest_for_export(folder / "exports" / "x.mp4"), ManifestMismatch);
    }
    // Global search: the patterns reach the bad file too.
    test::write_text(s.layout().exports_dir() / "final.mp4", "");
    // The canvas folder is four levels deep, which the global patterns cover. Which type is thrown
    // was settled by the local search above, so a failure of some kind is enough.
    EXPECT_ANY_THROW(s.matcher().manifest_for_export(s.layout().exports_dir() / "final.mp4"));
    // The direct lookup of a good plain handoff comes before any candidate is read.
    test::write_text(s.layout().handoffs_dir() / "H1" / "manifest.json",
                     manifest_json("H1").dump());
    // The bad file is still in place. The lookup by id reads only H1/manifest.json and returns
    // before the patterns would meet it.
    EXPECT_EQ(
        s.matcher().manifest_for_export(s.layout().exports_dir() / "H1__export.mp4")->handoff_id,
        "H1");
  }
}

// Takes one manifest through unchanged, changed, broken, repaired and removed, with a lookup after
// each step. The order matters because each step starts from what the matcher may have kept from
// the one before.
TEST_F(MatchingTest, CachedManifestsGiveWhatAFreshReadGives) {
  const fs::path folder = service.layout().handoffs_dir() / canvas_folder;
  const fs::path exported = folder / "exports" / "x.mp4";
  const fs::path a = put(canvas_folder + "/manifests/a.json", "h1");
  // An old time makes the content fit to be kept. A file just written could be read again every
  // time, and the cache would not be tested.
  age(a, 100s);
  EXPECT_EQ(match(exported), "h1");
  // The same question again with nothing changed, so this answer may come from the cache and must
  // be the same.
  EXPECT_EQ(match(exported), "h1");

  // A changed file is read again, even with an old modification time.
  test::write_text(a, manifest_json("h1", {{"status", "closed"}}).dump());
  // Each rewrite gets its own age, from 100 down to 70 seconds, so the time differs from the one
  // seen before and yet is never recent.
  age(a, 90s);
  EXPECT_EQ(match(exported), "-");

  // A broken file fails the same way at every read, and stops failing once repaired.
  test::write_text(a, "{\"handoff_id\": ");
  age(a, 80s);
  // Both stay empty if match does not throw. Comparing them alone would then pass, which is why
  // the first is also checked for content.
  std::string first, second;
  try {
    match(exported);
  } catch (const DecodeFailure& e) {
    first = e.what();
  }
  try {
    // Asks again without touching the file: a failure that was kept must carry the same message as
    // one just met.
    match(exported);
  } catch (const DecodeFailure& e) {
    second = e.what();
  }
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  test::write_text(a, manifest_json("h1").dump());
  age(a, 70s);
  // The failure must not outlast its cause once the file is good again.
  EXPECT_EQ(match(exported), "h1");

  // A vanished file is no longer a candidate.
  fs::remove(a);
  // The export is still there but its folder has no manifest left, so a kept record must not
  // answer for the removed file.
  EXPECT_EQ(match(exported), "-");
}

TEST_F(MatchingTest, AFileRewrittenWithinItsTimeStampIsReadAgain) {
  // Same size, same modification time: only content read long after its time may be kept.
  const fs::path exported = service.layout().exports_dir() / "aaaa.mp4";
  const fs::path m = put("c/manifests/m.json", "M", {{"suggested_export_filename", "aaaa.mp4"}});
  // Taken before the first lookup, so that the rewritten file can be given exactly the time the
  // matcher saw.
  const auto stamp = fs::last_write_time(m);
  EXPECT_EQ(match(exported), "M");
  // "aaaa" and "bbbb" have the same length, and dump(2) repeats the layout used by put, so the
  // size stays the same to the byte.
  test::write_text(m, manifest_json("M", {{"suggested_export_filename", "bbbb.mp4"}}).dump(2));
  fs::last_write_time(m, stamp);
  // The manifest now suggests the other name. Finding "M" here would mean that the old content was
  // used.
  EXPECT_EQ(match(exported), "-");
  EXPECT_EQ(match(service.layout().exports_dir() / "bbbb.mp4"), "M");
}

TEST_F(MatchingTest, AManifestRewrittenWithItsOldSizeAndTimeIsReadAgain) {
  // Other bytes of the same size with the old modification time, as `cp -p` or a backup
  // restore leave them, long after the first read.
  const fs::path exported = service.layout().exports_dir() / "aaaa.mp4";
  const fs::path m = put("c/manifests/m.json", "M", {{"suggested_export_filename", "aaaa.mp4"}});
  // Makes the file old before the first lookup, so its content may be kept. This is the difference
  // from the test above, where the file was too recent for that.
  age(m, 100s);
  const auto stamp = fs::last_write_time(m);
  EXPECT_EQ(match(exported), "M");
  // A second lookup lets the cache answer before the file is changed.
  EXPECT_EQ(match(exported), "M");
  test::write_text(m, manifest_json("M", {{"suggested_export_filename", "bbbb.mp4"}}).dump(2));
  // Size and modification time now equal those of the first read, so these two alone cannot reveal
  // the change.
  fs::last_write_time(m, stamp);
  EXPECT_EQ(match(exported), "-");
  // The second name shows that the new content was really read and not merely that the old record
  // was dropped.
  EXPECT_EQ(match(service.layout().exports_dir() / "bbbb.mp4"), "M");
}

TEST_F(MatchingTest, AManifestOverSixteenMebibytesIsNotRead) {
  const fs::path folder = service.layout().handoffs_dir() / canvas_folder;
  const fs::path exported = folder / "exports" / "x.mp4";
  // A valid, fitting manifest padded with white space past the bound.
  const std::string content = manifest_json("h1").dump();
  const fs::path m = folder / "manifests" / "a.json";
  // The padding brings the file to exactly MAX_MANIFEST_BYTES + 1. White space after a JSON value
  // is allowed, so the size is the only reason to refuse it.
  test::write_text(m, content + std::string(MAX_MANIFEST_BYTES + 1 - content.size(), ' '));
  EXPECT_THROW(service.matcher().manifest_for_export(exported), ManifestMismatch);
  // The bound also holds when the file is read directly, not only through the matcher.
  EXPECT_THROW(HandoffManifest::read_file(m), ManifestMismatch);
  // At the bound it is read.
  test::write_text(m, content + std::string(MAX_MANIFEST_BYTES - content.size(), ' '));
  // Exactly MAX_MANIFEST_BYTES is still accepted, so the bound is inclusive. The same path failed
  // just before, so the refusal is not kept after the file changes.
  EXPECT_EQ(match(exported), "h1");
}

}  // namespace
}  // namespace tsly
