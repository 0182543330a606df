/*
 * Splits Windows-style path text into a root and components, and compares, tests or rebuilds it
 * without touching the disk. split does the parsing; normal_form, extended_length and is_inside
 * pass its result on to resolved_parts, so they treat "." and ".." alike. The components are views
 * into the caller's text and stay valid only as long as that text does. join works apart from
 * this: it edits one string in the platform's native form, because its folder follows the
 * platform's own path rules.
 */
#include "common/winpath.hpp"

#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"

namespace tsly::winpath {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of the component that starts at `from`.
std::size_t component_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !is_separator(text[from])) ++from;
  return from;
}

// A path text split into what leads it and its components.
struct Split {
  std::string root;  // "", "C:", "C:\", "\" or "\\server\share"
  bool share = false;
  bool anchored = false;  // ".." cannot climb above the root
  std::vector<std::string_view> parts;
};

// The share case is tested first, because a text with two leading separators would also match the
// single-separator case. "//srv/share/a/b" gives the root "\\srv\share" and the parts "a" and "b".
// "C:a" gives the root "C:" and stays unanchored, since such a path is relative to the drive's
// current folder, so a ".." in it must be kept.
Split split(std::string_view text) {
  Split out;
  std::size_t i = 0;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    const std::size_t server_end = component_end(text, 2);
    out.root = "\\\\";
    out.root += text.substr(2, server_end - 2);
    i = server_end;
    if (i < text.size()) {
      const std::size_t share_end = component_end(text, i + 1);
      out.root += '\\';
      out.root += text.substr(i + 1, share_end - i - 1);
      i = share_end;
    }
    out.share = out.anchored = true;
  } else if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    out.root = text.substr(0, 2);
    i = 2;
    if (i < text.size() && is_separator(text[i])) {
      out.root += '\\';
      out.anchored = true;
    }
  } else if (!text.empty() && is_separator(text[0])) {
    out.root = "\\";
    out.anchored = true;
  }
  while (i < text.size()) {
    if (is_separator(text[i])) {
      ++i;
      continue;
    }
    const std::size_t end = component_end(text, i);
    out.parts.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The components after dropping "." and resolving "..".
std::vector<std::string_view> resolved_parts(const Split& s) {
  // "a\..\..\b" runs as follows: "a" is pushed, the first ".." pops it, the second finds the stack
  // empty and is pushed, then "b" follows, giving "..\b". Under an anchored root the second ".."
  // is dropped instead, so "C:\a\..\..\b" gives only "b".
  std::vector<std::string_view> stack;
  for (std::string_view part : s.parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!s.anchored) {
        stack.push_back(part);
      }
      continue;
    }
    stack.push_back(part);
  }
  return stack;
}

bool same_name(std::string_view a, std::string_view b, LetterCase letter_case) {
  if (a == b) return true;
  return letter_case == LetterCase::ignore && fold_case(a) == fold_case(b);
}

}  // namespace

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

std::string last_component(std::string_view path) {
  // Reads the raw parts, not the resolved ones, so "a\.." gives ".." and "a\b\." gives "b".
  const Split s = split(path);
  for (auto it = s.parts.rbegin(); it != s.parts.rend(); ++it) {
    if (*it != ".") return std::string(*it);
  }
  return {};
}

std::string extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

bool is_absolute_or_drive_bound(std::string_view text) {
  if (text.empty()) return false;
  if (is_separator(text[0])) return true;
  std::size_t second = 1;  // skip the continuation bytes of the first character
  // In "é:x" the first character takes two bytes, so the colon is found at index 2 rather than 1.
  while (second < text.size() && (static_cast<unsigned char>(text[second]) & 0xC0) == 0x80) {
    ++second;
  }
  return second < text.size() && text[second] == ':';
}

std::string normal_form(std::string_view path) {
  const Split s = split(path);
  std::string out = s.root;
  bool first = true;
  for (std::string_view part : resolved_parts(s)) {
    // A drive root "C:\" already ends in its separator and "C:" must not gain one, or "C:a" would
    // become absolute. A share root is stored without a trailing separator, so there the first
    // component needs one too.
    if (!first || s.share) out += '\\';
    out += part;
    first = false;
  }
  return out;
}

