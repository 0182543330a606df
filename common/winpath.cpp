#include "common/winpath.hpp"

#include <optional>
#include <type_traits>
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

// The resolved components of `path` when it has `folder`'s root and its components begin with
// all of `folder`'s; `below` is then the index of its first component past the folder.
// Nothing otherwise.
std::optional<std::vector<std::string_view>> components_from(std::string_view path,
                                                             std::string_view folder,
                                                             LetterCase letter_case,
                                                             std::size_t& below) {
  const Split p = split(path);
  const Split f = split(folder);
  if (!same_name(p.root, f.root, letter_case)) return std::nullopt;
  std::vector<std::string_view> inner = resolved_parts(p);
  const std::vector<std::string_view> outer = resolved_parts(f);
  if (inner.size() < outer.size()) return std::nullopt;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (!same_name(inner[i], outer[i], letter_case)) return std::nullopt;
  }
  below = outer.size();
  return inner;
}

}  // namespace

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

std::string last_component(std::string_view path) {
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
    if (!first || s.share) out += '\\';
    out += part;
    first = false;
  }
  return out;
}

bool is_inside(std::string_view path, std::string_view folder, LetterCase letter_case) {
  std::size_t below = 0;
  const auto inner = components_from(path, folder, letter_case, below);
  // "..\x" is not inside a relative folder that it climbs out of.
  return inner && inner->size() > below && (*inner)[below] != "..";
}

std::string parent(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && is_separator(path[end - 1])) --end;
  const std::string_view trimmed = path.substr(0, end);
  const std::size_t last = trimmed.find_last_of("\\/");
  if (last == std::string_view::npos) return {};
  std::size_t cut = last;
  while (cut > 0 && is_separator(trimmed[cut - 1])) --cut;
  if (cut == 0) return std::string(trimmed.substr(0, last + 1));
  return std::string(trimmed.substr(0, cut));
}

bool same_folder(std::string_view a, std::string_view b, LetterCase letter_case) {
  std::size_t below = 0;
  const auto inner = components_from(a, b, letter_case, below);
  return inner && inner->size() == below;
}

std::filesystem::path join(const std::filesystem::path& folder, std::string_view record_text) {
  namespace fs = std::filesystem;
  using string_type = fs::path::string_type;
  static const string_type dot_dot = fs::path("..").native();
  auto is_native_separator = [](fs::path::value_type c) {
    return c == '/' || c == fs::path::preferred_separator;
  };
  // Built as one native string: appending to a path object re-splits it at every step.
  string_type out = folder.native();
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
      if (last < out.size() && out.compare(last, string_type::npos, dot_dot) != 0) {
        out.resize(last);
        drop_trailing_separators();
        continue;
      }
      if (root > 0 && last == out.size()) continue;  // already at the root
    }
    if (!out.empty() && !is_native_separator(out.back())) out += fs::path::preferred_separator;
    if constexpr (std::is_same_v<fs::path::value_type, char>) {
      out += valid_utf8(part);
    } else {
      out += path_from_text(valid_utf8(part)).native();
    }
  }
  return fs::path(std::move(out));
}

}  // namespace tsly::winpath
