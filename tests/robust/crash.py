"""Kills talox with SIGKILL at random moments of its run on a board of a few
hundred areas, many times over, and checks after every kill that each list
exists and is a complete version of itself and that talox.ini is never empty
or short once it has held an offset. A last undisturbed run must complete.

    python3 crash.py TALOX [kills] [--areas N] [--lines N] [--seed S] [--keep]
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardkit as bk  # noqa: E402


def run_once(talox, board):
    start = time.monotonic()
    r = subprocess.run([talox, "vorel.log"], cwd=board, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return r.returncode, time.monotonic() - start, r.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Board:
    """The board being run on, with what it must look like."""

    def __init__(self, pristine, path, areas, block):
        self.pristine, self.path, self.areas, self.block = pristine, path, areas, block
        self.lists = {a: read(os.path.join(pristine, a, "FILES.BBS")) for a in areas}
        self.entries = {a: set(os.listdir(os.path.join(pristine, a))) for a in areas}
        self.fresh()

    def fresh(self):
        if os.path.exists(self.path):
            shutil.rmtree(self.path)
        shutil.copytree(self.pristine, self.path, symlinks=True)
        self.ends = {0, len(self.block)}  # where a completed run leaves the offset
        self.held_offset = False
        self.untouched = True  # no run has been started on this copy yet

    def grow(self):
        """The log gets another copy of its sessions, so the next run has work."""
        with open(os.path.join(self.path, "vorel.log"), "ab") as f:
            f.write(self.block)
        self.ends.add(os.path.getsize(os.path.join(self.path, "vorel.log")))

    def check(self, bounds=None):
        """Problems found, as text; empty when the board is sound. `bounds`
        (the lists after one whole run on a fresh copy) limits each counter
        to between its original value and its value after one whole run."""
        problems = []
        for a in self.areas:
            d = os.path.join(self.path, a)
            lst = os.path.join(d, "FILES.BBS")
            if not os.path.isfile(lst) or os.path.islink(lst):
                problems.append("%s/FILES.BBS is missing or not a file" % a)
                continue
            now = read(lst)
            why = bk.shape_error(self.lists[a], now)
            if why:
                problems.append("%s/FILES.BBS is not whole: %s" % (a, why))
            elif bounds is not None:
                for k, (v0, v, v1) in enumerate(zip(bk.counters(self.lists[a]), bk.counters(now),
                                                    bk.counters(bounds[a]))):
                    if v0 is not None and not (v0 <= v <= v1):
                        problems.append("%s/FILES.BBS line %d: counter %d outside %d..%d"
                                        % (a, k + 1, v, v0, v1))
            stray = set(os.listdir(d)) - self.entries[a] - {"TALOX.TMP"}
            if stray:
                problems.append("%s holds %s" % (a, sorted(stray)))
        size, offset = bk.read_state(os.path.join(self.path, "talox.ini"))
        if self.held_offset and size != 8:
            problems.append("talox.ini is %d bytes after it held an offset" % size)
        elif size not in (-1, 0, 8):
            problems.append("talox.ini is %d bytes" % size)
        if size == 8:
            self.held_offset = True
            if offset not in self.ends:
                problems.append("talox.ini holds offset %d, not one where a run ends %s"
                                % (offset, sorted(self.ends)))
        return problems, offset


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("talox")
    ap.add_argument("kills", nargs="?", type=int, default=200)
    ap.add_argument("--areas", type=int, default=300)
    ap.add_argument("--lines", type=int, default=250)
    ap.add_argument("--sessions", type=int, default=4)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    talox = os.path.abspath(args.talox)
    rnd = random.Random(args.seed)

    work = tempfile.mkdtemp(prefix="talox-crash-")
    talox = bk.copy_program(talox, work)
    pristine = os.path.join(work, "pristine")
    os.makedirs(pristine)
    areas = bk.make_board(pristine, args.areas, args.lines, seed=args.seed)
    block = bk.log_sessions(random.Random(args.seed + 1), args.sessions)
    with open(os.path.join(pristine, "vorel.log"), "wb") as f:
        f.write(block)
    print("board: %d areas of %d lines, %d bytes of log with %d sends, seed %d, in %s"
          % (args.areas, args.lines, len(block), block.count(b"-SEND "), args.seed, work))

    # One whole run on a copy: how long a run takes, and where its counters end.
    ref = Board(pristine, os.path.join(work, "ref"), areas, block)
    rc, took, err = run_once(talox, ref.path)
    if rc != 0:
        sys.exit("the undisturbed run failed with status %d: %s" % (rc, err.decode(errors="replace")))
    problems, _ = ref.check()
    if problems:
        sys.exit("the undisturbed run left: " + "; ".join(problems[:5]))
    bounds = {a: read(os.path.join(ref.path, a, "FILES.BBS")) for a in areas}
    shutil.rmtree(ref.path)
    print("an undisturbed run takes %.2f s" % took)

    board = Board(pristine, os.path.join(work, "board"), areas, block)
    # A kill survived: it hit a running talox, and the board passed its checks.
    survived = completed = offset_saved_then_killed = fresh_copies = end_kills = hits = 0
    failures = []
    k = -1
    # Until `kills` signals have hit a running talox; a run that ended before
    # its signal does not count (and leaves a board to check all the same).
    while hits < args.kills and k < 3 * args.kills:
        k += 1
        if k > 0 and rnd.random() < 0.3:
            board.fresh()
            fresh_copies += 1
        else:
            size, offset = bk.read_state(os.path.join(board.path, "talox.ini"))
            if offset is not None and offset == os.path.getsize(os.path.join(board.path, "vorel.log")):
                board.grow()
        first_on_copy = board.untouched
        board.untouched = False
        # Most kills fall anywhere in the run. A third come at its very end:
        # a few milliseconds after the notice that the offset is being saved.
        at_end = rnd.random() < 1 / 3
        started = time.monotonic()
        p = subprocess.Popen([talox, "vorel.log"], cwd=board.path,
                             stdout=subprocess.PIPE if at_end else subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        if at_end:
            seen = b""
            while b"Writing file pointer" not in seen:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen = seen[-64:] + chunk
            took = 0.7 * took + 0.3 * (time.monotonic() - started)
            if rnd.random() < 0.5:
                time.sleep(rnd.uniform(0, 0.002))
        else:
            u = rnd.uniform(0.0, 1.05)
            time.sleep(u * took)
        p.send_signal(signal.SIGKILL)
        _, err = p.communicate()
        log_size = os.path.getsize(os.path.join(board.path, "vorel.log"))
        problems, offset = board.check(bounds if first_on_copy else None)
        if p.returncode == -signal.SIGKILL:
            hits += 1
            survived += not problems
            end_kills += at_end
            if offset == log_size:
                offset_saved_then_killed += 1
        elif p.returncode == 0:
            completed += 1
        else:
            problems.append("the run ended with status %d: %s" % (p.returncode, err.decode(errors="replace")))
        if problems:
            where = "at the end" if at_end else "at %.0f%% of a run" % (100 * u)
            failures.append((k, where, problems))
            print("kill %d %s: %s" % (k + 1, where, "; ".join(problems[:5])))
        if p.returncode == -signal.SIGKILL and hits % 20 == 0:
            print("%d kills so far, %d survived, %d runs completed first" % (hits, survived, completed))

    rc, _, err = run_once(talox, board.path)
    problems, offset = board.check()
    log_size = os.path.getsize(os.path.join(board.path, "vorel.log"))
    if rc != 0:
        problems.append("the last run ended with status %d: %s" % (rc, err.decode(errors="replace")))
    if offset != log_size:
        problems.append("the last run left offset %r, the log has %d bytes" % (offset, log_size))
    for a in areas:
        if os.path.exists(os.path.join(board.path, a, "TALOX.TMP")):
            problems.append("%s/TALOX.TMP left after a whole run" % a)
    if problems:
        failures.append(("last run", "", problems))
        print("last run: " + "; ".join(problems[:5]))

    print("kills survived: %d of %d (%d more runs ended before their signal; %d kills came at the "
          "end, while the offset was being saved, %d of them after it was written); %d fresh copies; "
          "last run %s"
          % (survived, hits, completed, end_kills, offset_saved_then_killed, fresh_copies,
             "completed" if not problems else "FAILED"))
    if failures:
        print("FAILED: %d checks" % len(failures))
        print("work directory kept: " + work)
        sys.exit(1)
    if not args.keep:
        shutil.rmtree(work)
    print("OK")


if __name__ == "__main__":
    main()
