#!/usr/bin/env python3
"""Timing loop of the benchmark (run.sh prepares binaries and boards).

  runbench.py --work DIR --talox BIN --baseline BIN --reps N --out DIR CASE...

A CASE is WORKLOAD:SCALE:STYLE with a generated board in
DIR/gen/WORKLOAD-SCALE-STYLE (STYLE absolute or dos, see genboard.py). For
every case the programs run in turn, repetition after repetition (the order
alternates), each on a fresh copy of the board at DIR/run/b and with that
board as its working directory, with the page cache warm and no dirty data
pending. After every run the board is checked against the expected
counters; a wrong board stops the benchmark. Besides the times and the peak
RSS it records the bytes each run wrote (write_bytes of /proc/PID/io, the
pages the program dirtied). Writes a CSV of every run, a summary table and a
plot of time against work.
"""

import argparse
import csv
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

TARGETS = {"fanout": 1.2, "masks": 1.5, "scan": 1.5, "aliases": 1.0}
ORDER = ("fanout", "masks", "scan", "aliases", "day", "daylong")
STYLES = ("absolute", "dos")
RSS_LIMIT_MIB = 8.0


def run_timed(timerun, cmd, cwd, out_path):
    """Runs cmd in cwd through timerun; returns (exit code, wall s, user s,
    sys s, peak RSS KiB, bytes written, bytes handed to write calls or -1,
    where the byte counts come from: proc or rusage)."""
    report = out_path + ".time"
    with open(out_path, "wb") as out:
        subprocess.run([timerun, report] + cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
    with open(report) as f:
        wall, user, system, rss, code, written, wchar, source = f.read().split()
    return int(code), float(wall), float(user), float(system), int(rss), int(written), int(wchar), source


def fresh_copy(gen, run_dir):
    if os.path.exists(run_dir):
        shutil.rmtree(run_dir)
    os.makedirs(os.path.dirname(run_dir), exist_ok=True)
    subprocess.run(["cp", "-a", os.path.join(gen, "board"), run_dir], check=True)
    os.sync()   # nothing left for the kernel to write behind the timed run


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass


class Stop(Exception):
    pass


def fail(msg, detail=""):
    raise Stop("%s\n%s" % (msg, detail))


def write_csv(out, stamp, rows):
    if not rows:
        return None
    path = os.path.join(out, "runs-%s.csv" % stamp)
    with open(path, "w", newline="") as f:
        wr = csv.DictWriter(f, fieldnames=list(rows[0]))
        wr.writeheader()
        wr.writerows(rows)
    shutil.copyfile(path, os.path.join(out, "runs-latest.csv"))
    return path


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def mib(n):
    return n / 1048576


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work")
    ap.add_argument("--talox")
    ap.add_argument("--old", help="an earlier talox binary, timed side by side with --talox")
    ap.add_argument("--baseline")
    ap.add_argument("--timerun")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--out", required=True)
    ap.add_argument("--command", default="", help="command line shown in the summary")
    ap.add_argument("--from-csv", help="only summarize and plot the runs of this CSV")
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    if a.from_csv:
        with open(a.from_csv) as f:
            rows = [dict(r) for r in csv.DictReader(f)]
        for r in rows:
            r.setdefault("style", "absolute")   # runs from before there were board styles
            for k in ("scale", "rep", "peak_rss_kib"):
                r[k] = int(r[k])
            for k in ("write_bytes", "wchar"):   # runs from before the bytes were measured have none
                r[k] = int(r[k]) if r.get(k) not in (None, "") else None
            for k in ("wall_s", "cpu_s", "user_s", "sys_s", "work"):
                r[k] = float(r[k])
        a.reps = max(r["rep"] for r in rows)
        os.makedirs(a.out, exist_ok=True)
        summarize(a, rows, a.from_csv)
        return

    here = os.path.dirname(os.path.abspath(__file__))
    check = os.path.join(here, "check.py")
    run_dir = os.path.join(a.work, "run", "b")
    os.makedirs(a.out, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    rows = []
    try:
        measure(a, check, run_dir, rows)
    except Stop as e:
        path = write_csv(a.out, stamp, rows)
        sys.stdout.write("\nBENCHMARK STOPPED: %s" % e)
        if path:
            sys.stdout.write("runs so far: %s\n" % path)
        sys.exit(1)
    csv_path = write_csv(a.out, stamp, rows)
    summarize(a, rows, csv_path)


def measure(a, check, run_dir, rows):
    for case in a.cases:
        wl, scale, style = case.split(":")
        gen = os.path.join(a.work, "gen", "%s-%s-%s" % (wl, scale, style))
        with open(os.path.join(gen, "stats.json")) as f:
            stats = json.load(f)
        log = os.path.join(gen, "vorel.log")
        programs = [("talox", [a.talox, log])]
        if a.old:
            programs.append(("talox-old", [a.old, log]))
        programs += [
                    ("baseline", [a.baseline, os.path.join(gen, "plan.txt"), log, "--control", "once"])]
        if stats["work"]["searching"] >= 1000:
            programs.append(("baseline-each", [a.baseline, os.path.join(gen, "plan.txt"), log,
                                               "--control", "each"]))
        warm(log)
        print("%-8s scale %s, %s board: %s %s" % (wl, scale, style, stats["work_value"], stats["work_unit"]),
              flush=True)
        for rep in range(a.reps):
            order = programs if rep % 2 == 0 else programs[::-1]
            for name, cmd in order:
                fresh_copy(gen, run_dir)
                out_path = os.path.join(a.work, "run", "%s.out" % name)
                code, wall, user, system, rss, written, wchar, source = run_timed(a.timerun, cmd, run_dir,
                                                                                   out_path)
                cpu = user + system
                with open(out_path, "rb") as f:
                    tail = f.read()[-2000:].decode("latin-1", "replace")
                if code != 0:
                    fail("%s exited with %d on %s scale %s, %s board" % (name, code, wl, scale, style), tail + "\n")
                extra = ["--stdout", out_path] if name.startswith("talox") else []
                res = subprocess.run([sys.executable, check, gen, run_dir] + extra,
                                     capture_output=True, text=True)
                if res.returncode != 0:
                    fail("%s left wrong counters on %s scale %s, %s board" % (name, wl, scale, style), res.stdout)
                if name.startswith("baseline"):
                    want = "%d rewrites, %d listings" % (stats["work"]["rewrites"], stats["work"]["listings"])
                    if want not in tail:
                        fail("baseline did other work than expected (%s)" % want, tail)
                rows.append(dict(workload=wl, scale=int(scale), style=style, program=name, rep=rep + 1,
                                 wall_s=round(wall, 4), cpu_s=round(cpu, 4), user_s=round(user, 4),
                                 sys_s=round(system, 4), peak_rss_kib=rss, write_bytes=written,
                                 wchar=wchar if wchar >= 0 else "", bytes_from=source,
                                 work=stats["work_value"], work_unit=stats["work_unit"],
                                 log_mb=stats["work"]["log_mb"], rewrites=stats["work"]["rewrites"],
                                 listings=stats["work"]["listings"], searching=stats["work"]["searching"]))
                print("  rep %d %-13s wall %7.3f s  cpu %7.3f s (user %.3f, sys %.3f)  peak RSS %5.1f MiB  "
                      "written %8.1f MiB  ok" % (rep + 1, name, wall, cpu, user, system, rss / 1024, mib(written)),
                      flush=True)
    if os.path.exists(run_dir):
        shutil.rmtree(run_dir)


def summarize(a, rows, csv_path):
    work_of = {(r["workload"], r["scale"], r["style"]): (r["work"], r["work_unit"]) for r in rows}
    # Medians per case and program.
    med = {}
    for r in rows:
        med.setdefault((r["workload"], r["scale"], r["style"], r["program"]), []).append(r)
    def m(wl, sc, st, prog, key):
        rs = med.get((wl, sc, st, prog))
        vals = [r[key] for r in rs if r.get(key) is not None] if rs else []
        return median(vals) if vals else None
    def ratio(x, y):
        if x is None or y is None:
            return None
        return x / y if y else float("inf") if x else float("nan")
    def peak(wl, sc, st, prog):
        rs = med.get((wl, sc, st, prog))
        return max(r["peak_rss_kib"] for r in rs) / 1024 if rs else None
    def num(x, fmt):
        return "-" if x is None else fmt % x
    def rf(x, places=2):
        """A ratio: two significant digits below 0.1, else `places` decimals."""
        if x is None:
            return "-"
        return "%.2g" % x if 0 < x < 0.1 else "%.*f" % (places, x)
    def written(wl, sc, st, prog):
        w = m(wl, sc, st, prog, "write_bytes")
        return None if w is None else mib(w)

    lines = []
    lines.append("median of %d runs each; ratio = talox / baseline (baseline reads the control file once)" % a.reps)
    where = {"proc": "/proc/PID/io", "rusage": "the rusage's ru_oublock (512-byte blocks)"}
    sources = sorted({r.get("bytes_from") or "" for r in rows} - {""})
    lines.append("written = the bytes of the pages a run dirtied (write_bytes), read from %s"
                 % (" and ".join(where.get(x, x) for x in sources) or "nowhere (not measured)"))
    if a.command:
        lines.append("command: " + a.command)
    lines.append("")
    head = ("| workload | scale | style | work | talox wall s | baseline wall s | wall ratio | talox cpu s "
            "| baseline cpu s | cpu ratio | talox written MiB | baseline written MiB | written ratio "
            "| talox peak RSS MiB | baseline peak RSS MiB | target |")
    lines.append(head)
    lines.append("|" + "---|" * (head.count("|") - 1))
    def order(c):
        return (ORDER.index(c[0]) if c[0] in ORDER else 9, c[1],
                STYLES.index(c[2]) if c[2] in STYLES else 9, c[2])
    cases = sorted({(r["workload"], r["scale"], r["style"]) for r in rows}, key=order)
    for wl, sc, st in cases:
        tw, bw = m(wl, sc, st, "talox", "wall_s"), m(wl, sc, st, "baseline", "wall_s")
        tc, bc = m(wl, sc, st, "talox", "cpu_s"), m(wl, sc, st, "baseline", "cpu_s")
        rss = peak(wl, sc, st, "talox")
        rw, rc = ratio(tw, bw), ratio(tc, bc)
        tb, bb = written(wl, sc, st, "talox"), written(wl, sc, st, "baseline")
        target = TARGETS.get(wl)
        verdict = []
        if target is not None:
            verdict.append("ratios <= %.1f: %s" % (target, "met" if max(rw, rc) <= target else
                                                  "wall met, cpu gap" if rw <= target else
                                                  "cpu met, wall gap" if rc <= target else "gap"))
        verdict.append("RSS < 8 MiB: %s" % ("met" if rss < RSS_LIMIT_MIB else "gap"))
        lines.append("| %s | %d | %s | %s %s | %.3f | %.3f | %s | %.3f | %.3f | %s | %s | %s | %s | %.1f | %s | %s |"
                     % (wl, sc, st, "%g" % work_of[wl, sc, st][0], work_of[wl, sc, st][1], tw, bw, rf(rw), tc, bc,
                        rf(rc), num(tb, "%.1f"), num(bb, "%.1f"), rf(ratio(tb, bb)), rss,
                        num(peak(wl, sc, st, "baseline"), "%.1f"), "; ".join(verdict)))
        ew, ec = m(wl, sc, st, "baseline-each", "wall_s"), m(wl, sc, st, "baseline-each", "cpu_s")
        if ew is not None:
            eb = written(wl, sc, st, "baseline-each")
            lines.append("| %s | %d | %s | (baseline reading the control file at every SEARCHING line) | | %.3f "
                         "| %s | | %.3f | %s | | %s | %s | | %s | |"
                         % (wl, sc, st, ew, rf(ratio(tw, ew)), ec, rf(ratio(tc, ec)), num(eb, "%.1f"), rf(ratio(tb, eb)),
                            num(peak(wl, sc, st, "baseline-each"), "%.1f")))
    lines.append("")
    pairs = [(wl, sc) for wl, sc, st in cases if st == "dos" and (wl, sc, "absolute") in work_of]
    if pairs:
        lines.append("dos board against absolute board: ratio = median on the dos board / median on the absolute one")
        lines.append("")
        lines.append("| workload | scale | talox wall ratio | talox cpu ratio | talox written ratio "
                     "| baseline wall ratio | baseline cpu ratio | baseline written ratio |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for wl, sc in pairs:
            cells = [rf(ratio(m(wl, sc, "dos", prog, key), m(wl, sc, "absolute", prog, key)))
                     for prog in ("talox", "baseline") for key in ("wall_s", "cpu_s", "write_bytes")]
            lines.append("| %s | %d | %s | %s | %s | %s | %s | %s |" % (wl, sc, *cells))
        lines.append("")
    if any(r["program"] == "talox-old" for r in rows):
        lines.append("new against old: ratio = talox / talox-old, medians of wall and cpu time and of the "
                     "bytes written, highest peak RSS")
        lines.append("")
        lines.append("| workload | scale | style | new wall s | old wall s | wall ratio | new cpu s | old cpu s "
                     "| cpu ratio | new written MiB | old written MiB | written ratio | new peak RSS MiB "
                     "| old peak RSS MiB | RSS ratio |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for wl, sc, st in cases:
            ow, oc = m(wl, sc, st, "talox-old", "wall_s"), m(wl, sc, st, "talox-old", "cpu_s")
            if ow is None:
                continue
            tw, tc = m(wl, sc, st, "talox", "wall_s"), m(wl, sc, st, "talox", "cpu_s")
            tb, ob = written(wl, sc, st, "talox"), written(wl, sc, st, "talox-old")
            tr, orss = peak(wl, sc, st, "talox"), peak(wl, sc, st, "talox-old")
            lines.append("| %s | %d | %s | %.3f | %.3f | %s | %.3f | %.3f | %s | %s | %s | %s | %.1f | %.1f | %s |"
                         % (wl, sc, st, tw, ow, rf(ratio(tw, ow), 3), tc, oc, rf(ratio(tc, oc), 3), num(tb, "%.1f"),
                            num(ob, "%.1f"), rf(ratio(tb, ob), 3), tr, orss, rf(ratio(tr, orss))))
        lines.append("")
    # Growth from the smallest to the largest scale, per board style.
    for wl, st in dict.fromkeys((c[0], c[2]) for c in cases):
        scs = sorted(sc for w, sc, s in cases if w == wl and s == st)
        if len(scs) < 2:
            continue
        lo, hi = scs[0], scs[-1]
        work_ratio = work_of[wl, hi, st][0] / work_of[wl, lo, st][0]
        tg = m(wl, hi, st, "talox", "wall_s") / m(wl, lo, st, "talox", "wall_s")
        bg = m(wl, hi, st, "baseline", "wall_s") / m(wl, lo, st, "baseline", "wall_s")
        r_lo, r_hi = peak(wl, lo, st, "talox"), peak(wl, hi, st, "talox")
        lines.append("%-8s %-8s scale %d -> %d: work x%.2f, talox wall x%.2f (%s), baseline wall x%.2f; "
                     "talox peak RSS %.1f -> %.1f MiB"
                     % (wl, st, lo, hi, work_ratio, tg,
                        "no faster than the work" if tg <= work_ratio * 1.05 else "faster than the work",
                        bg, r_lo, r_hi))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(a.out, "summary-latest.md"), "w") as f:
        f.write(text)
    print("\n" + text)
    print("runs: %s" % csv_path)
    plot(a.out, cases, work_of, m)


AXIS = {"rewrites": "description files rewritten", "listings": "directory listings",
        "log_mb": "log size, MiB", "searching": "SEARCHING lines", "send_lines": "send lines"}


def plot(out, cases, work_of, m):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("plot: gnuplot not found, no PNG (apt-get install gnuplot-nox)")
        return
    wls = list(dict.fromkeys(c[0] for c in cases))
    # One data block per workload and style, in the order of `series`.
    series = list(dict.fromkeys((c[0], c[2]) for c in cases))
    data = os.path.join(out, "plot-latest.dat")
    with open(data, "w") as f:
        for wl, st in series:
            f.write("# %s, %s board\n" % (wl, st))
            for w, sc, s in cases:
                if w == wl and s == st:
                    f.write("%s %s %s\n" % (work_of[w, sc, s][0], m(w, sc, s, "talox", "wall_s"),
                                            m(w, sc, s, "baseline", "wall_s")))
            f.write("\n\n")
    cols = 2 if len(wls) > 1 else 1
    rows = (len(wls) + cols - 1) // cols
    png = os.path.join(out, "time-vs-work.png")
    script = ["set terminal png size %d,%d" % (520 * cols, 380 * rows), "set output '%s'" % png,
              "set multiplot layout %d,%d title 'talox and baseline: median wall time against work'" % (rows, cols),
              "set key left top Left reverse", "set grid", "set ylabel 'wall s'", "set yrange [0:*]", "set xrange [0:*]"]
    colours = {"absolute": ("'#1f5fa8'", "'#7aa7d8'"), "dos": ("'#b0401a'", "'#e09a7a'")}
    for wl in wls:
        curves = []
        for i, (w, st) in enumerate(series):
            if w != wl:
                continue
            sc0 = [sc for w2, sc, s in cases if w2 == wl and s == st][0]
            w0, unit = work_of[wl, sc0, st]
            t0 = m(wl, sc0, st, "talox", "wall_s")
            dark, light = colours.get(st, ("'black'", "'gray'"))
            curves += ["'%s' index %d using 1:2 with linespoints lw 2 pt 7 lc rgb %s title 'talox, %s'"
                       % (data, i, dark, st),
                       "'%s' index %d using 1:3 with linespoints lw 2 pt 5 lc rgb %s title 'baseline, %s'"
                       % (data, i, light, st),
                       "%g*x/%g with lines lw 1 dt 2 lc rgb %s notitle" % (t0, w0, dark)]
        script += ["set title '%s (thin line: talox, time proportional to work)' noenhanced" % wl,
                   "set xlabel '%s' noenhanced" % AXIS.get(unit, unit), "plot " + ", ".join(curves)]
    script.append("unset multiplot")
    res = subprocess.run([gnuplot], input="\n".join(script) + "\n", text=True, capture_output=True)
    if res.returncode == 0:
        print("plot: %s" % png)
    else:
        print("plot: gnuplot failed: %s" % res.stderr.strip())


if __name__ == "__main__":
    main()
