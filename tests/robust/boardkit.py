"""Boards for the crash and concurrency scripts: a generator of many areas
with long lists and a mailer log full of sent requests, the checks that a
list is a complete version of itself, and a replay of the log that tells what
every run must have counted.

Used by crash.py and concurrency.py; run as a program it writes one board:
    python3 boardkit.py DIR [areas] [lines]
"""

import fnmatch
import os
import random
import re
import shutil
import struct
import sys

CRLF = b"\r\n"

# --- the program under test ---------------------------------------------------


def copy_program(program, work):
    """Copies the program into the work directory and returns the copy's
    path: a run then does not depend on the build tree staying reachable and
    unchanged while the check goes on."""
    d = os.path.join(work, "program")
    os.makedirs(d, exist_ok=True)
    copy = os.path.join(d, os.path.basename(program))
    shutil.copy2(program, copy)
    os.chmod(copy, 0o755)
    return copy


# --- lists --------------------------------------------------------------


def counter_field(line):
    """Index of the first "[" when it opens a three-digit field, else -1."""
    p = line.find(b"[")
    if p >= 0 and p + 4 < len(line) and line[p + 4:p + 5] == b"]":
        return p
    return -1


def split_lines(data):
    """The lines of a list, each with its CR LF (the last may lack it)."""
    out, start = [], 0
    while start < len(data):
        end = data.find(CRLF, start)
        end = len(data) if end < 0 else end + 2
        out.append(data[start:end])
        start = end
    return out


def shape_error(before, now):
    """None when `now` is a complete version of the list `before`: as many
    lines, each equal to its original except inside the digits of its counter
    field, which hold digits. Otherwise the first difference, as text."""
    a, b = split_lines(before), split_lines(now)
    if len(a) != len(b):
        return "%d lines before, %d now" % (len(a), len(b))
    for i, (x, y) in enumerate(zip(a, b)):
        if x == y:
            continue
        p = counter_field(x)
        ok = len(x) == len(y) and p >= 0
        if ok:
            for k in range(len(x)):
                if x[k] != y[k] and not (p < k < p + 4 and 0x30 <= y[k] <= 0x39):
                    ok = False
                    break
        if not ok:
            return "line %d was %r, is %r" % (i + 1, x, y)
    return None


def counters(data):
    """The counter value of every line (None where it has no field)."""
    vals = []
    for line in split_lines(data):
        p = counter_field(line)
        digits = line[p + 1:p + 4] if p >= 0 else b""
        vals.append(int(digits) if p >= 0 and digits.isdigit() else None)
    return vals


# --- the state file ---------------------------------------------------------


