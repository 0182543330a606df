#!/usr/bin/env python3
"""Figures from the stand-in platform's timelines (GET /control/timelines, --timeline), for
bench/limits.sh. Each subcommand reads the timelines from a JSON file and picks the last body
of `direction` ("upload" or "download") whose request path is `path`.

  rate FILE DIRECTION PATH
      prints: mean bytes/s, bytes/s of the worst 1-s window, bytes, seconds, complete (0/1).
      The mean runs from the first block to the last (only the time before the first byte is
      left out); a window's rate is the bytes that arrived after one point up to a later point
      at most 1 s on, over max(1 s, the time between them), so every window counts its bytes in
      full and none is shorter than 1 s.
  last FILE DIRECTION PATH
      prints: the time of the last block, whether the body has ended (0/1), its bytes.
  change FILE DIRECTION PATH BOUNDARY RATE_BEFORE RATE_AFTER
      prints: when the rate went from RATE_BEFORE to RATE_AFTER (bytes/s), relative to BOUNDARY
      (seconds since the epoch), and the mean rates before BOUNDARY - 1 s and after
      BOUNDARY + 2 s. The moment is the middle of the first 0.5-s stretch, starting at a point
      after the first second of the body, whose rate is past the midpoint of the two rates.
"""

import json
import sys


def body(file, direction, path):
    entries = [e for e in json.load(open(file))
               if e["direction"] == direction and e["path"] == path and e["points"]]
    if not entries:
        sys.exit(f"timeline: no {direction} of {path} with bytes in {file}")
    return entries[-1]


def rate(entry):
    points = entry["points"]
    first, last = points[0], points[-1]
    seconds = last[0] - first[0]
    mean = (last[1] - first[1]) / seconds if seconds > 0 else 0.0
    worst = 0.0
    j = 0
    # Before the first point: nothing, at the first block's own time.
    before = [(first[0], 0)] + [tuple(p) for p in points[:-1]]
    for i, (start, base) in enumerate(before):
        j = max(j, i)
        while j + 1 < len(points) and points[j + 1][0] - start <= 1.0:
            j += 1
        worst = max(worst, (points[j][1] - base) / max(1.0, points[j][0] - start))
    return mean, worst, last[1], seconds


def stretch_rate(points, start, end):
    """Mean rate of the points in [start, end] (0 if fewer than two)."""
    inside = [p for p in points if start <= p[0] <= end]
    if len(inside) < 2 or inside[-1][0] <= inside[0][0]:
        return 0.0
    return (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0])


def change(entry, boundary, before, after):
    points = entry["points"]
    middle = (before + after) / 2
    rising = after > before
    for i, (t, n) in enumerate(points):
        if t < points[0][0] + 1.0:
            continue
        j = i
        while j + 1 < len(points) and points[j][0] - t < 0.5:
            j += 1
        if points[j][0] - t < 0.5:
            break
        r = (points[j][1] - n) / (points[j][0] - t)
        if (r > middle) if rising else (r < middle):
            moment = t + (points[j][0] - t) / 2
            return (moment - boundary, stretch_rate(points, 0, boundary - 1.0),
                    stretch_rate(points, boundary + 2.0, float("inf")))
    return (None, stretch_rate(points, 0, boundary - 1.0),
            stretch_rate(points, boundary + 2.0, float("inf")))


def main(argv):
    command, file, direction, path = argv[1:5]
    entry = body(file, direction, path)
    if command == "rate":
        mean, worst, total, seconds = rate(entry)
        print(f"{mean:.1f} {worst:.1f} {total} {seconds:.3f} {int(entry['complete'])}")
    elif command == "last":
        print(f"{entry['points'][-1][0]:.6f} {int(entry['ended'])} {entry['points'][-1][1]}")
    elif command == "change":
        moment, r_before, r_after = change(entry, float(argv[5]), float(argv[6]), float(argv[7]))
        print(f"{'none' if moment is None else '%.3f' % moment} {r_before:.1f} {r_after:.1f}")
    else:
        sys.exit(f"timeline: unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
