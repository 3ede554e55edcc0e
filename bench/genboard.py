#!/usr/bin/env python3
"""Generates a board for the talox benchmark.

A board is what talox finds on a real system: talox.cfg, the mailer's control
file with its ALIAS lines, one directory per file area with a FILES.BBS (and,
for the mask workload, the files themselves), and a mailer log. Beside the
board the generator writes what the benchmark needs to judge a run:

  OUT/board/       the tree that is copied afresh before every timed run
  OUT/vorel.log    the mailer log (read-only, so it is not copied)
  OUT/plan.txt     real paths for the baseline program
  OUT/expected.txt counters every FILES.BBS must hold after one run
  OUT/stats.json   parameters and the amount of work the log asks for

A board comes in one of two styles, which differ only in how talox.cfg
names the files and in the names on disk; lists, control file and log are
the same:

  absolute  talox.cfg names every area and the control file by its absolute
            path, in the case the names have on disk (files/area0001/FILES.BBS,
            vorel.ctl).
  dos       talox.cfg names them relative to the board, with backslashes
            and in upper case (AREACFG FILES\\AREA0001, VL!CONFIG
            VOREL\\VOREL!.CTL), while the names on disk are in lower or mixed
            case (files/area0001/files.bbs, files/Area0002/files.bbs,
            vorel/Vorel!.ctl): every name must be looked up ignoring case.
            talox runs with the board as its working directory, and the plan
            gives the baseline the real paths relative to it.

The expected counters are worked out here from the log lines as written, by
the counting rules alone; nothing of talox or of the baseline is used.

Standard library only.
"""

import argparse
import functools
import hashlib
import json
import os
import random
import re
import sys
import time

KEYWORDS = ("SEARCHING", "Z-SEND", "H-SEND", "DONE,")
MAX_SLOTS = 150
MAX_ALIASES = 150
AREA_PATH_CAP = 248       # an area path: the 247 characters its line has behind the key, and its backslash
CONTROL_PATH_CAP = 245    # the control file's path: what its line has behind the key

# Parameters of each workload at scale 1. The keys marked in SCALED grow
# with --scale; the board itself (areas, list sizes) stays the same.
WORKLOADS = {
    "fanout": dict(areas=800, lines=500, exact_sends=25, alias_sends=0, mask_sends=0,
                   other_sends=10, searching=0, log_mb=4, mail_pct=60,
                   ctl_lines=300, aliases=20, real_files=False, mask_groups=0),
    "masks": dict(areas=800, lines=120, exact_sends=0, alias_sends=0, mask_sends=25,
                  other_sends=10, searching=0, log_mb=4, mail_pct=60,
                  ctl_lines=300, aliases=20, real_files=True, mask_groups=13),
    "scan": dict(areas=8, lines=200, exact_sends=50, alias_sends=0, mask_sends=0,
                 other_sends=250, searching=0, log_mb=200, mail_pct=60,
                 ctl_lines=300, aliases=20, real_files=False, mask_groups=0),
    "aliases": dict(areas=4, lines=200, exact_sends=0, alias_sends=50, mask_sends=0,
                    other_sends=100, searching=20000, log_mb=8, mail_pct=60,
                    ctl_lines=3000, aliases=150, real_files=False, mask_groups=0),
    # A board's day: every file sent lies in one area and is listed there only.
    "day": dict(areas=300, lines=300, exact_sends=500, alias_sends=0, mask_sends=0,
                other_sends=50, searching=800, log_mb=1, mail_pct=60,
                ctl_lines=300, aliases=20, real_files=True, mask_groups=0, single_area=True),
    # The same board with a long log: the day's sends, and 99,500 more send
    # lines (mail packets) in request sessions whose other requests are
    # refused; nothing but the sessions, so there are 100,000 send lines.
    "daylong": dict(areas=300, lines=300, exact_sends=500, alias_sends=0, mask_sends=0,
                    other_sends=99500, searching=100000, log_mb=0, mail_pct=60,
                    ctl_lines=300, aliases=20, real_files=True, mask_groups=0, single_area=True),
}
for _p in WORKLOADS.values():
    _p.setdefault("single_area", False)
SCALED = ("exact_sends", "alias_sends", "mask_sends", "other_sends", "searching", "log_mb")
FLAGS = ("real_files", "single_area")
# Workloads on another workload's board (the same areas, lists and control
# file; only the log differs).
BOARD_OF = {"daylong": "day"}

PARAM_HELP = {
    "areas": "number of file areas",
    "lines": "lines per FILES.BBS",
    "exact_sends": "send lines of files requested by their name (counted in every area)",
    "alias_sends": "send lines of files requested through an alias",
    "mask_sends": "send lines of files requested through a mask (needs --real-files)",
    "other_sends": "send lines in request sessions that send nothing requested",
    "searching": "at least this many SEARCHING lines (unsent requests fill up)",
    "log_mb": "size of the log in MiB; noise fills what the sessions leave",
    "mail_pct": "share of noise, in percent, that is mail sessions (the rest is idle chatter)",
    "ctl_lines": "lines of the control file",
    "aliases": "ALIAS lines in the control file",
    "real_files": "create the listed files in the area directories",
    "mask_groups": "groups of files that masks find (a few areas each)",
    "single_area": "exact sends name files listed in exactly one area (with a counter there)",
}

