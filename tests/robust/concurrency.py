"""Other programs at work while talox runs.

  log    the mailer appends sessions to its log in small pieces that split
         lines, keywords and names, while talox runs again and again; a replay
         of each run's stretch of log gives the exact counts every list must
         end with, and every saved offset must stand at a line end;
  list   the board appends lines to a list while talox rewrites it over and
         over; no appended line may be lost, doubled or split, and the
         counter must have gone up once per rewrite;
  kill   talox is killed at random moments, the very end included, while its
         log grows; talox.ini must always hold 8 bytes, with the old or the
         new offset.

    python3 concurrency.py TALOX [log|list|kill ...] [--seed S] [--keep]
"""

import argparse
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardkit as bk  # noqa: E402


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(talox, cwd):
    r = subprocess.run([talox, "vorel.log"], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout, r.stderr


def pieces(rnd, data, longest=24):
    """Cuts `data` into small pieces: at random places, and inside keywords,
    inside names and between CR and LF more often than chance would."""
    cuts = set()
    for m in re.finditer(rb"SEARCHING|Searching|Z-SEND|H-SEND|DONE,|\.ZIP|\.TXT|\.EXE", data):
        if rnd.random() < 0.5:
            cuts.add(m.start() + rnd.randrange(1, len(m.group())))
    for m in re.finditer(rb"\r\n", data):
        if rnd.random() < 0.3:
            cuts.add(m.start() + 1)
    at = 0
    while at < len(data):
        at += rnd.randint(1, longest)
        cuts.add(at)
    cuts = sorted(c for c in cuts if 0 < c < len(data))
    out, prev = [], 0
    for c in cuts + [len(data)]:
        out.append(data[prev:c])
        prev = c
    return out


# --- the log grows while talox runs -----------------------------------------------


def check_log(talox, work, rnd, seed, sessions):
    root = os.path.join(work, "log")
    os.makedirs(root)
    areas = bk.make_board(root, areas=3, lines=30, seed=seed)
    gen = random.Random(seed + 7)
    each = [bk.log_sessions(gen, 1, exact_per_session=(1, 4), masks_per_session=(0, 2))
            for _ in range(sessions)]
    full = b"".join(each)
    problems = []

    # The replay must agree with one undisturbed run over the whole log first.
    model_dir = os.path.join(work, "log-model")
    shutil.copytree(root, model_dir)
    with open(os.path.join(model_dir, "vorel.log"), "wb") as f:
        f.write(full)
    model = bk.Replay(model_dir, areas)
    rc, out, err = run(talox, model_dir)
    model.run(full)
    if rc != 0:
        problems.append("the undisturbed run failed: %d %r" % (rc, err))
    for a in areas:
        if read(os.path.join(model_dir, a, "FILES.BBS")) != model.expected(a):
            problems.append("the replay does not agree with one undisturbed run in %s" % a)
    if problems:
        return problems, {}

    replay = bk.Replay(root, areas)
    log_path = os.path.join(root, "vorel.log")
    open(log_path, "wb").close()
    # A session goes out piece by piece in a quick burst, with a pause behind
    # it now and then: runs fall inside sessions as well as between them.
    parts = [pieces(rnd, one) for one in each]
    done = threading.Event()

    def writer():
        fd = os.open(log_path, os.O_WRONLY | os.O_APPEND)
        for session in parts:
            for piece in session:
                os.write(fd, piece)
                if rnd.random() < 0.4:
                    time.sleep(rnd.uniform(0, 0.002))
            if rnd.random() < 0.7:
                time.sleep(rnd.uniform(0, 0.1))
        os.close(fd)
        done.set()

    w = threading.Thread(target=writer)
    w.start()
    offsets, prev, runs, last = [], 0, 0, False
    while True:
        last = done.is_set()
        rc, out, err = run(talox, root)
        runs += 1
        size, offset = bk.read_state(os.path.join(root, "talox.ini"))
        log = read(log_path)
        if rc != 0:
            problems.append("run %d ended with status %d: %r" % (runs, rc, err))
            break
        if size != 8 or offset is None:
            problems.append("run %d left talox.ini of %d bytes" % (runs, size))
            break
        if not bk.at_line_end(log, offset) or offset < prev:
            problems.append("run %d saved offset %d, not at a line end behind %d (bytes %r)"
                            % (runs, offset, prev, log[max(0, offset - 8):offset + 8]))
            break
        try:
            replay.run(log[prev:offset])
        except ValueError as e:
            problems.append("run %d: %s" % (runs, e))
            break
        offsets.append(offset)
        prev = offset
        if last:
            break
        # Now and then a pause, so that some runs find whole sessions.
        if rnd.random() < 0.5:
            time.sleep(rnd.uniform(0, 0.08))
    w.join()
    if not problems and prev != len(full):
        problems.append("the last run stopped at %d of %d bytes" % (prev, len(full)))
    if not problems:
        for a in areas:
            now = read(os.path.join(root, a, "FILES.BBS"))
            if now != replay.expected(a):
                want = bk.split_lines(replay.expected(a))
                got = bk.split_lines(now)
                diff = [(i + 1, x, y) for i, (x, y) in enumerate(zip(want, got)) if x != y][:3]
                problems.append("%s: counts differ from the replay: %r" % (a, diff))
    bounds = set()
    at = 0
    for one in each:
        at += len(one)
        bounds.add(at)
    figures = {
        "runs": runs,
        "runs that stopped inside a session": sum(o not in bounds for o in offsets),
        "between CR and LF": sum(0 < o < len(full) and full[o:o + 1] == b"\n" for o in offsets),
        "pieces written": sum(len(p) for p in parts),
        "sends in the log": full.count(b"-SEND "),
        "counts expected and found": replay.counted,
        "counts in one undisturbed run": model.counted,
    }
    return problems, figures


# --- a list grows while talox rewrites it ----------------------------------------


def check_list(talox, work, rnd, sends, rounds, pause):
    root = os.path.join(work, "list")
    os.makedirs(os.path.join(root, "AREA000"))
    with open(os.path.join(root, "talox.cfg"), "wb") as f:
        f.write(b"AREACFG AREA000\r\nVL!CONFIG VOREL.CTL\r\n")
    open(os.path.join(root, "VOREL.CTL"), "wb").close()
    original = [b"-- Files --", b"TARGET.ZIP   [000] counted on every send"]
    original += [b"OLD%05d.ZIP [%03d] an older file" % (i, i % 400) for i in range(40)]
    lst = os.path.join(root, "AREA000", "FILES.BBS")
    with open(lst, "wb") as f:
        f.write(bk.CRLF.join(original) + bk.CRLF)
    with open(os.path.join(root, "vorel.log"), "wb") as f:
        f.write(b"  Searching TARGET.ZIP\r\n" + b"  Z-SEND TARGET.ZIP (10 bytes)\r\n" * sends
                + b"+ DONE, sent files\r\n")

    stop = threading.Event()
    appended = []

    def writer():
        n = 0
        while not stop.is_set():
            line = b"UP%06d.ZIP  [000] uploaded %s\r\n" % (n, b"-" * rnd.randrange(0, 40))
            fd = os.open(lst, os.O_WRONLY | os.O_APPEND)
            os.write(fd, line)
            os.close(fd)
            appended.append(line[:-2])
            n += 1
            # Mostly one line at a time, now and then a burst of a few.
            if rnd.random() < 0.8:
                time.sleep(rnd.uniform(0, pause))

    problems = []
    w = threading.Thread(target=writer)
    w.start()
    try:
        for r in range(rounds):
            with open(os.path.join(root, "talox.ini"), "wb") as f:
                f.write(struct.pack("<ii", 0, 0))
            rc, out, err = run(talox, root)
            if rc != 0:
                problems.append("round %d ended with status %d: %r" % (r + 1, rc, err))
                break
    finally:
        stop.set()
        w.join()
    lines = [x[:-2] if x.endswith(bk.CRLF) else x for x in bk.split_lines(read(lst))]
    have = {}
    for x in lines:
        have[x] = have.get(x, 0) + 1
    lost = [x for x in appended if have.get(x, 0) == 0]
    doubled = [x for x in appended if have.get(x, 0) > 1]
    known = set(appended) | set(original)
    strange = [x for x in lines if x not in known and not x.startswith(b"TARGET.ZIP")]
    target = [x for x in lines if x.startswith(b"TARGET.ZIP")]
    want = b"TARGET.ZIP   [%03d] counted on every send" % ((sends * rounds) % 1000)
    # A writer that opened the old list before it was replaced and writes
    # after TALOX let go of it writes into a file that no longer has a name:
    # that line is lost whatever TALOX does, short of a lock the board
    # honours. The timed cases below hold the windows TALOX must cover open
    # wide and must lose nothing; here the losses are a figure, and only a
    # share that points to a broken carry-over fails.
    if len(lost) * 20 > len(appended):
        problems.append("%d of %d appended lines lost, the first %r" % (len(lost), len(appended), lost[:3]))
    if doubled:
        problems.append("%d appended lines doubled, the first %r" % (len(doubled), doubled[:3]))
    if strange:
        problems.append("%d lines split or garbled, the first %r" % (len(strange), strange[:3]))
    if target != [want]:
        problems.append("the counted line is %r, want %r" % (target, want))
    head = [want if x.startswith(b"TARGET.ZIP") else x for x in lines[:len(original)]]
    if head != [want if x.startswith(b"TARGET.ZIP") else x for x in original]:
        problems.append("the original lines are not first, in their order")
    figures = {"rewrites": sends * rounds, "lines appended": len(appended), "lines lost": len(lost)}
    return problems, figures


# The two instants in which a line appended to a list is most exposed, made
# wide with the system-call delays strace can inject: a slow flush of the new
# list (every attempt then sees the list change under it, up to the last), and
# a slow rename (lines reach the old list just before it, the new list just
# after it, and then the carry-over runs).
INJECTED = [
    ("slow flush", ["-e", "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:delay_exit=100000"]),
    ("slow rename", ["-e", "trace=rename,renameat,renameat2",
                     "-e", "inject=rename,renameat,renameat2:delay_enter=100000:delay_exit=100000"]),
]


def check_list_injected(talox, work, name, strace_args):
    root = os.path.join(work, "list-" + name.replace(" ", "-"))
    os.makedirs(os.path.join(root, "AREA000"))
    with open(os.path.join(root, "talox.cfg"), "wb") as f:
        f.write(b"AREACFG AREA000\r\nVL!CONFIG VOREL.CTL\r\n")
    open(os.path.join(root, "VOREL.CTL"), "wb").close()
    lst = os.path.join(root, "AREA000", "FILES.BBS")
    with open(lst, "wb") as f:
        f.write(b"TARGET.ZIP   [000] t\r\nOLD.ZIP      [000] o\r\n")
    with open(os.path.join(root, "vorel.log"), "wb") as f:
        f.write(b"  Searching TARGET.ZIP\r\n  Z-SEND TARGET.ZIP\r\n+ DONE, sent 1 files\r\n")
    stop = threading.Event()
    appended = []

    def writer():
        n = 0
        while not stop.is_set():
            line = b"UP%04d.ZIP   [000] %s\r\n" % (n, b"u" * (n % 7))
            fd = os.open(lst, os.O_WRONLY | os.O_APPEND)
            os.write(fd, line)
            os.close(fd)
            appended.append(line[:-2])
            n += 1
            time.sleep(0.02)

    w = threading.Thread(target=writer)
    w.start()
    time.sleep(0.3)
    r = subprocess.run(["strace", "-f", "-o", "/dev/null"] + strace_args + [talox, "vorel.log"], cwd=root,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.3)
    stop.set()
    w.join()
    lines = [x[:-2] for x in bk.split_lines(read(lst))]
    problems = [] if r.returncode == 0 else ["status %d: %r" % (r.returncode, r.stderr)]
    lost = [x for x in appended if lines.count(x) != 1]
    strange = [x for x in lines[2:] if x not in set(appended)]
    if lost:
        problems.append("%s: %d of %d appended lines lost or doubled: %r"
                        % (name, len(lost), len(appended), [x[:6] for x in lost]))
    if strange:
        problems.append("%s: %d lines split or garbled: %r" % (name, len(strange), strange[:3]))
    if lines[:1] != [b"TARGET.ZIP   [001] t"]:
        problems.append("%s: the counted line is %r" % (name, lines[:1]))
    return problems, len(appended)


# --- kills while the log grows -------------------------------------------------------


def check_kill(talox, work, rnd, kills):
    root = os.path.join(work, "kill")
    os.makedirs(os.path.join(root, "AREA000"))
    with open(os.path.join(root, "talox.cfg"), "wb") as f:
        f.write(b"AREACFG AREA000\r\nVL!CONFIG VOREL.CTL\r\n")
    open(os.path.join(root, "VOREL.CTL"), "wb").close()
    with open(os.path.join(root, "AREA000", "FILES.BBS"), "wb") as f:
        f.write(b"A.ZIP [000] a\r\nB.ZIP [000] b\r\n")
    session = b"  Searching A.ZIP\r\n  Z-SEND A.ZIP (1 bytes)\r\n+ DONE, sent 1 files\r\n"
    log_path = os.path.join(root, "vorel.log")
    with open(log_path, "wb") as f:
        f.write(session)
    problems, took = [], []
    for _ in range(5):  # how long a run takes, seen from here
        with open(log_path, "ab") as f:
            f.write(session)
        start = time.monotonic()
        rc, _, err = run(talox, root)
        took.append(time.monotonic() - start)
        if rc != 0:
            problems.append("an undisturbed run failed: %r" % err)
    took = sorted(took)[2]
    old = os.path.getsize(log_path)
    hit = completed = saved_then_killed = 0
    for k in range(kills):
        if problems:
            break
        with open(log_path, "ab") as f:
            f.write(session)
        new = os.path.getsize(log_path)
        # Half the kills anywhere in the run, half at its very end: right
        # after the notice that the offset is being saved, or a little later.
        at_end = rnd.random() < 0.5
        p = subprocess.Popen([talox, "vorel.log"], cwd=root,
                             stdout=subprocess.PIPE if at_end else subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        if at_end:
            seen = b""
            while b"Writing file pointer" not in seen:
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen = seen[-64:] + chunk
            if rnd.random() < 0.5:
                time.sleep(rnd.uniform(0, 0.002))
        else:
            time.sleep(rnd.uniform(0, 1.2) * took)
        p.send_signal(signal.SIGKILL)
        _, err = p.communicate()
        size, offset = bk.read_state(os.path.join(root, "talox.ini"))
        if p.returncode == -signal.SIGKILL:
            hit += 1
            saved_then_killed += offset == new
        elif p.returncode == 0:
            completed += 1
        else:
            problems.append("kill %d: status %d %r" % (k + 1, p.returncode, err))
        if size != 8 or offset not in (old, new):
            problems.append("kill %d: talox.ini is %d bytes with offset %r, want 8 bytes with %d or %d"
                            % (k + 1, size, offset, old, new))
        old = offset if offset is not None else old
    figures = {"kills signalled": kills, "kills that hit a running talox": hit,
               "of them after the new offset was saved": saved_then_killed,
               "runs that ended before their kill": completed, "run length (ms)": int(took * 1000)}
    return problems, figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("talox")
    ap.add_argument("parts", nargs="*", default=["log", "list", "kill"])
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--sessions", type=int, default=300, help="sessions the mailer writes (log)")
    ap.add_argument("--sends", type=int, default=400, help="sends in the log (list)")
    ap.add_argument("--rounds", type=int, default=5, help="runs over that log (list)")
    ap.add_argument("--pause", type=float, default=0.006, help="longest pause between appended lines, s (list)")
    ap.add_argument("--kills", type=int, default=300, help="kills (kill)")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    talox = os.path.abspath(args.talox)
    work = tempfile.mkdtemp(prefix="talox-concurrency-")
    talox = bk.copy_program(talox, work)
    print("seed %d, in %s" % (args.seed, work))
    failed = False
    for part in args.parts:
        rnd = random.Random("%d-%s" % (args.seed, part))
        if part == "log":
            problems, figures = check_log(talox, work, rnd, args.seed, args.sessions)
        elif part == "list":
            problems, figures = check_list(talox, work, rnd, args.sends, args.rounds, args.pause)
            if shutil.which("strace"):
                for name, strace_args in INJECTED:
                    more, count = check_list_injected(talox, work, name, strace_args)
                    problems += more
                    figures["lines appended (%s)" % name] = count
            else:
                print("list: strace is missing: the slow flush and slow rename cases are skipped")
        elif part == "kill":
            problems, figures = check_kill(talox, work, rnd, args.kills)
        else:
            sys.exit("no such part: " + part)
        print("%s: %s" % (part, ", ".join("%s %s" % kv for kv in figures.items())))
        for p in problems:
            print("  FAILED: " + p)
        print("%s: %s" % (part, "FAILED" if problems else "OK"))
        failed = failed or bool(problems)
    if failed or args.keep:
        print("work directory kept: " + work)
    else:
        shutil.rmtree(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
