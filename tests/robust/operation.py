"""Real operation on a board: runs that overlap, things that are not files
where files belong, links planted by a board user, runs that fail in the
middle of the log, and rotated logs. Every case runs the real binary as
processes on real files and checks every list against a replay of the log.

    python3 operation.py TALOX [CASE...]      (every case unless named)

Prints the figures of each case; exits non-zero when a check fails.
"""

import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardkit  # noqa: E402

TALOX = None
HANG_LIMIT = 30  # seconds before a run that never ends counts as hung


class Failure(Exception):
    pass


def check(ok, why):
    if not ok:
        raise Failure(why)


def scratch():
    return tempfile.mkdtemp(prefix="talox-op-")


def run(cwd, *args):
    """Runs talox in `cwd` and waits; a run that hangs is killed and fails."""
    try:
        p = subprocess.run([TALOX, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        raise Failure("talox %s in %s never ended" % (" ".join(args), cwd))
    return p.returncode, p.stdout, p.stderr


def start(cwd, *args):
    return subprocess.Popen([TALOX, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(procs):
    out = []
    for p in procs:
        try:
            o, e = p.communicate(timeout=HANG_LIMIT)
        except subprocess.TimeoutExpired:
            for q in procs:
                q.kill()
            raise Failure("a run never ended")
        out.append((p.returncode, o, e))
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def check_lists(root, replay, areas, where=""):
    for a in areas:
        path = os.path.join(root, a, "FILES.BBS")
        now = read(path)
        want = replay.expected(a)
        if now != want:
            shape = boardkit.shape_error(want, now)
            raise Failure("%s%s/FILES.BBS differs from the replay: %s" % (
                where, a, shape or "the counters differ"))
        check(not os.path.exists(os.path.join(root, a, "TALOX.TMP")),
              "%s%s/TALOX.TMP was left" % (where, a))


def small_board(root, areas=6, lines=120, seed=1):
    return boardkit.make_board(root, areas, lines, seed)


def session(name, sent=None, when="10:00:00"):
    sent = sent or name
    return (b"+ 21 Dec %s Incoming call\r\n  21 Dec %s Searching %s\r\n"
            b"  21 Dec %s Z-SEND %s (100 bytes)\r\n+ 21 Dec %s DONE, sent 1 files\r\n" % (
                when.encode(), when.encode(), name.encode(), when.encode(), sent.encode(),
                when.encode()))


# --- runs that overlap ------------------------------------------------------


def case_same_board_at_once():
    """Several runs started at once on one board and one log."""
    root = scratch()
    try:
        areas = small_board(root)
        replay = boardkit.Replay(root, areas)
        rnd = random.Random(7)
        log = os.path.join(root, "vorel.log")
        write(log, b"")
        rounds, runs, sends = 8, 4, 0
        waited = 0
        for r in range(rounds):
            stretch = boardkit.log_sessions(rnd, 4)
            sends += stretch.count(b"-SEND ")
            append(log, stretch)
            results = finish([start(root, "vorel.log") for _ in range(runs)])
            for status, out, err in results:
                check(status == 0, "round %d: a run ended with %d: %r %r" % (r, status, out[-300:], err))
                waited += b"Waiting for another TALOX run" in out
            replay.run(stretch)
            check_lists(root, replay, areas, "round %d: " % r)
            size, offset = boardkit.read_state(os.path.join(root, "talox.ini"))
            check(offset == len(read(log)), "round %d: saved offset %s, log size %d" % (
                r, offset, len(read(log))))
        print("same board at once: %d rounds of %d runs, %d sends, %d counted; %d runs waited"
              % (rounds, runs, sends, replay.counted, waited))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def case_two_working_directories():
    """Two mailer lines: working directories with their own log, control
    file and talox.ini, sharing the areas, run at the same time."""
    root = scratch()
    try:
        areas = small_board(root)
        lines = []
        for n in (1, 2):
            d = os.path.join(root, "line%d" % n)
            os.makedirs(d)
            cfg = b"; line %d\r\n" % n + b"".join(
                b"AREACFG ..\\%s\r\n" % a.encode() for a in areas) + b"VL!CONFIG ..\\VOREL.CTL\r\n"
            write(os.path.join(d, "talox.cfg"), cfg)
            write(os.path.join(d, "vorel.log"), b"")
            lines.append(d)
        replay = boardkit.Replay(root, areas)
        rnd = random.Random(11)
        rounds, sends = 8, 0
        for r in range(rounds):
            procs = []
            for d in lines:
                stretch = boardkit.log_sessions(rnd, 4)
                sends += stretch.count(b"-SEND ")
                append(os.path.join(d, "vorel.log"), stretch)
                replay.run(stretch)
            for d in lines:
                procs += [start(d, "vorel.log"), start(d, "vorel.log")]
            for status, out, err in finish(procs):
                check(status == 0, "round %d: a run ended with %d: %r %r" % (r, status, out[-300:], err))
            check_lists(root, replay, areas, "round %d: " % r)
        print("two working directories: %d rounds, 2 runs per directory, %d sends, %d counted"
              % (rounds, sends, replay.counted))
    finally:
        shutil.rmtree(root, ignore_errors=True)


# --- things that are not files ----------------------------------------------

PLACES = {
    # place: (path in the board, the message the run must end with)
    "talox.cfg": ("talox.cfg", b"Cannot read configuration file 'talox.cfg'"),
    "talox.ini": ("talox.ini", b"Cannot create file 'TALOX.INI'"),
    "log": ("vorel.log", b"Cannot open file: 'vorel.log'"),
    "control file": ("VOREL.CTL", b"Cannot read file 'VOREL.CTL'"),
    "list": ("AREA001/FILES.BBS", b"Cannot open file 'AREA001\\FILES.BBS'"),
}


def case_not_files():
    """A FIFO, a link to /dev/zero and a link to /dev/null where a file
    belongs end the run promptly with the open's message."""
    tried = 0
    for place, (rel, message) in PLACES.items():
        for kind in ("fifo", "zero", "null"):
            root = scratch()
            try:
                areas = small_board(root, areas=3, lines=20)
                write(os.path.join(root, "vorel.log"), session("ALLFILES.ZIP"))
                path = os.path.join(root, rel)
                before = read(path) if os.path.exists(path) else None
                if os.path.exists(path):
                    os.unlink(path)
                if kind == "fifo":
                    os.mkfifo(path)
                else:
                    os.symlink("/dev/" + kind, path)
                status, out, err = run(root, "vorel.log")
                what = "%s as %s" % (place, kind)
                check(status == 255, "%s: exit %d, %r %r" % (what, status, out[-300:], err))
                check(out.endswith(message + b"\r\n"), "%s: ended with %r" % (what, out[-200:]))
                for a in areas:
                    tmp = os.path.join(root, a, "TALOX.TMP")
                    check(not os.path.exists(tmp) or os.path.getsize(tmp) < 65536,
                          "%s: %s/TALOX.TMP grew" % (what, a))
                if before is not None and place == "list":
                    check(os.path.islink(path) or stat.S_ISFIFO(os.lstat(path).st_mode),
                          "%s: the list's entry was replaced" % what)
                tried += 1
            finally:
                shutil.rmtree(root, ignore_errors=True)
    print("not files: %d places and kinds, each ended with exit 255 and its message" % tried)


# --- links planted in an area -----------------------------------------------


def case_planted_link():
    """A board user who may write an area plants FILES.BBS as a link to a
    file only root may read: refused. The same link made by root is followed
    and counted."""
    if os.geteuid() != 0:
        print("planted link: skipped (needs root to own files as another user)")
        return
    nobody = 65534
    root = scratch()
    try:
        areas = small_board(root, areas=2, lines=20)
        os.chmod(root, 0o755)
        vault = os.path.join(root, "vault")
        os.makedirs(vault, mode=0o700)
        secret = os.path.join(vault, "secret.bbs")
        write(secret, b"ALLFILES.ZIP [041] the password is swordfish\r\n")
        os.chmod(secret, 0o644)
        area = os.path.join(root, areas[1])
        os.chown(area, nobody, nobody)
        lst = os.path.join(area, "FILES.BBS")
        os.unlink(lst)
        os.symlink(secret, lst)
        os.lchown(lst, nobody, nobody)
        write(os.path.join(root, "vorel.log"), session("ALLFILES.ZIP"))
        status, out, err = run(root, "vorel.log")
        check(status == 255, "planted link: exit %d, %r" % (status, out[-300:]))
        check(out.endswith(b"Cannot open file '%s\\FILES.BBS'\r\n" % areas[1].encode()),
              "planted link: ended with %r" % out[-200:])
        check(read(secret) == b"ALLFILES.ZIP [041] the password is swordfish\r\n",
              "planted link: the target was changed")
        check(os.path.islink(lst), "planted link: the link was replaced")
        for name in os.listdir(area):
            p = os.path.join(area, name)
            check(os.path.islink(p) or b"swordfish" not in read(p),
                  "planted link: %s holds the target's content" % name)
        # The same link, made by root: followed, counted and replaced by a
        # regular file with the target's content.
        os.lchown(lst, 0, 0)
        status, out, err = run(root, "vorel.log")
        check(status == 0, "root's link: exit %d, %r" % (status, out[-300:]))
        check(not os.path.islink(lst) and b"[042]" in read(lst), "root's link: not counted")
        print("planted link: refused with nothing copied; root's own link followed and counted")
    finally:
        shutil.rmtree(root, ignore_errors=True)


# --- runs that fail in the middle of the log --------------------------------


def case_missing_list_mid_log():
    """A list that is missing (or a directory) in the middle of the areas,
    met by an exact send after earlier sessions counted."""
    for variant in ("missing", "directory"):
        root = scratch()
        try:
            areas = small_board(root, areas=5, lines=60)
            # Masks count only in the areas whose directory holds the file; the
            # exact send of the third session needs every list.
            def games(a):
                return {n for n in os.listdir(os.path.join(root, a)) if n.startswith("GAME")}
            game = sorted(games(areas[0]) - games(areas[2]))
            check(game, "no game in the first area that the middle one lacks")
            log = (session("GAME*.ZIP", game[0], "10:00:00") +
                   session("GAME*.ZIP", game[0], "10:05:00"))
            third = len(log)
            log += session("ALLFILES.ZIP", when="10:10:00") + session("FAQ.TXT", when="10:20:00")
            write(os.path.join(root, "vorel.log"), log)
            whole, first_two = boardkit.Replay(root, areas), boardkit.Replay(root, areas)
            whole.run(log)
            first_two.run(log[:third])
            middle = os.path.join(root, areas[2], "FILES.BBS")
            kept = read(middle)
            os.unlink(middle)
            if variant == "directory":
                os.mkdir(middle)
            status, out, err = run(root, "vorel.log")
            check(status == 255, "%s: exit %d, %r" % (variant, status, out[-300:]))
            check(out.endswith(b"Cannot open file '%s\\FILES.BBS'\r\n" % areas[2].encode()),
                  "%s: ended with %r" % (variant, out[-200:]))
            size, offset = boardkit.read_state(os.path.join(root, "talox.ini"))
            carry = boardkit.read_carry(os.path.join(root, "talox.ini"))
            # The failing send line is saved, with the way back to its
            # session's request.
            send = log.rfind(b"\n", 0, log.find(b"Z-SEND", third)) + 1
            request = log.rfind(b"\n", 0, log.find(b"Searching", third)) + 1
            check(offset == send, "%s: saved offset %s, the third session's send begins at %d" % (
                variant, offset, send))
            check(offset - carry == request, "%s: carry %d, the third session's request begins at %d" % (
                variant, carry, request))
            check_lists(root, first_two, [a for a in areas if a != areas[2]],
                        "%s, the failed run: " % variant)
            if variant == "directory":
                os.rmdir(middle)
            write(middle, kept)
            for attempt in (1, 2):
                status, out, err = run(root, "vorel.log")
                check(status == 0, "%s, run %d after the mend: exit %d, %r" % (
                    variant, attempt, status, out[-300:]))
                check_lists(root, whole, areas, "%s, run %d after the mend: " % (variant, attempt))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print("missing list mid-log: the run stopped at the third session's send with the lists "
          "of the first two and the way back to its request; after the mend every download "
          "counted once (missing, directory)")


def case_unwritable_area():
    """An area where no TALOX.TMP can be made: every list a send line rewrites
    is checked before the first is rewritten, so every run stops at the first
    send with no list changed, and once the area is mended one run counts
    every send once, in every area."""
    root = scratch()
    try:
        areas = small_board(root, areas=3, lines=40)
        blocked = os.path.join(root, areas[2], "TALOX.TMP")
        os.mkdir(blocked)
        log = session("ALLFILES.ZIP", when="10:00:00") + session("FAQ.TXT", when="10:10:00")
        write(os.path.join(root, "vorel.log"), log)
        before = {a: read(os.path.join(root, a, "FILES.BBS")) for a in areas}
        replay = boardkit.Replay(root, areas)
        replay.run(log)
        runs = 4
        for r in range(runs):
            status, out, err = run(root, "vorel.log")
            check(status == 255, "run %d: exit %d, %r" % (r, status, out[-300:]))
            check(out.endswith(b"Cannot open file '%s\\TALOX.TMP'\r\n" % areas[2].encode()),
                  "run %d: ended with %r" % (r, out[-200:]))
            for a in areas:
                check(read(os.path.join(root, a, "FILES.BBS")) == before[a],
                      "run %d: %s changed though the send could not be counted everywhere" % (r, a))
        os.rmdir(blocked)
        status, out, err = run(root, "vorel.log")
        check(status == 0, "after the mend: exit %d" % status)
        for a in areas:
            now = read(os.path.join(root, a, "FILES.BBS"))
            check(now == replay.expected(a), "%s: %s" % (
                a, boardkit.shape_error(replay.expected(a), now) or "counters raised twice or never"))
        print("unwritable area: %d runs stopped at the first send with no list changed; one run "
              "after the mend counted every send once in every area" % runs)
    finally:
        shutil.rmtree(root, ignore_errors=True)


# --- rotated logs -----------------------------------------------------------


def case_rotated_log():
    """A log rotated (moved away and created anew, or copied and cut to
    zero) that grew past the old offset before the run, the old offset
    falling inside a line of the new log."""
    for way in ("move", "copytruncate"):
        root = scratch()
        try:
            areas = small_board(root, areas=3, lines=40)
            log = os.path.join(root, "vorel.log")
            rnd = random.Random(5)
            old = boardkit.log_sessions(rnd, 3)
            write(log, old)
            replay = boardkit.Replay(root, areas)
            replay.run(old)
            status, out, err = run(root, "vorel.log")
            check(status == 0, "%s: first run exit %d" % (way, status))
            offset = len(old)
            new = b""
            while len(new) <= offset or boardkit.at_line_end(new, offset):
                new += boardkit.log_sessions(rnd, 1)
            if way == "move":
                os.rename(log, log + ".1")
                write(log, new)
            else:
                shutil.copyfile(log, log + ".1")
                with open(log, "r+b") as f:
                    f.truncate(0)
                append(log, new)
            replay.run(new)
            status, out, err = run(root, "vorel.log")
            check(status == 0, "%s: run after the rotation exit %d" % (way, status))
            check_lists(root, replay, areas, "%s: " % way)
            size, saved = boardkit.read_state(os.path.join(root, "talox.ini"))
            check(saved == len(new), "%s: saved %s, new log has %d bytes" % (way, saved, len(new)))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print("rotated log: moved and cut, grown past the old offset; every download of the new "
          "log counted once")


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


def main():
    global TALOX
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    names = sys.argv[2:] or list(CASES)
    work = tempfile.mkdtemp(prefix="talox-op-program-")
    failed = 0
    try:
        TALOX = boardkit.copy_program(os.path.abspath(sys.argv[1]), work)
        for name in names:
            began = time.monotonic()
            try:
                CASES[name]()
            except Failure as f:
                failed += 1
                print("FAILED %s: %s" % (name, f))
            print("  (%s: %.1f s)" % (name, time.monotonic() - began))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