# What "work" means for each workload: the quantity that --scale multiplies
# and the plot puts on its x axis.
WORK_UNIT = {"fanout": "rewrites", "masks": "listings", "scan": "log_mb",
             "aliases": "searching", "day": "rewrites", "daylong": "send_lines"}

STYLES = ("absolute", "dos")

MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
          "Nov", "Dec")
WORDS = ("utility", "viewer", "editor", "player", "tracker", "collection", "archive",
         "update", "patch", "driver", "font", "toolkit", "library", "demo", "game",
         "shareware", "freeware", "registered", "version", "release", "beta", "final",
         "docs", "manual", "source", "sample", "images", "music", "modules", "menus",
         "door", "offline", "reader", "packer", "nodelist", "segment", "weekly",
         "daily", "diff", "converter", "script", "macros", "colour", "ansi", "screens",
         "terminal", "fast", "small", "complete", "new", "fixed", "with", "for", "and",
         "the", "all", "plus", "extra", "level", "maps", "tunes", "board", "points")
EXTS = ("ZIP", "ZIP", "ZIP", "ZIP", "EXE", "TXT", "DOC", "DAT", "LST", "GIF", "NFO")
CITIES = ("Northfield", "Lakeside", "Oakbridge", "Riverton", "Hillcrest", "Stonegate",
          "Westmere", "Eastham", "Millbrook", "Ashford")
FIRST = ("Ann", "Bert", "Carla", "Dan", "Eva", "Fred", "Gina", "Hal", "Iris", "Jon",
         "Kai", "Lena", "Max", "Nina", "Otto", "Pia")
LAST = ("Example", "Sample", "Tester", "Placeholder", "Dummy", "Mock", "Fixture",
        "Stub")
MAILERS = ("Kestrel/2.10", "Heron/0.98b", "Quill/1.3", "Marten/2.05", "Osprey/3.0")
MODEMS = ("CONNECT 33600/ARQ/V34/LAPM/V42BIS", "CONNECT 28800/ARQ/V34",
          "CONNECT 14400/ARQ/V32B", "CONNECT 64000/X75")


def keyword_free(text):
    up = text.upper()
    return not any(k in up for k in KEYWORDS) and "\r" not in text and "\x1a" not in text


# --------------------------------------------------------------------------
# Counting rules, written down once, plainly.

def counter_field(line):
    """Position of the counter content of a line (first '[' and ']' four
    characters behind it), or None. Only the first 255 bytes are looked at."""
    view = line[:255]
    p = view.find("[")
    if p < 0 or p + 4 >= len(view) or view[p + 4] != "]":
        return None
    return p + 1


@functools.lru_cache(maxsize=None)
def mask_regex(mask):
    rx = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in mask.upper())
    return re.compile(rx, re.S)


def fits_mask(mask, name):
    """'*' any run, '?' one character, case ignored; a name without a dot is
    matched as if it ended in one; '.' and '..' never; a separator in the
    mask matches nothing."""
    if name in (".", "..") or "/" in mask or "\\" in mask:
        return False
    if "." not in name:
        name += "."
    return mask_regex(mask).fullmatch(name.upper()) is not None


def parse_aliases(lines):
    """ALIAS lines of a control file, first 150, in file order."""
    table = []
    for line in lines:
        line = line[:255]
        if not line or line[0] == ";":
            continue
        words = [w for w in re.split(r"[ \t;]+", line.strip(" ")) if w]
        if len(words) <= 1 or words[0].upper() != "ALIAS":
            continue
        if len(table) < MAX_ALIASES:
            table.append((words[1].upper()[:255], words[2].upper()[:255] if len(words) > 2 else ""))
    return table


