#!/usr/bin/env python3
"""Writes common/unicode_tables.cpp: full case folding, full upper-casing and White_Space of
every code point, from the Unicode Character Database.

Regenerating is a manual step, needed only to move to a newer Unicode version:

    python3 tools/gen_unicode_tables.py [--ucd /usr/share/unicode] [--out common/unicode_tables.cpp]
    clang-format -i common/unicode_tables.cpp

then build and run `unicode_tables_test`, which compares the result with ICU for every code
point, and commit this script's output. The default source folder is the one Debian's
`unicode-data` package installs.

What is read:
  CaseFolding.txt    statuses C and F (full case folding; S and T are left out)
  UnicodeData.txt    simple upper-case mappings (field 12)
  SpecialCasing.txt  unconditional upper-case mappings, which replace the simple ones
  PropList.txt       White_Space

Layout of the output: a two-stage table maps each code point to a small record (a delta for a
single-code-point folding and upper-casing, a flag when the mapping is longer, a White_Space
flag); the few longer mappings are sorted arrays searched by code point.
"""

import argparse
import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF
MAX_MAPPING = 3  # the longest full mapping in the database has three code points

FOLD_FULL = 1
UPPER_FULL = 2
WHITE_SPACE = 4


def data_lines(path):
    """Yields the fields of each data line (comments and blank lines dropped)."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_points(text):
    return tuple(int(part, 16) for part in text.split())


def version_of(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    match = re.match(r"#\s*\w+-(\d+\.\d+\.\d+)\.txt", first)
    if not match:
        sys.exit(f"{path}: no version in the first line")
    return match.group(1)


def read_folding(ucd):
    folding = {}
    for fields in data_lines(os.path.join(ucd, "CaseFolding.txt")):
        code, status, mapping = fields[0], fields[1], fields[2]
        if status in ("C", "F"):
            folding[int(code, 16)] = code_points(mapping)
    return folding


def read_upper(ucd):
    upper = {}
    for fields in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        if fields[12]:
            upper[int(fields[0], 16)] = (int(fields[12], 16),)
    for fields in data_lines(os.path.join(ucd, "SpecialCasing.txt")):
        # code; lower; title; upper; (condition list;)?
        conditional = len(fields) > 4 and fields[4]
        if not conditional:
            upper[int(fields[0], 16)] = code_points(fields[3])
    return upper


def read_white_space(ucd):
    white = set()
    for fields in data_lines(os.path.join(ucd, "PropList.txt")):
        if fields[1] != "White_Space":
            continue
        first, _, last = fields[0].partition("..")
        white.update(range(int(first, 16), int(last or first, 16) + 1))
    return white


def records_of(folding, upper, white):
    """The record of every code point: (fold delta, upper delta, flags)."""
    records = []
    for c in range(MAX_CODE_POINT + 1):
        flags, fold_delta, upper_delta = 0, 0, 0
        fold = folding.get(c, (c,))
        if len(fold) == 1:
            fold_delta = fold[0] - c
        else:
            flags |= FOLD_FULL
        up = upper.get(c, (c,))
        if len(up) == 1:
            upper_delta = up[0] - c
        else:
            flags |= UPPER_FULL
        if c in white:
            flags |= WHITE_SPACE
        records.append((fold_delta, upper_delta, flags))
    return records


def two_stage(values, shift):
    """Splits `values` into blocks of 2**shift; returns (block index per block, unique blocks)."""
    size = 1 << shift
    index, blocks, seen = [], [], {}
    for start in range(0, len(values), size):
        block = tuple(values[start : start + size])
        if block not in seen:
            seen[block] = len(blocks)
            blocks.append(block)
        index.append(seen[block])
    return index, blocks


def int_type(largest):
    return "std::uint8_t" if largest < 0x100 else "std::uint16_t"


def byte_size(largest):
    return 1 if largest < 0x100 else 2


def array_lines(values, per_line=16):
    return "\n".join(
        "    " + ", ".join(str(v) for v in values[i : i + per_line]) + ","
        for i in range(0, len(values), per_line)
    )


def full_mapping_lines(mappings):
    lines = []
    for c in sorted(mappings):
        target = mappings[c]
        padded = ", ".join(f"0x{t:04X}" for t in target + (0,) * (MAX_MAPPING - len(target)))
        lines.append(f"    {{0x{c:04X}, {{{padded}}}, {len(target)}}},")
    return "\n".join(lines)


def generate(ucd):
    versions = {
        name: version_of(os.path.join(ucd, name))
        for name in ("CaseFolding.txt", "SpecialCasing.txt", "PropList.txt")
    }
    if len(set(versions.values())) != 1:
        sys.exit(f"the database files are of different versions: {versions}")
    version = versions["CaseFolding.txt"]

    folding = read_folding(ucd)
    upper = read_upper(ucd)
    white = read_white_space(ucd)
    for mapping in list(folding.values()) + list(upper.values()):
        assert 1 <= len(mapping) <= MAX_MAPPING, mapping

    records = records_of(folding, upper, white)
    unique = sorted(set(records), key=lambda r: (r != (0, 0, 0), r))  # record 0: no mapping
    number = {record: i for i, record in enumerate(unique)}
    values = [number[r] for r in records]

    # The block size that makes both stages smallest together.
    def total(shift):
        index, blocks = two_stage(values, shift)
        return (
            len(index) * byte_size(len(blocks) - 1)
            + len(blocks) * (1 << shift) * byte_size(len(unique) - 1)
        )

    shift = min(range(4, 11), key=total)
    index, blocks = two_stage(values, shift)

    full_fold = {c: m for c, m in folding.items() if len(m) > 1}
    full_upper = {c: m for c, m in upper.items() if len(m) > 1}
    table_bytes = (
        total(shift)
        + len(unique) * 12
        + (len(full_fold) + len(full_upper)) * (4 * (MAX_MAPPING + 2))
    )

    record_lines = "\n".join(f"    {{{f}, {u}, {flags}}}," for f, u, flags in unique)
    block_values = [v for block in blocks for v in block]
    return f"""\
