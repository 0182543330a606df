/*
 * Checks how a handoff record is built from an incoming JSON payload, turned back into JSON and
 * stored on disk. Payload tests that build a record start from one valid payload, alter it, and
 * look either at the resulting field or at the text of the InvalidInput thrown. File tests write
 * into a temporary sandbox and read the result back, which needs the per-test config folder in
 * place first because the stored token depends on it. The two halves expect different strictness:
 * a payload value is converted where possible, so 42 becomes "42", while a number in a text field
 * of a file is refused.
 */
#include "agent/manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "agent/service.hpp"
#include "common/errors.hpp"
#include "common/token.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/file_access.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

namespace fs = std::filesystem;

// Holds just the seven keys whose absence is reported, in the order the message lists them. A test
// that changes one key can therefore put a failure down to that change, and the optional keys left
// out here show their defaults.
Json required_payload() {
  return Json{{"handoffId", "h-1"},      {"projectId", "p1"},
              {"taskId", "t1"},          {"sourceNodeId", "n1"},
              {"sourceVersionId", "v1"}, {"sourceMediaUrl", "/media/v1.mp4"},
              {"createdBy", "u1"}};
}

// Reads the system clock because created_at is compared as seconds since the Unix epoch, which a
// steady clock does not count from. The double keeps the fraction of a second that the CreatedAt
// bounds rely on.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only InvalidInput is caught, so another exception type escapes and fails the calling test
// instead of being compared as a message.
std::string invalid_message(const Json& payload) {
  try {
    HandoffManifest::from_payload(payload);
  } catch (const InvalidInput& e) {
    return e.what();
  }
  // Reached when the payload was accepted. The marker equals no expected message, so a missing
  // refusal shows up as a readable difference.
  return "(no failure)";
}

