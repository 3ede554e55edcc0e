#!/usr/bin/env python3
"""Timing loop of the benchmark (run.sh prepares binaries and boards).

  runbench.py --work DIR --talox BIN --baseline BIN --reps N --out DIR CASE...

A CASE is WORKLOAD:SCALE with a generated board in DIR/gen/WORKLOAD-SCALE.
For every case the programs run in turn, repetition after repetition (the
order alternates), each on a fresh copy of the board at DIR/run/b, with the
page cache warm and no dirty data pending. After every run the board is
checked against the expected counters; a wrong board stops the benchmark.
Writes a CSV of every run, a summary table and a plot of time against work.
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
RSS_LIMIT_MIB = 8.0


def run_timed(timerun, cmd, cwd, out_path):
    """Runs cmd in cwd through timerun; returns (exit code, wall s, user s,
    sys s, peak RSS KiB)."""
    report = out_path + ".time"
    with open(out_path, "wb") as out:
        subprocess.run([timerun, report] + cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
    with open(report) as f:
        wall, user, system, rss, code = f.read().split()
    return int(code), float(wall), float(user), float(system), int(rss)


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
            for k in ("scale", "rep", "peak_rss_kib"):
                r[k] = int(r[k])
            for k in ("wall_s", "cpu_s", "user_s", "sys_s", "work"):
                r[k] = float(r[k])
        a.reps = max(r["rep"] for r in rows)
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
        wl, scale = case.split(":")
        gen = os.path.join(a.work, "gen", "%s-%s" % (wl, scale))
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
        print("%-8s scale %s: %s %s" % (wl, scale, stats["work_value"], stats["work_unit"]), flush=True)
        for rep in range(a.reps):
            order = programs if rep % 2 == 0 else programs[::-1]
            for name, cmd in order:
                fresh_copy(gen, run_dir)
                out_path = os.path.join(a.work, "run", "%s.out" % name)
                code, wall, user, system, rss = run_timed(a.timerun, cmd, run_dir, out_path)
                cpu = user + system
                with open(out_path, "rb") as f:
                    tail = f.read()[-2000:].decode("latin-1", "replace")
                if code != 0:
                    fail("%s exited with %d on %s scale %s" % (name, code, wl, scale), tail + "\n")
                extra = ["--stdout", out_path] if name.startswith("talox") else []
                res = subprocess.run([sys.executable, check, gen, run_dir] + extra,
                                     capture_output=True, text=True)
                if res.returncode != 0:
                    fail("%s left wrong counters on %s scale %s" % (name, wl, scale), res.stdout)
                if name.startswith("baseline"):
                    want = "%d rewrites, %d listings" % (stats["work"]["rewrites"], stats["work"]["listings"])
                    if want not in tail:
                        fail("baseline did other work than expected (%s)" % want, tail)
                rows.append(dict(workload=wl, scale=int(scale), program=name, rep=rep + 1,
                                 wall_s=round(wall, 4), cpu_s=round(cpu, 4), user_s=round(user, 4),
                                 sys_s=round(system, 4), peak_rss_kib=rss,
                                 work=stats["work_value"], work_unit=stats["work_unit"],
                                 log_mb=stats["work"]["log_mb"], rewrites=stats["work"]["rewrites"],
                                 listings=stats["work"]["listings"], searching=stats["work"]["searching"]))
                print("  rep %d %-13s wall %7.3f s  cpu %7.3f s (user %.3f, sys %.3f)  peak RSS %5.1f MiB  ok"
                      % (rep + 1, name, wall, cpu, user, system, rss / 1024), flush=True)
    if os.path.exists(run_dir):
        shutil.rmtree(run_dir)


def summarize(a, rows, csv_path):
    work_of = {(r["workload"], r["scale"]): (r["work"], r["work_unit"]) for r in rows}
    # Medians per case and program.
    med = {}
    for r in rows:
        med.setdefault((r["workload"], r["scale"], r["program"]), []).append(r)
    def m(wl, sc, prog, key):
        rs = med.get((wl, sc, prog))
        return median([r[key] for r in rs]) if rs else None

    lines = []
    lines.append("median of %d runs each; ratio = talox / baseline (baseline reads the control file once)" % a.reps)
    if a.command:
        lines.append("command: " + a.command)
    lines.append("")
    head = ("| workload | scale | work | talox wall s | baseline wall s | wall ratio | talox cpu s "
            "| baseline cpu s | cpu ratio | talox peak RSS MiB | target |")
    lines.append(head)
    lines.append("|" + "---|" * (head.count("|") - 1))
    cases = sorted({(r["workload"], r["scale"]) for r in rows},
                   key=lambda c: (list(TARGETS).index(c[0]) if c[0] in TARGETS else 9, c[1]))
    for wl, sc in cases:
        tw, bw = m(wl, sc, "talox", "wall_s"), m(wl, sc, "baseline", "wall_s")
        tc, bc = m(wl, sc, "talox", "cpu_s"), m(wl, sc, "baseline", "cpu_s")
        rss = max(r["peak_rss_kib"] for r in med[wl, sc, "talox"]) / 1024
        rw = tw / bw if bw else float("inf")
        rc = tc / bc if bc else float("inf")
        target = TARGETS.get(wl)
        verdict = []
        if target is not None:
            verdict.append("ratios <= %.1f: %s" % (target, "met" if max(rw, rc) <= target else
                                                  "wall met, cpu gap" if rw <= target else
                                                  "cpu met, wall gap" if rc <= target else "gap"))
        verdict.append("RSS < 8 MiB: %s" % ("met" if rss < RSS_LIMIT_MIB else "gap"))
        lines.append("| %s | %d | %s %s | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f | %.1f | %s |"
                     % (wl, sc, "%g" % work_of[wl, sc][0], work_of[wl, sc][1], tw, bw, rw, tc, bc, rc, rss,
                        "; ".join(verdict)))
        ew = m(wl, sc, "baseline-each", "wall_s")
        if ew is not None:
            lines.append("| %s | %d | (baseline reading the control file at every SEARCHING line) | | %.3f | %.2f | | %.3f | %.2f | | |"
                         % (wl, sc, ew, tw / ew, m(wl, sc, "baseline-each", "cpu_s"),
                            tc / m(wl, sc, "baseline-each", "cpu_s") if m(wl, sc, "baseline-each", "cpu_s") else float("inf")))
    lines.append("")
    if any(r["program"] == "talox-old" for r in rows):
        lines.append("new against old: ratio = talox / talox-old, medians of wall and cpu time")
        lines.append("")
        lines.append("| workload | scale | new wall s | old wall s | wall ratio | new cpu s | old cpu s | cpu ratio |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for wl, sc in cases:
            ow, oc = m(wl, sc, "talox-old", "wall_s"), m(wl, sc, "talox-old", "cpu_s")
            if ow is None:
                continue
            tw, tc = m(wl, sc, "talox", "wall_s"), m(wl, sc, "talox", "cpu_s")
            lines.append("| %s | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |"
                         % (wl, sc, tw, ow, tw / ow if ow else float("inf"), tc, oc,
                            tc / oc if oc else float("inf")))
        lines.append("")
    # Growth from the smallest to the largest scale.
    for wl in dict.fromkeys(c[0] for c in cases):
        scs = sorted(sc for w, sc in cases if w == wl)
        if len(scs) < 2:
            continue
        lo, hi = scs[0], scs[-1]
        work_ratio = work_of[wl, hi][0] / work_of[wl, lo][0]
        tg = m(wl, hi, "talox", "wall_s") / m(wl, lo, "talox", "wall_s")
        bg = m(wl, hi, "baseline", "wall_s") / m(wl, lo, "baseline", "wall_s")
        r_lo = max(r["peak_rss_kib"] for r in med[wl, lo, "talox"]) / 1024
        r_hi = max(r["peak_rss_kib"] for r in med[wl, hi, "talox"]) / 1024
        lines.append("%-8s scale %d -> %d: work x%.2f, talox wall x%.2f (%s), baseline wall x%.2f; "
                     "talox peak RSS %.1f -> %.1f MiB"
                     % (wl, lo, hi, work_ratio, tg, "no faster than the work" if tg <= work_ratio * 1.05 else "faster than the work",
                        bg, r_lo, r_hi))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(a.out, "summary-latest.md"), "w") as f:
        f.write(text)
    print("\n" + text)
    print("runs: %s" % csv_path)
    plot(a.out, cases, work_of, m)


AXIS = {"rewrites": "description files rewritten", "listings": "directory listings",
        "log_mb": "log size, MiB", "searching": "SEARCHING lines"}


def plot(out, cases, work_of, m):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("plot: gnuplot not found, no PNG (apt-get install gnuplot-nox)")
        return
    wls = list(dict.fromkeys(c[0] for c in cases))
    data = os.path.join(out, "plot-latest.dat")
    with open(data, "w") as f:
        for wl in wls:
            f.write("# %s\n" % wl)
            for w, sc in cases:
                if w == wl:
                    f.write("%s %s %s\n" % (work_of[w, sc][0], m(w, sc, "talox", "wall_s"),
                                            m(w, sc, "baseline", "wall_s")))
            f.write("\n\n")
    cols = 2 if len(wls) > 1 else 1
    rows = (len(wls) + cols - 1) // cols
    png = os.path.join(out, "time-vs-work.png")
    script = ["set terminal png size %d,%d" % (520 * cols, 380 * rows), "set output '%s'" % png,
              "set multiplot layout %d,%d title 'talox and baseline: median wall time against work'" % (rows, cols),
              "set key left top Left reverse", "set grid", "set ylabel 'wall s'", "set yrange [0:*]", "set xrange [0:*]"]
    for i, wl in enumerate(wls):
        sc0 = [sc for w, sc in cases if w == wl][0]
        w0, unit = work_of[wl, sc0]
        t0 = m(wl, sc0, "talox", "wall_s")
        script += ["set title '%s' noenhanced" % wl, "set xlabel '%s' noenhanced" % AXIS.get(unit, unit),
                   "plot '%s' index %d using 1:2 with linespoints lw 2 pt 7 title 'talox', "
                   "'' index %d using 1:3 with linespoints lw 2 pt 5 title 'baseline', "
                   "%g*x/%g with lines dt 2 lc rgb 'gray' title 'talox, time proportional to work'"
                   % (data, i, i, t0, w0)]
    script.append("unset multiplot")
    res = subprocess.run([gnuplot], input="\n".join(script) + "\n", text=True, capture_output=True)
    if res.returncode == 0:
        print("plot: %s" % png)
    else:
        print("plot: gnuplot failed: %s" % res.stderr.strip())


if __name__ == "__main__":
    main()