// Generated by tools/gen_unicode_tables.py from the Unicode Character Database {version}
// (CaseFolding.txt, UnicodeData.txt, SpecialCasing.txt, PropList.txt). Do not edit; run the
// generator instead. About {table_bytes // 1024} KiB of tables.

#include "common/unicode_tables.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tsly::unicode {{

namespace {{

constexpr std::uint8_t FOLD_FULL = {FOLD_FULL};    // the folding is in FULL_FOLDING
constexpr std::uint8_t UPPER_FULL = {UPPER_FULL};  // the upper-casing is in FULL_UPPER
constexpr std::uint8_t WHITE_SPACE = {WHITE_SPACE};

// What a code point maps to when the mapping is one code point: c + delta.
struct Record {{
  std::int32_t fold_delta;
  std::int32_t upper_delta;
  std::uint8_t flags;
}};

struct FullMapping {{
  char32_t code_point;
  char32_t mapping[{MAX_MAPPING}];
  std::uint8_t length;
}};

constexpr unsigned SHIFT = {shift};  // code points per block: 1 << SHIFT

constexpr Record RECORDS[] = {{
{record_lines}
}};

// The block of each run of 1 << SHIFT code points.
constexpr {int_type(len(blocks) - 1)} BLOCK_OF[] = {{
{array_lines(index)}
}};

// Blocks of record numbers, 1 << SHIFT each.
constexpr {int_type(len(unique) - 1)} BLOCKS[] = {{
{array_lines(block_values)}
}};

constexpr FullMapping FULL_FOLDING[] = {{
{full_mapping_lines(full_fold)}
}};

constexpr FullMapping FULL_UPPER[] = {{
{full_mapping_lines(full_upper)}
}};

const Record& record_of(char32_t c) {{
  if (c > 0x10FFFF) return RECORDS[0];
  const unsigned block = BLOCK_OF[c >> SHIFT];
  return RECORDS[BLOCKS[(block << SHIFT) | (c & ((1u << SHIFT) - 1))]];
}}

template <std::size_t N>
Mapping full_mapping(const FullMapping (&table)[N], char32_t c) {{
  const FullMapping* found = std::lower_bound(
      std::begin(table), std::end(table), c,
      [](const FullMapping& entry, char32_t key) {{ return entry.code_point < key; }});
  Mapping out{{}};
  std::copy(found->mapping, found->mapping + found->length, out.code_points);
  out.length = found->length;
  return out;
}}

Mapping single(char32_t c, std::int32_t delta) {{
  return Mapping{{{{static_cast<char32_t>(static_cast<std::int32_t>(c) + delta)}}, 1}};
}}

}}  // namespace

std::string_view version() {{ return "{version}"; }}

Mapping full_folding(char32_t c) {{
  const Record& r = record_of(c);
  return r.flags & FOLD_FULL ? full_mapping(FULL_FOLDING, c) : single(c, r.fold_delta);
}}

Mapping full_upper_case(char32_t c) {{
  const Record& r = record_of(c);
  return r.flags & UPPER_FULL ? full_mapping(FULL_UPPER, c) : single(c, r.upper_delta);
}}

bool white_space(char32_t c) {{ return (record_of(c).flags & WHITE_SPACE) != 0; }}

}}  // namespace tsly::unicode
""", {
        "version": version,
        "shift": shift,
        "records": len(unique),
        "blocks": len(blocks),
        "full_fold": len(full_fold),
        "full_upper": len(full_upper),
        "bytes": table_bytes,
    }


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ucd", default="/usr/share/unicode", help="Unicode Character Database")
    parser.add_argument("--out", default=os.path.join(root, "common", "unicode_tables.cpp"))
    args = parser.parse_args()
    text, summary = generate(args.ucd)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"wrote {args.out}: {summary}")


if __name__ == "__main__":
    main()