class Counting:
    """Follows the log's keyword lines and notes every (area, name) rewrite."""

    def __init__(self, aliases, area_count, dir_entries):
        self.aliases = aliases
        self.area_count = area_count
        self.dir_entries = dir_entries      # area index -> names on disk, or None
        self.slots = []
        self.rewrites = []                  # (area, name) in order
        self.listings = 0
        self.searching = 0
        self.send_lines = 0

    def resolve(self, request):
        for name, target in self.aliases:
            if name == request:
                return target
        return ""

    def feed(self, raw):
        line = raw[:255].upper()
        hit = False
        k = line.find("SEARCHING")
        if k >= 0:
            hit = True
            self.searching += 1
            request = line[k + 10:]
            name = self.resolve(request) or request
            cut = max(name.rfind("\\"), name.rfind(":"))
            name = name[cut + 1:].upper()
            if name in (".", ".."):
                name = ""  # a directory, never a file
            if len(self.slots) < MAX_SLOTS:
                self.slots.append(name)
        if "Z-SEND" in line or "H-SEND" in line:
            hit = True
            self.send_lines += 1
            for name in self.slots:
                if not name:
                    continue
                if "*" in name or "?" in name:
                    for area in range(self.area_count):
                        self.listings += 1
                        for entry in sorted(self.dir_entries.get(area) or ()):
                            found = entry.upper()
                            if fits_mask(name, found) and self.sent(line, found):
                                self.rewrites.append((area, found))
                elif self.sent(line, name):
                    for area in range(self.area_count):
                        self.rewrites.append((area, name))
        if "DONE," in line:
            hit = True
            self.slots = []
        if not hit:
            raise AssertionError("not a keyword line: %r" % raw)

    @staticmethod
    def sent(line, name):
        return ("Z-SEND " + name) in line or ("H-SEND " + name) in line


def expected_counters(lines, counts):
    """Counters of one description file after the rewrites in `counts`
    (name -> number of rewrites). Returns the new lines and whether any
    rewrite counted a line (per name)."""
    # Only names the file holds somewhere can count (a name holds no line end).
    text = "\n".join(ln[:255].upper() for ln in lines)
    counts = {name: n for name, n in counts.items() if name in text}
    out = []
    counted_names = set()
    for line in lines:
        pos = counter_field(line)
        if pos is None:
            out.append(line)
            continue
        up = line[:255].upper()
        bump = 0
        for name, n in counts.items():
            if name in up:
                bump += n
                counted_names.add(name)
        if bump:
            content = line[pos:pos + 3]
            if not content.isdigit():
                raise AssertionError("counted field is not three digits: %r" % line)
            line = line[:pos] + "%03d" % ((int(content) + bump) % 1000) + line[pos + 3:]
        out.append(line)
    return out, counted_names


# --------------------------------------------------------------------------
# Board generation.

class Board:
    def __init__(self, p, rng):
        self.p = p
        self.rng = rng
        self.areas = []       # per area: dict(title, lines, names)
        self.shared = []      # names that appear in several areas
        self.where = {}       # name -> set of area indexes listing it
        self.mask_groups = []

    def draw_name(self, ext=None):
        rng = self.rng
        letters = "".join(rng.choice("ABCDEFGHIJKLMNOPRSTUVWXYZ") for _ in range(rng.randint(2, 5)))
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 3)))
        tail = rng.choice(("", "", "", "A", "B", "G", "X"))
        base = (letters + digits + tail)[:8]
        return base + "." + (ext or rng.choice(EXTS))

    def new_name(self, taken, ext=None):
        """A name not in `taken`, added to it."""
        while True:
            name = self.draw_name(ext)
            if name not in taken:
                taken.add(name)
                return name

    def unlisted_name(self, ext=None):
        """A name no area lists (not kept: it may come again)."""
        while True:
            name = self.draw_name(ext)
            if name not in self.where:
                return name

    def single_area_names(self, rng, want):
        """Up to `want` names, each listed in exactly one area: no line of any
        other area holds it within its first 255 characters, and a line of
        its own area that holds it has a counter field."""
        texts = ["\n".join(ln[:255].upper() for ln in area["lines"]) for area in self.areas]
        fields = ["\n".join(ln[:255].upper() for ln in area["lines"] if counter_field(ln) is not None)
                  for area in self.areas]
        candidates = sorted(n for n, homes in self.where.items() if len(homes) == 1)
        rng.shuffle(candidates)
        pool = []
        for name in candidates:
            if len(pool) >= want:
                break
            (home,) = self.where[name]
            if name in fields[home] and sum(name in t for t in texts) == 1:
                pool.append(name)
        return pool

    def description(self, n):
        rng = self.rng
        words = [rng.choice(WORDS) for _ in range(n)]
        words[0] = words[0].capitalize()
        if rng.random() < 0.3:
            words.append("v%d.%d%d" % (rng.randint(1, 5), rng.randint(0, 9), rng.randint(0, 9)))
        return " ".join(words)

    def entry_lines(self, name, area):
        rng = self.rng
        r = rng.random()
        counter = rng.randint(0, 30) if r < 0.7 else rng.randint(31, 989) if r < 0.9 else rng.randint(990, 999)
        size = rng.randint(900, 2900000)
        date = "%02d-%02d-%02d" % (rng.randint(1, 12), rng.randint(1, 28), rng.choice((93, 94, 95, 96, 97, 98, 99, 0, 1)))
        desc = self.description(rng.randint(2, 7))
        if rng.random() < 0.04 and self.shared:
            desc += ", needs " + rng.choice(self.shared)
        k = rng.random()
        if k < 0.02:
            head = "%-12s %8d %s %s" % (name, size, date, desc)           # added by hand, no counter
        elif k < 0.03:
            head = "%-12s [%02d] %8d %s %s" % (name, counter % 100, size, date, desc)  # two digits: not a field
        else:
            head = "%-12s [%03d] %8d %s %s" % (name, counter, size, date, desc)
        out = [head]
        if rng.random() < 0.25:
            for _ in range(rng.randint(1, 3)):
                if rng.random() < 0.6:
                    out.append(" " * 31 + "| " + self.description(rng.randint(3, 8)))
                else:
                    out.append(" " * 13 + self.description(rng.randint(3, 8)))
        return out

    def build(self):
        p, rng = self.p, self.rng
        all_names = set()
        pool = max(50, p["areas"] * 4)
        self.shared = [self.new_name(all_names, "ZIP") for _ in range(pool)]
        for a in range(p["areas"]):
            title = self.description(3).title()
            lines = ["=" * 68, " Area %d: %s" % (a + 1, title), "=" * 68]
            names = set()
            while len(lines) < p["lines"]:
                if rng.random() < 0.01:
                    lines.append("")
                    lines.append("---- %s ----" % self.description(2))
                    continue
                if rng.random() < 0.08:
                    name = rng.choice(self.shared)
                    if name in names:
                        continue
                else:
                    name = self.new_name(all_names)
                names.add(name)
                self.where.setdefault(name, set()).add(a)
                lines.extend(self.entry_lines(name, a))
            self.areas.append(dict(title=title, lines=lines, names=names))
        # Mask groups: names starting with Q (no other name does), a few
        # members each, spread over two to four areas.
        for g in range(p["mask_groups"]):
            prefix = "Q%s%02d" % (rng.choice("ABCDEFGHJKLMNPRSTUVWXYZ"), g % 100)
            members = ["%s%s%s.ZIP" % (prefix, rng.choice("ABCDEFGH"), c) for c in "ABCDEF"[:rng.randint(3, 6)]]
            members = sorted(set(members) - all_names)
            all_names.update(members)
            homes = rng.sample(range(p["areas"]), min(p["areas"], rng.randint(2, 4)))
            present = set()
            for a in homes:
                chosen = rng.sample(members, rng.randint(1, len(members)))
                for name in chosen:
                    area = self.areas[a]
                    area["names"].add(name)
                    self.where.setdefault(name, set()).add(a)
                    pos = rng.randint(3, len(area["lines"]))
                    area["lines"][pos:pos] = self.entry_lines(name, a)[:1]
                    present.add(name)
            self.mask_groups.append(dict(prefix=prefix, members=members, present=sorted(present)))


