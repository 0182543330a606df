#!/usr/bin/env python3
"""Writes a resource carried by a Windows program: by default the service program that the
settings program carries (RCDATA 201), so its signature can be checked apart from the settings
program's own.

usage: pe_payload.py SETTINGS.exe OUT [RESOURCE_ID]
"""
import struct
import sys

RT_RCDATA = 10


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = optional + optional_size
    found = []
    for i in range(count):
        at = table + 40 * i
        virtual_size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
        found.append((rva, max(virtual_size, raw_size), raw))
    return resource_rva, found


def to_offset(rva, found):
    for start, size, raw in found:
        if start <= rva < start + size:
            return raw + rva - start
    raise ValueError("address outside every section")


def entry(data, directory, wanted):
    named, ids = struct.unpack_from("<HH", data, directory + 12)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
        if not name & 0x80000000 and (wanted is None or name == wanted):
            return target
    raise KeyError(wanted)


def resource(data, type_id, resource_id):
    rva, found = sections(data)
    base = to_offset(rva, found)
    level = entry(data, base, type_id)
    level = entry(data, base + (level & 0x7FFFFFFF), resource_id)
    leaf = entry(data, base + (level & 0x7FFFFFFF), None)  # the first language
    data_rva, size = struct.unpack_from("<II", data, base + leaf)
    start = to_offset(data_rva, found)
    return data[start:start + size]


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip())
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    wanted = int(sys.argv[3]) if len(sys.argv) == 4 else 201
    try:
        carried = resource(data, RT_RCDATA, wanted)
    except (KeyError, ValueError, struct.error) as e:
        sys.exit(f"pe_payload: {sys.argv[1]} carries no resource {wanted} ({e})")
    with open(sys.argv[2], "wb") as f:
        f.write(carried)


if __name__ == "__main__":
    main()
