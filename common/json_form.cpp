/*
 * Turns JSON values into text and back, and classifies them for checks and messages. Files get an
 * indented form with the platform's line ends, while answers get a single line with spaces after
 * commas and colons. All serializing is strict: a string that is not UTF-8 throws instead of being
 * altered. Parsing folds both encoding and syntax failures into one exception type whose message
 * starts with the caller's own name for the text.
 */
#include "common/json_form.hpp"

#include <cstdint>
#include <stdexcept>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/utf8.hpp"

namespace tsly {

std::string json_file_text(const Json& value) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::strict);
  text += '\n';
  const std::string_view eol = line_end();
  if (eol == "\n") return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  // Replacing each newline is harmless to the data, since a newline inside a JSON string is
  // written as an escape and the raw ones are layout.
  for (char c : text) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Walks objects and arrays itself because the library's one-line form has no spaces: it would give
// {"a":[1,2]} where this gives {"a": [1, 2]}. The recursion goes as deep as the value is nested.
void write_answer(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      // Passing the key through a JSON value adds its quotes and escapes.
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
      out += ": ";
      write_answer(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_answer(element, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
  }
}

}  // namespace

std::string json_answer_text(const Json& value) {
  std::string out;
  write_answer(value, out);
  return out;
}

void write_json_file(const std::filesystem::path& path, const Json& value) {
  // The text is built before the write begins, so a value that cannot be serialized throws with
  // the file on disk untouched.
  write_file_atomic(path, json_file_text(value), FileAccess::owner_only);
}

Json parse_json_text(const std::string& text, const std::string& what) {
  // Checked before parsing so that a wrong encoding gets its own message rather than a syntax
  // error.
  if (!is_valid_utf8(text)) throw std::runtime_error(what + " is not UTF-8 text");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {  // syntax, and numbers out of range
    throw std::runtime_error(what + " is not JSON: " + e.what());
  }
}

// False, zero of either sign, "", [], {} and null count as empty. The test does not look inside,
// so [0] and " " do not.
bool is_empty_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      // Each number form is read as its own stored type, so a large unsigned value or a fraction
      // such as 0.5 is not converted on the way to the comparison.
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return true;
  }
}

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    // Signed and unsigned are only storage forms: a parsed 5 is unsigned and -5 is signed, yet a
    // message should call both the same.
    case Json::value_t::number_unsigned:
      return "a whole number";
    case Json::value_t::number_float:
      return "a real number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

}  // namespace tsly
