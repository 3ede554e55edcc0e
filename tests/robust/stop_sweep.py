"""Stops talox at every system call of a run in turn, and at every system call
of the run that comes next, and checks that the lists are exactly those one
uninterrupted run makes: each download counted once, whatever the instant.

A stop is made by the stopper (stopper.cpp beside this file), which traces
the process and sends it SIGKILL (or SIGTERM) as it enters its k-th system
call, so that it has made the k-1 calls before it. The
board has three areas, two sharing one download (asked for twice in each
session, and counted once per send), and a log of enough sends
for several lists to be rewritten in one commit; COUNTERLEN 1 makes a field
grow, so that a count made twice shows.

    python3 stop_sweep.py TALOX STOPPER [--signal KILL|TERM] [--keep]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

SESSION = (b"  Searching A.ZIP\r\n  Searching a.zip\r\n  Searching B.ZIP\r\n  Z-SEND A.ZIP\r\n  Z-SEND B.ZIP\r\n"
           b"+ DONE, sent 2 files\r\n")
FILES = {
    "talox.cfg": b"AREACFG A\r\nAREACFG B\r\nAREACFG C\r\nCOUNTERLEN 1\r\n",
    "VOREL!.CTL": b"",
    "A/FILES.BBS": b"A.ZIP [1] a\r\nX.ZIP [1]\r\n",
    "B/FILES.BBS": b"A.ZIP [5] b\r\nB.ZIP [0]\r\n",
    "C/FILES.BBS": b"Q.ZIP [0] nothing counted here\r\n",
    "vorel.log": SESSION * 2,
}
LISTS = ["A/FILES.BBS", "B/FILES.BBS", "C/FILES.BBS"]


def make(board):
    if os.path.exists(board):
        shutil.rmtree(board)
    for name, data in FILES.items():
        path = os.path.join(board, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def fingerprint(board):
    """What the board holds: every file's name and bytes, talox.ini's size."""
    shape = []
    for root, _, names in os.walk(board):
        for name in names:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, board)
            with open(path, "rb") as f:
                data = f.read()
            shape.append((rel, len(data) if rel == "talox.ini" else data))
    return tuple(sorted(shape))


def lists(board):
    out = {}
    for name in LISTS:
        with open(os.path.join(board, name), "rb") as f:
            out[name] = f.read()
    return out


STOPPER = None


def run(talox, board, stop=None, sig="KILL"):
    """Runs talox in `board`; with `stop`, stopped at the entry of that system call."""
    cmd = [talox, "vorel.log"]
    if stop is not None:
        cmd = [STOPPER, str(stop), sig] + cmd
    return subprocess.run(cmd, cwd=board, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def count(talox, board):
    """The system calls an undisturbed run makes, and which of them cut a file."""
    r = subprocess.run([STOPPER, "0", "KILL", talox, "vorel.log"], cwd=board, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    calls, cuts = 0, []
    for line in r.stderr.decode(errors="replace").splitlines():
        if line.startswith("stopper: calls "):
            calls = int(line.split()[2])
        elif line.startswith("stopper: cut "):
            cuts.append(int(line.split()[2]))
    return calls, cuts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("talox")
    parser.add_argument("stopper")
    parser.add_argument("--signal", default="KILL")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    global STOPPER
    STOPPER = os.path.abspath(args.stopper)
    talox = os.path.abspath(args.talox)
    # Many short runs: in memory where there is room for it.
    top = tempfile.mkdtemp(prefix="talox-sweep-", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    try:
        ref = os.path.join(top, "ref")
        make(ref)
        if run(talox, ref).returncode != 0:
            print("stop_sweep: the undisturbed run failed", file=sys.stderr)
            return 1
        want = lists(ref)
        make(ref)
        first, _ = count(talox, ref)
        board = os.path.join(top, "board")
        failures, finishing_points, swept = [], 0, set()
        for k in range(1, first + 2):
            make(board)
            run(talox, board, k, args.signal)
            state = os.path.join(board, "talox.ini")
            # A run stopped with a commit under way leaves its journal: the
            # next run, which finishes it, is stopped in turn at each call of
            # the finishing too (the board made again and stopped at k, so
            # that every file keeps its identity), and the one after it must
            # still end exact.
            stops = [None]
            # Stops that leave the same files (talox.ini's journal differing
            # only in the inode numbers it records) leave the same state:
            # the finishing is swept once for each.
            shape = fingerprint(board)
            if os.path.exists(state) and os.path.getsize(state) > 8 and shape not in swept:
                swept.add(shape)
                counting = os.path.join(top, "count")
                make(counting)
                run(talox, counting, k, args.signal)
                calls, cuts = count(talox, counting)
                # The finishing ends where talox.ini is cut to its 8 bytes
                # for the second time (the first makes it durable); the calls
                # behind it are those of any run.
                end = cuts[1] + 2 if len(cuts) >= 2 else calls + 1
                stops += list(range(1, min(end, calls + 1) + 1))
            for j in stops:
                if j is not None:
                    make(board)
                    run(talox, board, k, args.signal)
                    run(talox, board, j, args.signal)
                    finishing_points += 1
                r = run(talox, board)
                got = lists(board)
                if r.returncode != 0 or got != want:
                    failures.append((k, j, r.returncode, got))
        print("stop_sweep: %d stop points of the run, %d of the runs after them, %d wrong"
              % (first + 1, finishing_points, len(failures)))
        for k, j, code, got in failures[:5]:
            print("  stopped at call %d, then at %s: status %d, lists %r" % (k, j, code, got))
        return 1 if failures else 0
    finally:
        if args.keep:
            print("kept", top)
        else:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