class Layout:
    """Where a board's files stand on disk (relative to the board) and how
    talox.cfg and the plan name them, for one board style."""

    def __init__(self, style, root, areas):
        if style == "absolute":
            self.area_disk = ["files/area%04d" % (a + 1) for a in range(areas)]
            self.area_cfg = [root + "/" + rel for rel in self.area_disk]
            self.list_disk = "FILES.BBS"
            self.control_disk = "vorel.ctl"
            self.control_cfg = root + "/" + self.control_disk
        else:
            # Directories in lower case and capitalised by turns; talox.cfg
            # writes every name in upper case, so no name is found as written.
            self.area_disk = ["files/%s%04d" % ("area" if a % 2 == 0 else "Area", a + 1) for a in range(areas)]
            self.area_cfg = ["FILES\\AREA%04d" % (a + 1) for a in range(areas)]
            self.list_disk = "files.bbs"
            self.control_disk = "vorel/Vorel!.ctl"
            self.control_cfg = "VOREL\\VOREL!.CTL"
        # The baseline starts where talox does, in the board: real paths,
        # absolute where talox.cfg's are.
        prefix = root + "/" if style == "absolute" else ""
        self.area_plan = [prefix + rel + "/" for rel in self.area_disk]
        self.control_plan = prefix + self.control_disk