bool names_device(std::string_view name) {
  // Without a dot, find returns npos and substr keeps the whole name. "COM1 .mp4" is cut to "COM1
  // ", and the loop then removes the blank.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  auto upper = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  std::string key;
  for (char c : base) key += upper(c);
  if (key == "CON" || key == "PRN" || key == "AUX" || key == "NUL") return true;
  return key.size() == 4 && (key.starts_with("COM") || key.starts_with("LPT")) && key[3] >= '1' &&
         key[3] <= '9';
}

bool any_component_names_device(std::string_view path) {
  const Split s = split(path);
  for (std::string_view part : s.parts) {
    if (names_device(part)) return true;
  }
  return false;
}

std::string extended_length(std::string_view path) {
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
      (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
    return std::string(path);
  }
  // UTF-16 units: one per code point, two for those past U+FFFF (four-byte UTF-8 sequences).
  std::size_t units = 0;
  for (unsigned char c : path) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  const Split s = split(path);
  // Only "C:\" has three characters with a colon second; the drive-relative "C:" has two and is
  // left without a prefix.
  const bool drive_root = s.root.size() == 3 && s.root[1] == ':';
  if (units < EXTENDED_LENGTH_FROM || !(drive_root || s.share)) return std::string(path);
  // substr(2) takes off the share root's two leading separators, as "UNC\" stands in their place:
  // "\\srv\share" becomes "\\?\UNC\srv\share".
  std::string out = s.share ? "\\\\?\\UNC\\" + s.root.substr(2) : "\\\\?\\" + s.root;
  bool first = true;
  for (std::string_view part : resolved_parts(s)) {
    if (!first || s.share) out += '\\';
    out += part;
    first = false;
  }
  return out;
}

bool is_inside(std::string_view path, std::string_view folder, LetterCase letter_case) {
  const Split p = split(path);
  const Split f = split(folder);
  if (!same_name(p.root, f.root, letter_case)) return false;
  // Both sides are compared component by component after resolving, so "C:\ab" is not inside
  // "C:\a", as a plain text prefix test would have it, and "C:\a\..\b" is not inside "C:\a"
  // either.
  const std::vector<std::string_view> inner = resolved_parts(p);
  const std::vector<std::string_view> outer = resolved_parts(f);
  if (inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (!same_name(inner[i], outer[i], letter_case)) return false;
  }
  // "..\x" is not inside a relative folder that it climbs out of.
  return inner[outer.size()] != "..";
}

namespace {

// A record's component appended to a native path string: as it is where paths are UTF-8, as
// UTF-16 where they are wide.
[[maybe_unused]] void append_component(std::string& out, std::string_view part) {
  out += valid_utf8(part);
}
[[maybe_unused]] void append_component(std::wstring& out, std::string_view part) {
  out += path_from_text(valid_utf8(part)).wstring();
}

}  // namespace

std::filesystem::path join(const std::filesystem::path& folder, std::string_view record_text) {
  namespace fs = std::filesystem;
  using string_type = fs::path::string_type;
  static const string_type dot_dot = fs::path("..").native();
  auto is_native_separator = [](fs::path::value_type c) {
    return c == '/' || c == fs::path::preferred_separator;
  };
  // Built as one native string: appending to a path object re-splits it at every step.
  string_type out = folder.native();
  // Length of the folder's root in the native string; nothing below shortens the result past it.
  const std::size_t root = folder.root_path().native().size();
  auto drop_trailing_separators = [&] {
    while (out.size() > root && is_native_separator(out.back())) out.pop_back();
  };
  drop_trailing_separators();
  std::size_t i = 0;
  while (i < record_text.size()) {
    const std::size_t end = component_end(record_text, i);
    const std::string_view part = record_text.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      std::size_t last = out.size();
      while (last > root && !is_native_separator(out[last - 1])) --last;
      // Cuts the last name off the result, which may belong to the folder itself: on a POSIX
      // system "/data/ws" joined with "a/../../b" goes through "/data/ws/a", "/data/ws" and
      // "/data" to "/data/b". A trailing ".." is not cut, since removing it would cancel a step up
      // instead of adding one.
      if (last < out.size() && out.compare(last, string_type::npos, dot_dot) != 0) {
        out.resize(last);
        drop_trailing_separators();
        continue;
      }
      if (root > 0 && last == out.size()) continue;  // already at the root
    }
    // With an empty folder no separator goes first, so the result stays relative.
    if (!out.empty() && !is_native_separator(out.back())) out += fs::path::preferred_separator;
    append_component(out, part);
  }
  return fs::path(std::move(out));
}

}  // namespace tsly::winpath