def read_state(path):
    """(size, offset): offset is None when the file is missing or short."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return (-1, None)
    if len(raw) < 8:
        return (len(raw), None)
    return (len(raw), struct.unpack("<i", raw[:4])[0])


def read_carry(path):
    """The carry saved with the offset: the distance back to the first request
    of the session left open there, -1 for none."""
    with open(path, "rb") as f:
        return struct.unpack("<i", f.read(8)[4:8])[0]


def at_line_end(log, offset):
    return offset == 0 or (0 < offset <= len(log) and log[offset - 1] in (0x0D, 0x0A))


# --- generating a board -----------------------------------------------------

SHARED = ["ALLFILES.ZIP", "NEWFILES.TXT", "FAQ.TXT", "RULES.TXT"]
GAMES = ["GAME%d.ZIP" % i for i in range(1, 9)]
UTILS = ["UTIL%02d.EXE" % i for i in range(1, 13)]


def area_name(i):
    return "AREA%03d" % i


def make_list(rnd, area, lines, present):
    """The list of one area: file lines with counters, continuation lines,
    a line whose field is not one, a header, and one line of 300 bytes."""
    out = [b"-- Files of %s --" % area.encode()]
    names = list(present)
    i = 0
    while len(out) < lines:
        if names and rnd.random() < 0.35:
            name = names.pop(0)
        else:
            name = "%sF%03d.ZIP" % (area[4:], i)
            i += 1
        out.append(b"%-12s [%03d] %6d 21-12-26  %s" % (
            name.encode(), rnd.randrange(0, 400), rnd.randrange(100, 999999),
            rnd.choice([b"Tools", b"A game", b"Text about the board", b"Demo"])))
        if rnd.random() < 0.2:
            out.append(b" " * 31 + b"| more words about it")
        if rnd.random() < 0.03:
            out.append(b"%-12s [x] a field that is none" % name.encode())
    for name in names:
        out.append(b"%-12s [%03d] late entry" % (name.encode(), rnd.randrange(0, 400)))
    out.append(b"%-12s [%03d] " % (b"LONGLINE.ZIP", 7) + b"y" * 280)
    return CRLF.join(out) + CRLF


def make_board(root, areas=300, lines=250, seed=1):
    """Writes a board into `root` (talox.cfg, VOREL.CTL, the areas and
    their lists, files for the masks to find). Returns the area names."""
    rnd = random.Random(seed)
    names = [area_name(i) for i in range(areas)]
    with open(os.path.join(root, "talox.cfg"), "wb") as f:
        f.write(b"; a board for the crash and concurrency runs\r\n")
        for a in names:
            f.write(b"AREACFG %s\r\n" % a.encode())
        f.write(b"VL!CONFIG VOREL.CTL\r\n")
    with open(os.path.join(root, "VOREL.CTL"), "wb") as f:
        f.write(b"ALIAS ALLFILES C:\\BBS\\ALLFILES.ZIP\r\nALIAS NEWS NEWFILES.TXT\r\n")
    for i, a in enumerate(names):
        d = os.path.join(root, a)
        os.makedirs(d, exist_ok=True)
        present = [n for n in SHARED if i % (SHARED.index(n) + 1) == 0]
        present += [g for g in GAMES if rnd.random() < 0.25]
        present += [u for u in UTILS if rnd.random() < 0.2]
        for n in present:
            with open(os.path.join(d, n), "wb") as f:
                f.write(b"x")
        with open(os.path.join(d, "FILES.BBS"), "wb") as f:
            f.write(make_list(rnd, a, lines, present))
    return names


def log_sessions(rnd, count, exact_per_session=(1, 3), masks_per_session=(0, 2)):
    """Mailer sessions with exact requests (some through an alias), mask
    requests and their sends, both transfer protocols and some noise."""
    out = []
    for s in range(count):
        t = "%02d:%02d:%02d" % (s % 24, rnd.randrange(60), rnd.randrange(60))
        out.append(b"+ 21 Dec %s Incoming call: CONNECT 33600" % t.encode())
        out.append(b"  21 Dec %s File request received" % t.encode())
        sends = []
        for _ in range(rnd.randint(*exact_per_session)):
            pick = rnd.choice(SHARED + GAMES + UTILS + ["ALLFILES", "NEWS", "MISSING.ZIP"])
            out.append(b"  21 Dec %s Searching %s" % (t.encode(), pick.encode()))
            sent = {"ALLFILES": "ALLFILES.ZIP", "NEWS": "NEWFILES.TXT"}.get(pick, pick)
            if pick != "MISSING.ZIP":
                sends.append(sent)
        for _ in range(rnd.randint(*masks_per_session)):
            mask = rnd.choice(["GAME*.ZIP", "UTIL0?.EXE", "*.TXT"])
            out.append(b"  21 Dec %s Searching %s" % (t.encode(), mask.encode()))
            pool = {"GAME*.ZIP": GAMES, "UTIL0?.EXE": UTILS[:9], "*.TXT": SHARED[1:]}[mask]
            sends.extend(rnd.sample(pool, rnd.randint(1, 2)))
        for n in sends:
            proto = rnd.choice([b"Z-SEND", b"H-SEND"])
            out.append(b"  21 Dec %s %s %s (%d bytes)" % (t.encode(), proto, n.encode(),
                                                         rnd.randrange(1000, 99999)))
        out.append(b"  21 Dec %s CPS: 3012" % t.encode())
        out.append(b"+ 21 Dec %s DONE, sent %d files" % (t.encode(), len(sends)))
    return CRLF.join(out) + CRLF


# --- replaying the log ------------------------------------------------------


def upper(b):
    return bytes(c - 0x20 if 0x61 <= c <= 0x7A else c for c in b)


def read_aliases(path):
    aliases = []
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return aliases
    for line in data.split(b"\r\n"):
        if not line or line.startswith(b";"):
            continue
        words = [w for w in re.split(rb"[ \t;]+", line.strip(b" ")) if w]
        if len(words) >= 2 and upper(words[0]) == b"ALIAS":
            aliases.append((upper(words[1])[:255], upper(words[2])[:255] if len(words) > 2 else b""))
    return aliases


def log_lines(stretch):
    """The lines of a stretch of log as a run reads them: a line ends at CR
    LF, at a lone CR or at a lone LF (a CR at the very end of the stretch
    ends its line; an LF behind it, read later, is an empty line of its own);
    every line in a stretch is complete."""
    out, i = [], 0
    while i < len(stretch):
        cr, lf = stretch.find(b"\r", i), stretch.find(b"\n", i)
        ends = [e for e in (cr, lf) if e >= 0]
        if not ends:
            raise ValueError("a stretch that ends inside a line at %d" % i)
        j = min(ends)
        out.append(stretch[i:j][:255])
        i = j + 1
        if stretch[j:j + 1] == b"\r" and stretch[i:i + 1] == b"\n":
            i += 1
    return out


def fits_mask(mask, name):
    subject = name if "." in name else name + "."
    return fnmatch.fnmatchcase(subject.upper(), mask.upper())


class Replay:
    """What the runs must have done to the lists: holds every list as lines
    and applies one run's stretch of log at a time."""

    def __init__(self, root, areas):
        self.root, self.areas = root, areas
        self.lists = {}
        self.listing = {}
        for a in areas:
            with open(os.path.join(root, a, "FILES.BBS"), "rb") as f:
                self.lists[a] = [line[:-2] for line in split_lines(f.read())]
            self.listing[a] = sorted(n for n in os.listdir(os.path.join(root, a))
                                     if n not in ("FILES.BBS", "TALOX.TMP"))
        self.aliases = read_aliases(os.path.join(root, "VOREL.CTL"))
        self.counted = 0  # sends that counted in some area

    def _update(self, area, name, done):
        """Counts `name` in the list of `area`; a line in `done` was raised by
        this send already (one download raises a line once) and is passed
        over, a raised line joins it."""
        hit = False
        lines = self.lists[area]
        for k, line in enumerate(lines):
            if (area, k) in done:
                continue
            head = line[:255]
            if name not in upper(head):
                continue
            p = counter_field(head)
            if p < 0:
                continue
            digits = head[p + 1:head.find(b"]", p + 1)]
            n = (int(digits.strip(b" ")) if digits.strip(b" ").isdigit() else 0) + 1
            if n > 999:
                n = 0
            lines[k] = line[:p + 1] + b"%03d" % n + line[p + 4:]
            done.add((area, k))
            hit = True
        return hit

    def run(self, stretch):
        """Applies one run that read exactly `stretch` (complete lines)."""
        slots = []
        for raw in log_lines(stretch):
            line = upper(raw)
            k = line.find(b"SEARCHING")
            if k >= 0:
                text = line[k + 10:]
                target = next((t for n, t in self.aliases if n == text), b"")
                name = target or text
                cut = max(name.rfind(b"\\"), name.rfind(b"/"), name.rfind(b":"))
                bare = upper(name[cut + 1:])[:255]
                if bare in (b".", b".."):
                    bare = b""  # a directory, never a file
                if len(slots) < 150:
                    slots.append(bare)
            if b"Z-SEND" in line or b"H-SEND" in line:
                def sent(n):
                    return b"Z-SEND " + n in line or b"H-SEND " + n in line
                done = set()
                for name in slots:
                    if not name:
                        continue
                    if b"*" in name or b"?" in name:
                        for a in self.areas:
                            for entry in self.listing[a]:
                                found = upper(entry.encode())
                                if fits_mask(name.decode("latin-1"), entry) and sent(found):
                                    self.counted += self._update(a, found, done)
                    elif sent(name):
                        for a in self.areas:
                            self.counted += self._update(a, name, done)
            if b"DONE," in line:
                slots = []

    def expected(self, area):
        return b"".join(line + CRLF for line in self.lists[area])


if __name__ == "__main__":
    root = sys.argv[1]
    areas = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 250
    os.makedirs(root, exist_ok=True)
    make_board(root, areas, lines)
    with open(os.path.join(root, "vorel.log"), "wb") as f:
        f.write(log_sessions(random.Random(2), 20))
    print(root)
