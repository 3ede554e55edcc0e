#!/usr/bin/env python3
"""Checks a board after one run against the counters genboard.py expects.

  check.py GENDIR BOARDDIR [--stdout FILE]

Every FILES.BBS must hold exactly the expected bytes (the expected counters,
every other byte as generated); no TALOX.TMP may be left; talox.ini must
hold the offset behind the last log line. With --stdout, the console output
of talox must hold one FREQ line per rewrite that counted something.
Prints what differs and exits 1 on any difference.
"""

import hashlib
import os
import sys


def fields(data):
    out = []
    for line in data.split(b"\r\n"):
        view = line[:255]
        p = view.find(b"[")
        if p >= 0 and p + 4 < len(view) and view[p + 4:p + 5] == b"]":
            out.append(view[p + 1:p + 4].decode("latin-1"))
    return out


def main():
    args = sys.argv[1:]
    stdout_file = None
    if "--stdout" in args:
        i = args.index("--stdout")
        stdout_file = args[i + 1]
        del args[i:i + 2]
    gen, board = args
    problems = []
    log_size = freq = None
    checked = 0
    with open(os.path.join(gen, "expected.txt")) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "log_size":
                log_size = int(parts[1])
            elif parts[0] == "freq_lines":
                freq = int(parts[1])
            elif parts[0] == "file":
                rel, digest, want = parts[1], parts[2], parts[3]
                path = os.path.join(board, rel)
                checked += 1
                if os.path.exists(os.path.join(os.path.dirname(path), "TALOX.TMP")):
                    problems.append("%s: TALOX.TMP left behind" % rel)
                try:
                    with open(path, "rb") as g:
                        data = g.read()
                except OSError as e:
                    problems.append("%s: %s" % (rel, e))
                    continue
                if hashlib.sha256(data).hexdigest() == digest:
                    continue
                want = [] if want == "-" else want.split(",")
                got = fields(data)
                if got == want:
                    problems.append("%s: counters right, other bytes differ" % rel)
                else:
                    bad = [(i, w, g) for i, (w, g) in enumerate(zip(want, got)) if w != g]
                    if len(want) != len(got):
                        problems.append("%s: %d counter fields, expected %d" % (rel, len(got), len(want)))
                    for i, w, g in bad[:3]:
                        problems.append("%s: counter #%d is [%s], expected [%s]" % (rel, i + 1, g, w))
                    if len(bad) > 3:
                        problems.append("%s: ... %d wrong counters in all" % (rel, len(bad)))
    if checked == 0:
        problems.append("no description files listed in expected.txt")
    try:
        with open(os.path.join(board, "talox.ini"), "rb") as g:
            state = g.read()
        offset = int.from_bytes(state[:4], "little", signed=True)
        if len(state) != 8 or offset != log_size:
            problems.append("talox.ini holds offset %d (%d bytes), expected %d" % (offset, len(state), log_size))
    except OSError as e:
        problems.append("talox.ini: %s" % e)
    if stdout_file is not None:
        with open(stdout_file, "rb") as g:
            out = g.read()
        got = out.count(b"\x04 FREQ '")
        if got != freq:
            problems.append("console shows %d FREQ lines, expected %d" % (got, freq))
    if problems:
        print("CHECK FAILED for %s:" % board)
        for p in problems[:40]:
            print("  " + p)
        if len(problems) > 40:
            print("  ... %d problems in all" % len(problems))
        sys.exit(1)
    print("check: %d description files right" % checked)


if __name__ == "__main__":
    main()