def control_file(p, rng, board):
    """Mailer control file: filler settings, comments and the ALIAS lines.
    Returns (lines, alias names usable for requests)."""
    fill = []
    kinds = [
        lambda: "Address node-%d.%d" % (rng.randint(10, 99), rng.randint(1, 999)),
        lambda: "Password node-%d.%d %s" % (rng.randint(10, 99), rng.randint(1, 999),
                                           "".join(rng.choice("abcdefghkmnpqrstuvwxyz") for _ in range(8))),
        lambda: "Route node-%d.* node-%d.1" % (rng.randint(10, 99), rng.randint(10, 99)),
        lambda: "Hold node-%d.%d" % (rng.randint(10, 99), rng.randint(1, 999)),
        lambda: "Event %02d:00-%02d:30 mail only, no file requests" % (rng.randint(0, 11), rng.randint(12, 23)),
        lambda: "Dial +%d-%d %d" % (rng.randint(1, 99), rng.randint(100, 999), rng.randint(1000, 9999)),
        lambda: "Hide node-%d.%d" % (rng.randint(10, 99), rng.randint(1, 999)),
        lambda: "; %s" % board.description(rng.randint(3, 9)),
        lambda: "",
        lambda: "Banner Welcome to %s BBS, %s" % (rng.choice(CITIES), board.description(3)),
        lambda: "Inbound D:\\VOREL\\IN\\%s" % rng.choice(("SECURE", "UNSEC", "TEMP")),
        lambda: "Modem ATZ^M~ATM0L0&C1&D2S0=0^M",
        lambda: ";ALIAS %s C:\\OLD\\%s" % (board.new_name(set(), "ZIP")[:-4], board.new_name(set())),
    ]
    filler_count = max(0, p["ctl_lines"] - p["aliases"] - 6)
    for _ in range(filler_count):
        line = rng.choice(kinds)()
        words = [w for w in re.split(r"[ \t;]+", line.strip(" ")) if w]
        assert line[:1] == ";" or not words or words[0].upper() != "ALIAS", line
        fill.append(line)
    head = ["; The Vorel! control file", "Sysop %s %s" % (rng.choice(FIRST), rng.choice(LAST)),
            "System %s Point of Files" % rng.choice(CITIES), "Location %s" % rng.choice(CITIES),
            "Outbound D:\\VOREL\\OUT", "Nodelist D:\\NODELIST\\NODES"]
    # Alias names, targets mostly files listed on the board.
    aliases = []
    used = set()
    stems = ("FILES", "ALLFILES", "NEWFILES", "NODES", "NODEDIFF", "POINTS", "LIST",
             "ABOUT", "MAGIC", "NEWS", "HELP", "RULES", "FAQ", "LATEST", "INFO")
    listed = [n for n in board.shared if n in board.where]
    for i in range(p["aliases"]):
        while True:
            name = rng.choice(stems) + ("" if rng.random() < 0.1 else str(rng.randint(1, 999)))
            if name not in used:
                used.add(name)
                break
        if listed and rng.random() < 0.85:
            target_name = rng.choice(listed)
        else:
            target_name = board.unlisted_name()
        drive = rng.choice(("C:\\VOREL\\PUB\\", "D:\\AREAS\\AREA%04d\\" % rng.randint(1, 800), "E:\\FREQ\\"))
        aliases.append((name, drive + target_name))
    # A few later duplicates of earlier names: the first line must win.
    dup = min(3, len(aliases) // 10)
    for i in range(dup):
        aliases[-1 - i] = (aliases[i][0], "C:\\VOREL\\DUP\\" + board.unlisted_name())
    alias_lines = []
    for name, target in aliases:
        kw = "alias" if rng.random() < 0.1 else "ALIAS"
        if rng.random() < 0.1:
            target = target.lower()
        line = "%s %s %s" % (kw, name, target)
        assert ";" not in line and "\t" not in line
        alias_lines.append(line)
    # Place the aliases in three runs inside the filler, as a sysop would
    # group them.
    body = list(fill)
    runs = [alias_lines[i::3] for i in range(3)]
    for run in runs:
        pos = rng.randint(0, len(body))
        body[pos:pos] = ["; File request aliases"] + run
    return head + body


# --------------------------------------------------------------------------
# The mailer log.

class Clock:
    def __init__(self, rng):
        self.rng = rng
        self.t = 1734825600 + rng.randint(0, 86400)   # some December night
        self.last = None
        self.text = ""

    def tick(self, most=3):
        self.t += self.rng.randint(0, most)

    def stamp(self):
        if self.t != self.last:
            g = time.gmtime(self.t)
            self.text = "%02d %s %02d:%02d:%02d" % (g.tm_mday, MONTHS[g.tm_mon - 1], g.tm_hour, g.tm_min, g.tm_sec)
            self.last = self.t
        return self.text


class LogWriter:
    """Writes log lines with CR LF. Noise lines are checked to hold no keyword;
    keyword lines go to the counting as they are written."""

    def __init__(self, path, counting, clock, rng):
        self.f = open(path, "wb")
        self.counting = counting
        self.clock = clock
        self.rng = rng
        self.pending = []       # noise lines not yet checked
        self.size = 0
        self.pid = 1000

    def _check(self):
        if self.pending:
            block = "\r\n".join(self.pending) + "\r\n"
            if not keyword_free(block.replace("\r\n", "\n")):
                raise AssertionError("noise holds a keyword")
            self.f.write(block.encode("latin-1"))
            self.pending = []

    def noise(self, text, mark=" "):
        line = "%s %s [%d] %s" % (mark, self.clock.stamp(), self.pid, text)
        self.pending.append(line)
        self.size += len(line) + 2
        if len(self.pending) > 20000:
            self._check()

    def event(self, text, mark=" "):
        self._check()
        line = "%s %s [%d] %s" % (mark, self.clock.stamp(), self.pid, text)
        self.counting.feed(line)
        self.f.write((line + "\r\n").encode("latin-1"))
        self.size += len(line) + 2

    def close(self):
        self._check()
        self.f.close()

    # Pieces of sessions.
    def handshake(self):
        rng, c = self.rng, self.clock
        self.pid = rng.randint(1000, 9999)
        c.tick(60)
        self.noise("Incoming call, %s" % rng.choice(MODEMS), "+")
        c.tick()
        self.noise('Remote: node-%d.%d, "%s BBS"' % (rng.randint(10, 99), rng.randint(1, 999), rng.choice(CITIES)))
        self.noise("Sysop: %s %s, Location: %s" % (rng.choice(FIRST), rng.choice(LAST), rng.choice(CITIES)))
        self.noise("Remote mailer: %s" % rng.choice(MAILERS))
        if rng.random() < 0.5:
            self.noise("Password protected session")
        self.noise("Using protocol %s, %d KiB blocks" % (rng.choice(("Z", "H")), rng.choice((1, 2, 8))))

    def done(self, sent, received):
        self.clock.tick()
        self.event("DONE, %d bytes sent, %d bytes received, %d cps" % (sent, received, self.rng.randint(900, 3500)))

    def packet_send(self, proto="Z"):
        size = self.rng.randint(200, 90000)
        self.event("%s-SEND %08X.PKT %d bytes" % (proto, self.rng.getrandbits(32), size))
        self.clock.tick()
        self.noise("CPS: %d (%d bytes), %d s" % (self.rng.randint(900, 3500), size, self.rng.randint(1, 30)))
        return size

    def mail_session(self):
        rng = self.rng
        self.handshake()
        sent = received = 0
        for _ in range(rng.randint(0, 3)):
            size = rng.randint(200, 90000)
            self.noise("Receiving %08X.PKT (%d bytes)" % (rng.getrandbits(32), size))
            self.clock.tick()
            self.noise("Z-RECV %08X.PKT %d bytes, %d cps" % (rng.getrandbits(32), size, rng.randint(900, 3500)))
            received += size
        for _ in range(rng.randint(0, 2)):
            sent += self.packet_send(rng.choice("ZH"))
        self.done(sent, received)

    def idle(self):
        rng = self.rng
        self.clock.tick(300)
        kind = rng.random()
        if kind < 0.4:
            self.noise("Waiting for call or event")
        elif kind < 0.55:
            self.noise("Modem: RING")
            self.noise("Modem: NO CARRIER", "!")
        elif kind < 0.7:
            self.noise("Dialing node-%d.%d (+%d-%d-%d)" % (rng.randint(10, 99), rng.randint(1, 999), rng.randint(1, 99), rng.randint(100, 999), rng.randint(1000, 9999)))
            self.noise("Busy, retry in %d s" % rng.choice((30, 60, 120)))
        elif kind < 0.8:
            self.noise("Event %d started (%s)" % (rng.randint(1, 9), rng.choice(("mail only", "file requests allowed", "nodelist update"))), "#")
        elif kind < 0.97:
            self.noise("Memory: %d KiB free, disk: %d MiB free" % (rng.randint(200, 600), rng.randint(10, 4000)))
        else:
            # An over-long line: the mailer dumps the remote's banner.
            self.noise("Remote banner: " + " ".join(rng.choice(WORDS) for _ in range(45)))

    def fill_to(self, target, mail_pct):
        while self.size < target:
            if self.rng.randint(1, 100) <= mail_pct:
                self.mail_session()
            else:
                self.idle()


def plan_sessions(p, rng, board, aliases):
    """Request sessions: lists of items ('req', text, found) / ('send', name, proto)
    / ('other',) in log order."""
    sessions = []
    listed = [n for n in board.shared if len(board.where.get(n, ())) > 0]
    requested = 0

    def unknown():
        return board.unlisted_name()

    # Exact requests that are sent: of names several areas list, a few
    # unknown; or only of names listed in one area each.
    left = p["exact_sends"]
    single = board.single_area_names(rng, 400) if p["single_area"] and left else []
    if p["single_area"] and left and not single:
        raise AssertionError("no name is listed in exactly one area")
    while left > 0:
        items = []
        for _ in range(min(left, rng.randint(1, 2))):
            if single:
                name = rng.choice(single)
            else:
                name = rng.choice(listed) if rng.random() < 0.9 else unknown()
            text = name.lower() if rng.random() < 0.15 else name
            items.append(("req", text, True))
            items.append(("send", name, rng.choice("ZZZH")))
            left -= 1
        if rng.random() < 0.5:
            items.insert(0, ("req", unknown(), False))   # asked for, not found
        sessions.append(items)
    # Requests through an alias.
    usable = [(n, t) for n, t in parse_aliases(aliases) if t]
    first = {}
    for n, t in usable:
        first.setdefault(n, t)
    alias_names = sorted(first)
    left = p["alias_sends"]
    while left > 0 and alias_names:
        items = []
        for _ in range(min(left, rng.randint(1, 3))):
            name = rng.choice(alias_names)
            bare = first[name].replace(":", "\\").split("\\")[-1]
            items.append(("req", name if rng.random() < 0.8 else name.lower(), True))
            items.append(("send", bare, rng.choice("ZZZH")))
            left -= 1
        sessions.append(items)
    # Mask requests: one mask, one or two members of its group sent.
    left = p["mask_sends"]
    g = 0
    while left > 0 and board.mask_groups:
        group = board.mask_groups[g % len(board.mask_groups)]
        g += 1
        pre = group["prefix"]
        mask = rng.choice((pre + "*.ZIP", pre + "*", pre + "??.ZIP", pre + "*.*", pre + "?*.Z?P"))
        items = [("req", mask, True)]
        for _ in range(min(left, rng.randint(1, 2))):
            items.append(("send", rng.choice(group["present"]), rng.choice("ZZZH")))
            left -= 1
        sessions.append(items)
    for s in sessions:
        requested += sum(1 for i in s if i[0] == "req")
    # Requests that are never sent, and sends nobody asked for (mail
    # packets in a file-request session), up to the wanted SEARCHING count.
    extra_req = max(0, p["searching"] - requested)
    extra_other = p["other_sends"]
    while extra_req > 0 or extra_other > 0:
        items = []
        for _ in range(min(extra_req, rng.randint(1, 8))):
            r = rng.random()
            if alias_names and r < 0.6:
                text = rng.choice(alias_names)
            elif r < 0.8 and listed:
                text = rng.choice(listed)    # asked, then refused (no time left)
            else:
                text = unknown()
            items.append(("req", text, False))
            extra_req -= 1
        if extra_other > 0:
            items.append(("other",))
            extra_other -= 1
        sessions.append(items)
    rng.shuffle(sessions)
    return sessions


def write_request_session(w, items):
    rng = w.rng
    w.handshake()
    sent = 0
    for item in items:
        w.clock.tick()
        if item[0] == "req":
            w.event("SEARCHING %s" % item[1])
            if item[2]:
                w.noise("Found %d file(s)" % rng.randint(1, 3))
            else:
                w.noise(rng.choice(("Not found, sorry", "File request: %d KiB over the limit" % rng.randint(10, 900))))
        elif item[0] == "send":
            size = rng.randint(900, 2900000)
            w.event("%s-SEND %s %d bytes" % (item[2], item[1], size))
            w.clock.tick(20)
            w.noise("CPS: %d (%d bytes), %d s" % (rng.randint(900, 3500), size, rng.randint(1, 900)))
            sent += size
        else:
            sent += w.packet_send(rng.choice("ZH"))
    w.done(sent, 0)


# --------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 epilog="Each workload sets all parameters; an option given overrides it.")
    ap.add_argument("out", help="output directory (created; must be empty or absent)")
    ap.add_argument("--workload", choices=sorted(WORKLOADS), required=True)
    ap.add_argument("--scale", type=int, default=1,
                    help="multiplies the sends, SEARCHING lines and log size (default 1)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--root", help="where OUT/board will stand when talox runs (default: OUT/board)")
    ap.add_argument("--style", choices=STYLES, default="absolute",
                    help="how talox.cfg names the files and the case of the names on disk (default absolute)")
    for key, value in WORKLOADS["fanout"].items():
        if key in FLAGS:
            ap.add_argument("--" + key.replace("_", "-"), dest=key, action="store_const", const=True,
                            default=None, help=PARAM_HELP[key])
        else:
            ap.add_argument("--" + key.replace("_", "-"), dest=key, type=int, default=None,
                            metavar="N", help=PARAM_HELP[key])
    args = ap.parse_args()

    p = dict(WORKLOADS[args.workload])
    for key in SCALED:
        p[key] *= args.scale
    for key in list(p):
        if getattr(args, key, None) is not None:
            p[key] = getattr(args, key)
    if p["mask_sends"] and not (p["real_files"] and p["mask_groups"]):
        sys.exit("genboard: mask sends need --real-files and --mask-groups")

    out = os.path.abspath(args.out)
    if os.path.exists(out) and os.listdir(out):
        sys.exit("genboard: %s is not empty" % out)
    board_dir = os.path.join(out, "board")
    root = os.path.abspath(args.root) if args.root else board_dir
    rng = random.Random("%s/%d/%d" % (args.workload, args.scale, args.seed))
    started = time.time()

    # The board is the same for both scales of a workload: only the log grows.
    on = BOARD_OF.get(args.workload, args.workload)
    board = Board(p, random.Random("%s/board/%d" % (on, args.seed)))
    board.build()
    ctl = control_file(p, random.Random("%s/ctl/%d" % (on, args.seed)), board)

    lay = Layout(args.style, root, p["areas"])
    for path in lay.area_cfg:
        if len(path) > AREA_PATH_CAP - 1:
            sys.exit("genboard: area path %s is longer than %d characters; choose a shorter --root"
                     % (path, AREA_PATH_CAP - 1))
    if len(lay.control_cfg) > CONTROL_PATH_CAP:
        sys.exit("genboard: control file path too long: " + lay.control_cfg)

    os.makedirs(board_dir)
    with open(os.path.join(board_dir, "talox.cfg"), "wb") as f:
        cfg = ["; talox configuration", "VL!CONFIG " + lay.control_cfg, "DESCRIPTFILE FILES.BBS",
               "COUNTERLEFT [", "COUNTERRIGHT ]", "COUNTERLEN 3", "", "; file areas"]
        cfg += ["AREACFG " + path for path in lay.area_cfg]
        f.write(("\r\n".join(cfg) + "\r\n").encode("latin-1"))
    control = os.path.join(board_dir, lay.control_disk)
    os.makedirs(os.path.dirname(control), exist_ok=True)
    with open(control, "wb") as f:
        f.write(("\r\n".join(ctl) + "\r\n").encode("latin-1"))
    dir_entries = {}
    for a, rel in enumerate(lay.area_disk):
        d = os.path.join(board_dir, rel)
        os.makedirs(d)
        area = board.areas[a]
        with open(os.path.join(d, lay.list_disk), "wb") as f:
            f.write(("\r\n".join(area["lines"]) + "\r\n").encode("latin-1"))
        if p["real_files"]:
            for name in area["names"]:
                open(os.path.join(d, name), "wb").close()
            dir_entries[a] = sorted(os.listdir(d))
    with open(os.path.join(out, "plan.txt"), "w") as f:
        f.write("descript %s\ncontrol %s\n" % (lay.list_disk, lay.control_plan))
        for path in lay.area_plan:
            f.write("area %s\n" % path)

    # The log: noise, with the request sessions spread evenly through it.
    counting = Counting(parse_aliases(ctl), p["areas"], dir_entries)
    clock = Clock(rng)
    w = LogWriter(os.path.join(out, "vorel.log"), counting, clock, rng)
    sessions = plan_sessions(p, rng, board, ctl)
    target = p["log_mb"] * 1024 * 1024
    for i, items in enumerate(sessions):
        w.fill_to(target * (i + 1) // (len(sessions) + 1), p["mail_pct"])
        write_request_session(w, items)
    w.fill_to(target, p["mail_pct"])
    w.close()
    log_size = os.path.getsize(os.path.join(out, "vorel.log"))

    # Expected counters.
    per_area = {}
    for area, name in counting.rewrites:
        if name.isdigit() or "[" in name or "]" in name:
            raise AssertionError("counted name could overlap a counter: %r" % name)
        per_area.setdefault(area, {}).setdefault(name, 0)
        per_area[area][name] += 1
    freq = 0
    touched = set()
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write("log_size %d\n" % log_size)
        for a, rel in enumerate(lay.area_disk):
            lines, counted = expected_counters(board.areas[a]["lines"], per_area.get(a, {}))
            if a in per_area:
                touched.add(a)
            data = ("\r\n".join(lines) + "\r\n").encode("latin-1")
            fields = [ln[counter_field(ln):counter_field(ln) + 3] for ln in lines if counter_field(ln)]
            f.write("file %s/%s %s %s\n" % (rel, lay.list_disk, hashlib.sha256(data).hexdigest(), ",".join(fields) or "-"))
        # One FREQ line per rewrite that counted something: the name is in
        # a line with a counter field (a name holds no line end).
        counts_here = {}
        field_text = {}
        for area, name in counting.rewrites:
            if (area, name) not in counts_here:
                if area not in field_text:
                    field_text[area] = "\n".join(ln[:255].upper() for ln in board.areas[area]["lines"]
                                                  if counter_field(ln))
                counts_here[area, name] = name in field_text[area]
            freq += counts_here[area, name]
        f.write("freq_lines %d\n" % freq)

    work = dict(rewrites=len(counting.rewrites), listings=counting.listings,
                searching=counting.searching, send_lines=counting.send_lines,
                log_mb=round(log_size / 1048576, 1), touched_dirs=len(touched), freq_lines=freq)
    stats = dict(workload=args.workload, scale=args.scale, style=args.style, seed=args.seed, params=p, root=root,
                 work=work, work_unit=WORK_UNIT[args.workload], work_value=work[WORK_UNIT[args.workload]],
                 log_bytes=log_size, seconds=round(time.time() - started, 1))
    with open(os.path.join(out, "stats.json"), "w") as f:
        json.dump(stats, f, indent=1)
    print("genboard: %s scale %d, %s board: %d areas, log %.1f MB, %d SEARCHING, %d send lines, "
          "%d rewrites, %d listings (%.0f s)" % (args.workload, args.scale, args.style, p["areas"],
                                                log_size / 1048576,
                                                counting.searching, counting.send_lines,
                                                len(counting.rewrites), counting.listings,
                                                time.time() - started))


if __name__ == "__main__":
    main()
