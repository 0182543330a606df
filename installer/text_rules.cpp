#include "installer/text_rules.hpp"

#include <vector>

#include "common/text.hpp"

namespace tsly::installer {

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// Root marker ("", "\" or "\\" for a share) and the folded components that count.
std::vector<std::string> comparable_parts(std::string_view path) {
  std::vector<std::string> parts;
  size_t leading = 0;
  while (leading < path.size() && is_separator(path[leading])) ++leading;
  parts.push_back(leading == 0 ? "" : leading == 1 ? "\\" : "\\\\");
  size_t start = leading;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      parts.push_back(fold_case(part));
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string windows_parent(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && is_separator(path[end - 1])) --end;
  std::string_view trimmed = path.substr(0, end);
  size_t last = trimmed.find_last_of("\\/");
  if (last == std::string_view::npos) return {};
  size_t cut = last;
  while (cut > 0 && is_separator(trimmed[cut - 1])) --cut;
  if (cut == 0) return std::string(trimmed.substr(0, last + 1));
  return std::string(trimmed.substr(0, cut));
}

bool same_windows_folder(std::string_view a, std::string_view b) {
  return comparable_parts(a) == comparable_parts(b);
}

std::string breakable(std::string_view text, std::size_t longest_run) {
  const std::string_view zero_width_space = "\xE2\x80\x8B";
  std::string out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    // One code point: a lead byte and its continuation bytes.
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::string_view point = text.substr(i, end - i);
    out += point;
    i = end;
    if (point == " " || point == "\t" || point == "\n" || point == "\r") {
      run = 0;
    } else if (point == "/" || point == "\\" || ++run >= longest_run) {
      if (i < text.size()) out += zero_width_space;
      run = 0;
    }
  }
  return out;
}

}  // namespace tsly::installer
