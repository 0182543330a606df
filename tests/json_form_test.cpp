/*
 * Pins down the two text forms of a JSON value, the one-line answer and the indented file, along
 * with how files are written and how bad input is reported. The form tests compare whole strings,
 * so a change in spacing, key order or number style fails them. The write tests work in a sandbox
 * folder and look at what is left on disk as well as at the content.
 */
#include "common/json_form.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/os.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly {
namespace {

TEST(JsonForm, AnswerFormIsOneLineWithSpacedSeparators) {
  // The keys stay in input order (b before a), 2.0 keeps its fraction and 1e16 comes back as
  // 1e+16. The control character stays escaped while the Chinese character is written as it is.
  Json value = Json::parse(R"({"b": 1, "a": [1, 2.0, 0.5, 1e16], "p": "C:\\x\"y", "n": null,
                               "t": "片\u0001", "e": {}, "l": []})");
  EXPECT_EQ(json_answer_text(value),
            R"({"b": 1, "a": [1, 2.0, 0.5, 1e+16], "p": "C:\\x\"y", "n": null, )"
            R"("t": "片\u0001", "e": {}, "l": []})");
}

// `text` with each "\n" as the platform's line end ("\r\n" on Windows).
std::string with_line_ends(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += line_end();
    } else {
      out += c;
    }
  }
  return out;
}

TEST(JsonForm, FileFormIndentsKeepsOrderAndEndsWithLineEnd) {
  Json value = Json::object();
  value["z"] = "ä";
  value["a"] = 2.0;
  value["m"] = {{"x", 1}};
  EXPECT_EQ(
      json_file_text(value),
      with_line_ends("{\n  \"z\": \"ä\",\n  \"a\": 2.0,\n  \"m\": {\n    \"x\": 1\n  }\n}\n"));
}

TEST(JsonForm, WholeNumbersStayWholeAndRealsKeepTheirForm) {
  for (const char* text : {"18787", "4294967296", "2.0", "2.5", "-3", "1e+16", "0.1"}) {
    // 4294967296 is 2^32, so a whole number forced through 32 bits would fail here.
    EXPECT_EQ(json_answer_text(Json::parse(text)), text);
  }
}

TEST(JsonForm, WriteReplacesAtomicallyAndLeavesNoTemporaryFile) {
  test::Sandbox sandbox;
  auto path = sandbox / "m.json";
  write_json_file(path, Json{{"a", 1}});
  write_json_file(path, Json{{"a", 2}});
  EXPECT_EQ(test::read_text(path), with_line_ends("{\n  \"a\": 2\n}\n"));
  // Two writes to one name must leave one entry; a leftover temporary file would make it two.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(sandbox.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(JsonForm, WriteIntoMissingFolderFailsNamingThePath) {
  test::Sandbox sandbox;
  try {
    write_json_file(sandbox / "missing" / "m.json", Json::object());
    // Reached when nothing was thrown; it records the failure and returns, so the catch block does
    // not hide it.
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("m.json"), std::string::npos);
  }
}

TEST(JsonForm, ParseRejectsInvalidUtf8AndNonJsonWithClearMessages) {
  try {
    // The byte 0xFF occurs nowhere in valid UTF-8, so the text is refused for its encoding
    // although its JSON structure is complete.
    parse_json_text("{\"a\": \"\xff\"}", "config file x");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "config file x is not UTF-8 text");
  }
  try {
    parse_json_text("{nope", "config file x");
    FAIL();
  } catch (const std::runtime_error& e) {
    // rfind from position 0 is a prefix test, which leaves the rest of the parser's message open.
    EXPECT_EQ(std::string(e.what()).rfind("config file x is not JSON", 0), 0u);
  }
}

}  // namespace
}  // namespace tsly