// Zero, false, null, blank text and empty containers count as missing just like an erased key.
// Blank includes the ideographic space U+3000, so trimming has to know more than ASCII white
// space.
TEST(ManifestPayloadTest, MissingRequiredKeysAreListedInFixedOrder) {
  struct Case {
    // A function instead of a key and a value, because some cases erase keys and one replaces the
    // whole payload.
    std::function<void(Json&)> change;
    std::string message;
  } cases[] = {
      {[](Json& p) { p.erase("taskId"); }, "Missing handoff fields: taskId"},
      {[](Json& p) { p["taskId"] = 0; }, "Missing handoff fields: taskId"},
      {[](Json& p) { p["taskId"] = 0.0; }, "Missing handoff fields: taskId"},
      {[](Json& p) { p["taskId"] = false; }, "Missing handoff fields: taskId"},
      {[](Json& p) { p["taskId"] = nullptr; }, "Missing handoff fields: taskId"},
      {[](Json& p) { p["taskId"] = ""; }, "Missing handoff fields: taskId"},
      {[](Json& p) { p["taskId"] = " \t\n\u3000"; }, "Missing handoff fields: taskId"},
      {[](Json& p) { p["taskId"] = Json::array(); }, "Missing handoff fields: taskId"},
      {[](Json& p) { p["taskId"] = Json::object(); }, "Missing handoff fields: taskId"},
      {[](Json& p) { p.erase("createdBy"), p.erase("taskId"); },
       "Missing handoff fields: taskId, createdBy"},
      {[](Json& p) {
         // Leaves no required key, so the message has to show the full order. The case before
         // erases createdBy first and still expects taskId first, which shows that the order is
         // fixed and does not follow the change.
         p = Json::object({{"status", "sent"}});
       },
       "Missing handoff fields: handoffId, projectId, taskId, sourceNodeId, sourceVersionId, "
       "sourceMediaUrl, createdBy"},
      // A present but unusable value is not missing: it is refused by name.
      {[](Json& p) { p["taskId"] = true; }, "Invalid value for handoff field \"taskId\": true"},
      {[](Json& p) { p["handoffId"] = Json::array({1}); },
       "Invalid value for handoff field \"handoffId\": a non-empty array"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the changes would otherwise add up from row to row.
    Json payload = required_payload();
    c.change(payload);
    EXPECT_EQ(invalid_message(payload), c.message) << payload.dump();
  }
  // An array gets a message of its own and not the list of seven missing keys.
  EXPECT_EQ(invalid_message(Json::array()), "The handoff payload must be a JSON object");
}

// Numbers become their JSON text, so 3.0 keeps its ".0" and the largest unsigned 64-bit value
// keeps every digit instead of passing through a double. Text loses white space at both ends only:
// "  rough cut.mov " keeps its inner space.
TEST(ManifestPayloadTest, TextFieldsTakeTheTrimmedTextForm) {
  struct Case {
    const char* key;
    Json value;
    // A pointer to member lets one table check different string fields through record.*c.field.
    std::string HandoffManifest::*field;
    std::string expected;
  } cases[] = {
      {"handoffId", 42, &HandoffManifest::handoff_id, "42"},
      {"handoffId", -7, &HandoffManifest::handoff_id, "-7"},
      {"handoffId", 18446744073709551615ull, &HandoffManifest::handoff_id, "18446744073709551615"},
      {"handoffId", 2.5, &HandoffManifest::handoff_id, "2.5"},
      {"handoffId", 3.0, &HandoffManifest::handoff_id, "3.0"},
      {"handoffId", 1e16, &HandoffManifest::handoff_id, "1e+16"},
      {"handoffId", " \th-9\u3000\n", &HandoffManifest::handoff_id, "h-9"},
      {"taskNo", "  T-12 ", &HandoffManifest::task_no, "T-12"},
      {"canvasKey", false, &HandoffManifest::canvas_key, ""},
      {"canvasKey", Json::array(), &HandoffManifest::canvas_key, ""},
      {"sourceFileName", "  rough cut.mov ", &HandoffManifest::source_file_name, "rough cut.mov"},
      {"handoffToken", " 令牌 ", &HandoffManifest::handoff_token, "令牌"},
      {"editor", nullptr, &HandoffManifest::editor, "jianying"},
      {"editor", "", &HandoffManifest::editor, "jianying"},
      {"editor", 0, &HandoffManifest::editor, "jianying"},
      {"editor", " \u3000", &HandoffManifest::editor, ""},
      {"editor", " capcut ", &HandoffManifest::editor, "capcut"},
      {"status", "returned", &HandoffManifest::status, "sent"},
      {"returnedFile", "x.mp4", &HandoffManifest::returned_file, ""},
      {"returned_file", "x.mp4", &HandoffManifest::returned_file, ""},
  };
  for (const Case& c : cases) {
    Json payload = required_payload();
    // Overwrites a required key such as handoffId and adds an optional one such as editor, so both
    // kinds fit the same table.
    payload[c.key] = c.value;
    HandoffManifest record = HandoffManifest::from_payload(payload);
    EXPECT_EQ(record.*c.field, c.expected) << c.key << " = " << c.value.dump();
  }
  // Absent optional keys take their defaults.
  HandoffManifest plain = HandoffManifest::from_payload(required_payload());
  EXPECT_EQ(plain.editor, "jianying");
  EXPECT_EQ(plain.export_version, 0);
  // 1.6e9 seconds falls in the year 2020, so a zero or a count from process start would fail here.
  EXPECT_GT(plain.created_at.get<double>(), 1.6e9) << "the current time";
}

// The return state belongs to a later step than the handoff itself, so a payload claiming it still
// gives a record in its first state. The exports are tried in both spellings because the
// snake_case one is the key used in manifest files.
TEST(ManifestPayloadTest, ReturnStateIsNeverTakenFromThePayload) {
  Json payload = required_payload();
  payload["status"] = "returned";
  payload["returned_exports"] = {{"a.mp4", "00"}};
  payload["returnedExports"] = {{"a.mp4", "00"}};
  payload["returned_sha256"] = "00";
  HandoffManifest record = HandoffManifest::from_payload(payload);
  EXPECT_EQ(record.status, "sent");
  EXPECT_TRUE(record.returned_exports.empty());
  EXPECT_EQ(record.returned_sha256, "");
}

// Empty values mean the current time, text is parsed to a real number, and a JSON number is kept
// as it is. The number 0 and the text "0" therefore differ: the first gives the current time, the
// second is stored as 0.0.
TEST(ManifestPayloadTest, CreatedAt) {
  struct Case {
    Json value;
    std::string stored;  // the JSON text of created_at; empty means "the current time"
  } cases[] = {
      {nullptr, ""},      {0, ""},
      {0.0, ""},          {"", ""},
      {false, ""},        {"0", "0.0"},
      {" 12.5 ", "12.5"}, {"\u300012.5\t", "12.5"},
      {"1e3", "1000.0"},  {"+5", "5.0"},
      {"-2.5", "-2.5"},   {".5", "0.5"},
      {12.25, "12.25"},   {1700000000, "1700000000"},  // a whole number stays whole
  };
  for (const Case& c : cases) {
    Json payload = required_payload();
    payload["createdAt"] = c.value;
    // The clock is read on both sides of the call, so the time set inside must lie between the two
    // readings. The millisecond of slack below keeps rounding from failing the test.
    const double before = now_seconds();
    HandoffManifest record = HandoffManifest::from_payload(payload);
    const double after = now_seconds();
    if (c.stored.empty()) {
      // The type is checked on its own because get<double>() would also convert a whole number.
      ASSERT_TRUE(record.created_at.is_number_float()) << c.value.dump();
      EXPECT_GE(record.created_at.get<double>(), before - 0.001) << c.value.dump();
      EXPECT_LE(record.created_at.get<double>(), after + 0.001) << c.value.dump();
    } else {
      // Compares the JSON text and not the value, since 1700000000 and 1700000000.0 are equal as
      // numbers but differ as text.
      EXPECT_EQ(record.created_at.dump(), c.stored) << c.value.dump();
    }
  }
  // Text must be one complete, finite decimal number. Infinity, NaN, an overflowing exponent,
  // hexadecimal digits, digit separators and a decimal comma are refused. A single space is
  // refused too, although the empty text above means the current time.
  for (const Json& bad : {Json("yesterday"), Json(" "), Json("inf"), Json("nan"), Json("1e999"),
                          Json("0x10"), Json("1_000"), Json("1e"), Json("."), Json("12,5"),
                          Json(true), Json::array({1}), Json::object({{"a", 1}})}) {
    Json payload = required_payload();
    payload["createdAt"] = bad;
    const std::string message = invalid_message(payload);
    EXPECT_NE(message.find("\"createdAt\""), std::string::npos) << bad.dump() << ": " << message;
  }
  Json payload = required_payload();
  payload["createdAt"] = "yesterday";
  EXPECT_NE(invalid_message(payload).find("\"yesterday\""), std::string::npos)
      << "the message names the value";
}

// A real number is cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Text must be a whole number
// already: " 3 " is accepted after trimming, "3.0" is not.
TEST(ManifestPayloadTest, ExportVersion) {
  struct Case {
    Json value;
    std::int64_t version;
  } cases[] = {
      {nullptr, 0},     {0, 0},    {"", 0},    {Json::array(), 0},
      {7, 7},           {2.9, 2},  {-2.9, -2}, {" 3 ", 3},
      {"\u30003\n", 3}, {"+4", 4}, {"-5", -5}, {"9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    Json payload = required_payload();
    payload["exportVersion"] = c.value;
    EXPECT_EQ(HandoffManifest::from_payload(payload).export_version, c.version) << c.value.dump();
  }
  // The large values lie just or far outside the signed 64-bit range. "9223372036854775808" is
  // INT64_MAX plus one, and 18446744073709551615 would turn into -1 if it were simply cast, so
  // they must be refused and not wrapped.
  for (const Json& bad :
       {Json("3.0"), Json("x"), Json(" "), Json("1 2"), Json("9223372036854775808"), Json(1e300),
        Json(18446744073709551615ull), Json(true), Json::object({{"v", 1}})}) {
    Json payload = required_payload();
    payload["exportVersion"] = bad;
    const std::string message = invalid_message(payload);
    EXPECT_NE(message.find("\"exportVersion\""), std::string::npos)
        << bad.dump() << ": " << message;
  }
}

// Nothing odd ever makes a record: unusable values are refused by key.
TEST(ManifestPayloadTest, UnusableValuesAreRefusedByKey) {
  struct Case {
    const char* key;
    // Held as Json so that a row can carry bytes and numbers that JSON text cannot: the byte 0xff
    // never occurs in UTF-8, and infinity has no JSON form. The NUL row passes its length of 7, as
    // the string would otherwise end after "h".
    Json value;
  } cases[] = {
      {"projectName", true},
      {"sourceFileName", Json::array({"a.mp4"})},
      {"returnUrl", Json::object({{"href", "/x"}})},
      {"handoffId", Json::object({{"id", 1}})},
      {"taskNo", "T\xff"},                        // not UTF-8
      {"handoffId", std::string("h\0/../x", 7)},  // NUL would cut a path short
      {"createdBy", std::numeric_limits<double>::infinity()},
      {"editor", true},
  };
  for (const Case& c : cases) {
    Json payload = required_payload();
    payload[c.key] = c.value;
    const std::string message = invalid_message(payload);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the message depends on the value and is left open.
    EXPECT_EQ(message.rfind("Invalid value for handoff field \"" + std::string(c.key) + "\"", 0),
              0u)
        << c.key << ": " << message;
  }
}

// Unlike the fields of a record, the text keeps its outer spaces. Null, false and an absent key
// all give the empty text, so a caller cannot tell them apart.
TEST(ManifestPayloadTest, PayloadTextIsUntrimmed) {
  Json payload = {{"name", "  a.mov "}, {"n", 12}, {"none", nullptr}, {"f", false}};
  EXPECT_EQ(payload_text(payload, "name"), "  a.mov ");
  EXPECT_EQ(payload_text(payload, "n"), "12");
  EXPECT_EQ(payload_text(payload, "none"), "");
  EXPECT_EQ(payload_text(payload, "f"), "");
  EXPECT_EQ(payload_text(payload, "absent"), "");
}

// Manifest files need a per-user token key: each test gets its own.
class ManifestFileTest : public ::testing::Test {
 protected:
  // Returns the path so that the call can stand directly inside read_file. Writing the same name
  // again replaces the text, which the table of bad files relies on.
  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = sandbox / name;
    test::write_text(path, text);
    return path;
  }

  // Must stay above config_home: members are built in this order and the next one takes a path
  // inside the sandbox. Destruction runs backwards, so the sandbox outlives it.
  test::Sandbox sandbox;
  test::ScopedConfigHome config_home{sandbox / "xdg"};
};

// The 23 keys in the order to_json gives them. A new field needs an entry at its place here and a
// new count in the test below.
const char* const FIELD_ORDER[] = {"handoff_id",
                                   "project_id",
                                   "task_id",
                                   "source_node_id",
                                   "source_version_id",
                                   "source_media_url",
                                   "created_by",
                                   "source_file_name",
                                   "canvas_key",
                                   "project_name",
                                   "task_no",
                                   "episode_code",
                                   "scene_code",
                                   "editor",
                                   "status",
                                   "created_at",
                                   "returned_file",
                                   "returned_sha256",
                                   "returned_exports",
                                   "handoff_token",
                                   "return_url",
                                   "export_version",
                                   "suggested_export_filename"};

TEST_F(ManifestFileTest, ObjectFormAndFileFormDifferOnlyInTheToken) {
  Json payload = required_payload();
  payload["handoffToken"] = "tok-1";
  HandoffManifest record = HandoffManifest::from_payload(payload);
  Json object = record.to_json();
  // Stops the test on a wrong count, because the loop below indexes FIELD_ORDER without a bound
  // and a 24th key would read past its end.
  ASSERT_EQ(object.size(), 23u);
  std::size_t i = 0;
  for (const auto& [key, value] : object.items()) EXPECT_EQ(key, FIELD_ORDER[i++]);
  EXPECT_EQ(object["returned_exports"], Json::object());
  EXPECT_EQ(object["handoff_token"], "tok-1");

  const fs::path path = sandbox / "manifest.json";
  record.write_file(path);
  Json stored = Json::parse(test::read_text(path));
  const std::string stored_token = stored["handoff_token"].get<std::string>();
  EXPECT_EQ(stored_token.rfind(PROTECTED_TOKEN_PREFIX, 0), 0u);
  // The prefix alone would not show that the token is hidden, so the plain text must not occur
  // anywhere in the stored value.
  EXPECT_EQ(stored_token.find("tok-1"), std::string::npos);
  // Putting the plain token back removes the one expected difference. Assigning to an existing key
  // keeps its place, so the text comparison also covers the order.
  stored["handoff_token"] = "tok-1";
  EXPECT_EQ(stored.dump(), object.dump()) << "same keys, same order, same values";
}

TEST_F(ManifestFileTest, RecordFileRecordRoundTrip) {
  // Filled field by field to reach states that a payload cannot give, such as "returned". Six
  // fields, among them editor and return_url, stay at their defaults so that the round trip covers
  // those as well.
  HandoffManifest record;
  record.handoff_id = "h-1";
  record.project_id = "p/1";
  record.task_id = "t1";
  record.source_node_id = "n1";
  record.source_version_id = "v1";
  record.source_media_url = "https://platform.example/media/春.mp4";
  record.created_by = "编辑 Ünal";
  record.canvas_key = "board:42";
  record.project_name = "春天的电影";
  record.status = "returned";
  // A quarter is exact in binary, so no rounding can disturb the comparison of the JSON texts.
  record.created_at = 1700000000.25;
  record.returned_file = "b.mp4";
  record.returned_sha256 = std::string(64, 'b');
  // Inserted before "a.mp4" on purpose: a container sorted by name would put "a.mp4" first and
  // fail the last check.
  record.returned_exports["b.mp4"] = std::string(64, 'b');
  record.returned_exports["a.mp4"] = std::string(64, 'a');
  record.handoff_token = "令牌-ß-🎬 \"quoted\"";
  record.export_version = -3;
  record.suggested_export_filename = "EP01_SC03_V001.mp4";

  const fs::path path = sandbox / "handoff" / "manifests" / "h-1.json";
  fs::create_directories(path.parent_path());
  record.write_file(path);
  const std::string text = test::read_text(path);
  EXPECT_NE(text.find("春天的电影"), std::string::npos) << "non-ASCII is written as is";
  EXPECT_EQ(text.find("令牌"), std::string::npos) << "the token is stored protected";
  EXPECT_EQ(text.back(), '\n');

  HandoffManifest loaded = HandoffManifest::read_file(path);
  // to_json gives the plain token, so equal texts also show that the stored token was turned back
  // into the original.
  EXPECT_EQ(loaded.to_json().dump(), record.to_json().dump());
  EXPECT_EQ(loaded.handoff_token, record.handoff_token);
  // The next line reads the first element, which must not be done on an empty container.
  ASSERT_EQ(loaded.returned_exports.size(), 2u);
  EXPECT_EQ(loaded.returned_exports.begin()->first, "b.mp4") << "insertion order is kept";
}

// A manifest holds the handoff token and the user's paths: written for the owner alone, also
// over a file that others could read.
TEST_F(ManifestFileTest, WrittenForTheOwnerOnlyAlsoOverAnOpenFile) {
  HandoffManifest record;
  record.handoff_id = "h-1";
  record.handoff_token = "tok-1";
  const fs::path fresh = sandbox / "fresh.json";
  record.write_file(fresh);
  EXPECT_OWNER_ONLY_OR_SKIP(fresh);

  const fs::path rewritten = write("open.json", "{}");
  // Adds every permission bit to the existing ones. A creation mode applies to new files only, so
  // overwriting in place would keep this file open to others.
  fs::permissions(rewritten, fs::perms::all, fs::perm_options::add);
  record.write_file(rewritten);
  EXPECT_OWNER_ONLY_OR_SKIP(rewritten);
  // The record has empty required texts and still loads: a file needs the keys, not a value in
  // them.
  EXPECT_EQ(HandoffManifest::read_file(rewritten).handoff_token, "tok-1");
}

// A file without created_at loads as 0.0, while a payload without it gets the current time.
// Loading thus never makes an old record look new.
TEST_F(ManifestFileTest, LoadTakesStoredValuesAndDefaults) {
  Json stored = {
      {"handoff_id", " h-1 "},  {"project_id", "p1"},           {"task_id", "t1"},
      {"source_node_id", "n1"}, {"source_version_id", "v1"},    {"source_media_url", "/m"},
      {"created_by", "u1"},     {"handoff_token", "plain-tok"}, {"export_version", 4}};
  HandoffManifest loaded = HandoffManifest::read_file(write("m.json", stored.dump()));
  EXPECT_EQ(loaded.handoff_id, " h-1 ") << "values are taken as stored";
  EXPECT_EQ(loaded.canvas_key, "");
  EXPECT_EQ(loaded.status, "sent");
  EXPECT_EQ(loaded.editor, "jianying");
  EXPECT_EQ(loaded.created_at.get<double>(), 0.0);
  EXPECT_TRUE(loaded.returned_exports.empty());
  EXPECT_EQ(loaded.handoff_token, "plain-tok") << "a token stored before protection passes";
  EXPECT_EQ(loaded.export_version, 4);
}

TEST_F(ManifestFileTest, FilesThatDoNotFitTheRecordDoNotLoad) {
  // A complete valid record. Each case copies it and breaks one thing, or supplies text that is no
  // record at all.
  const Json good = HandoffManifest::from_payload(required_payload()).to_json();
  struct Case {
    const char* name;
    std::function<std::string()> text;
  } cases[] = {
      {"extra key",
       [&] {
         Json j = good;
         j["extra"] = 1;
         return j.dump();
       }},
      {"required key absent",
       [&] {
         Json j = good;
         j.erase("created_by");
         return j.dump();
       }},
      {"not an object", [] { return std::string("[1, 2]"); }},
      {"not JSON", [] { return std::string("{\"handoff_id\": "); }},
      {"empty file", [] { return std::string(); }},
      {"not UTF-8",
       [&] {
         std::string t = good.dump();
         // The bad byte goes into the finished text, so that it reaches the file raw in the middle
         // of a string.
         return t.insert(t.find("p1"), "\xff");
       }},
      {"number out of range",
       [&] {
         std::string t = good.dump();
         // Inserted right after the opening brace, ahead of the valid created_at. The number
         // exceeds the range of a double, and the later good value does not save the file.
         return t.insert(1, "\"created_at\": 1e999, ");
       }},
      {"text field holds a number",
       [&] {
         Json j = good;
         // A payload would turn 5 into "5"; a stored field must be text already.
         j["task_id"] = 5;
         return j.dump();
       }},
      {"status is null",
       [&] {
         Json j = good;
         // Null is not the same as absent here: without the key the status defaults to "sent".
         j["status"] = nullptr;
         return j.dump();
       }},
      {"created_at is text",
       [&] {
         Json j = good;
         j["created_at"] = "12";
         return j.dump();
       }},
      {"export_version is real",
       [&] {
         Json j = good;
         j["export_version"] = 1.5;
         return j.dump();
       }},
      {"returned_exports is an array",
       [&] {
         Json j = good;
         j["returned_exports"] = Json::array();
         return j.dump();
       }},
      {"a returned hash is a number",
       [&] {
         Json j = good;
         j["returned_exports"] = {{"a.mp4", 1}};
         return j.dump();
       }},
  };
  for (const Case& c : cases) {
    const fs::path path = write("bad.json", c.text());
    // Expects the common base type, so this table does not fix which failure belongs to which row.
    EXPECT_THROW(HandoffManifest::read_file(path), std::runtime_error) << c.name;
  }
  // The narrower type separates a file that cannot be opened from one with bad content.
  EXPECT_THROW(HandoffManifest::read_file(sandbox / "absent.json"), std::system_error);
  // The control for the whole table: the unbroken record loads, so the refusals come from the
  // changes.
  EXPECT_NO_THROW(HandoffManifest::read_file(write("good.json", good.dump())));
}

}  // namespace
}  // namespace tsly
