#include "common/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace tsly {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Calls visit(code point, its UTF-8 bytes) for each code point; an ill-formed sequence (its
// maximal subpart) is visited as U+FFFD with the replacement's bytes.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(text.size());
  std::ptrdiff_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      visit(static_cast<char32_t>(s[i]), text.substr(static_cast<std::size_t>(i), 1));
      ++i;
      continue;
    }
    const std::ptrdiff_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      visit(char32_t{0xFFFD}, REPLACEMENT);
    } else {
      visit(static_cast<char32_t>(c),
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
}

// ICU counts in 32-bit lengths; larger texts are refused rather than cut.
int32_t icu_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT32_MAX) / 4) throw std::length_error("text too long");
  return static_cast<int32_t>(size);
}

// One case map for the root locale, made on first use and shared by all threads (ICU's
// conversion functions only read it).
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode error = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", U_FOLD_CASE_DEFAULT, &error);
    if (U_FAILURE(error)) {
      throw std::runtime_error(std::string("cannot open the Unicode case map: ") +
                               u_errorName(error));
    }
    return std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>(opened, ucasemap_close);
  }();
  return map.get();
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                                 UErrorCode*);

std::string map_case(std::string_view text, CaseFunction function) {
  const std::string source = valid_utf8(text);
  const int32_t source_length = icu_length(source.size());
  std::string out(source.size() + source.size() / 2 + 16, '\0');
  UErrorCode error = U_ZERO_ERROR;
  int32_t length = function(root_case_map(), out.data(), icu_length(out.size()), source.data(),
                            source_length, &error);
  if (error == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    error = U_ZERO_ERROR;
    length = function(root_case_map(), out.data(), length, source.data(), source_length, &error);
  }
  if (U_FAILURE(error)) {
    throw std::runtime_error(std::string("Unicode case mapping failed: ") + u_errorName(error));
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string valid_utf8(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t, std::string_view bytes) { out += bytes; });
  return out;
}

std::string trim_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // length of `out` up to its last character that is not white space
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    const bool space = is_white_space(c);
    if (space && out.empty()) return;
    out += bytes;
    if (!space) kept = out.size();
  });
  out.resize(kept);
  return out;
}

std::string trim_ascii(std::string_view text, std::string_view characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(characters);
  return valid_utf8(text.substr(first, last - first + 1));
}

std::string fold_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_case(text, ucasemap_utf8FoldCase);
}

std::string upper_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_case(text, ucasemap_utf8ToUpper);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return fold_case(a) == fold_case(b);
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](char32_t, std::string_view) { ++count; });
  return count;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  if (is_ascii(text)) return std::string(text.substr(0, count));
  std::string out;
  std::size_t taken = 0;
  for_each_code_point(text, [&](char32_t, std::string_view bytes) {
    if (taken++ < count) out += bytes;
  });
  return out;
}

std::string replace_runs(std::string_view text, bool (*in_run)(char32_t),
                         std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  bool running = false;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    if (in_run(c)) {
      if (!running) out += replacement;
      running = true;
    } else {
      out += bytes;
      running = false;
    }
  });
  return out;
}

std::string collapse_white_space(std::string_view text) {
  return replace_runs(text, is_white_space, " ");
}

}  // namespace tsly
