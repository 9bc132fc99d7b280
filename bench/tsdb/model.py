#!/usr/bin/python3
"""Plays many generated switch histories through the OpenTSDB listener's decoder and reports.

Each history (test/tools/tsdbmodel) is a switch, or two writing one host tag, with a few events:
clears, restarts, clock steps, held and replaced connections, absences, relays and replays of
lines sent before. The oracle knows every counter the switch counted; a record that counts a
tick twice, or one the switch did not count, is a violation.

Runs the release build's runner (build/release/test/tools/tsdbmodel/tsdbmodel, or --runner) in
--jobs shards of --count seeds from --from, then prints:
  - every violation with its seed (replay one with `tsdbmodel --from SEED --count 1 --trace`);
  - per kind of history (its events joined by "+"), the histories run, the worst and mean cost
    (the most a port of the first switch lost, in seconds of its mean rate: counted and carried
    by no record), with the seed of the worst, and for histories of one event the number over
    its allowance (the interval it falls in, a round each side, the time away for a restart or
    an absence, and the rounds' jitter).

  bench/tsdb/model.py --count 1000000 [--brief]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--runner", default=os.path.join(root, "build/release/test/tools/tsdbmodel/tsdbmodel"))
    p.add_argument("--from", dest="start", type=int, default=0)
    p.add_argument("--count", type=int, default=100000)
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    p.add_argument("--shard", type=int, default=2000, help="seeds per runner call")
    p.add_argument("--brief", action="store_true", help="histories of 8-12 minutes, as the tests play")
    a = p.parse_args()
    if not os.access(a.runner, os.X_OK):
        sys.exit(f"no runner at {a.runner}: cmake --build build/release --target tsdbmodel")

    shards = [(s, min(a.shard, a.start + a.count - s)) for s in range(a.start, a.start + a.count, a.shard)]
    running, kinds, violations, runs = [], {}, [], 0
    began = time.monotonic()

    def take(job):
        nonlocal runs
        proc, out = job
        proc.wait()
        if proc.returncode != 0:
            sys.exit(f"runner failed ({proc.returncode}): {' '.join(proc.args)}")
        out.seek(0)
        for line in out.read().splitlines():
            h = json.loads(line)
            runs += 1
            cost = h["lost_s"]
            k = kinds.setdefault(h["events"], {"runs": 0, "worst": None, "seed": None, "sum": 0,
                                               "over": 0})
            k["runs"] += 1
            k["sum"] += cost
            k["over"] += h["allowed_s"] >= 0 and cost > h["allowed_s"]
            if k["worst"] is None or cost > k["worst"]:
                k["worst"], k["seed"] = cost, h["seed"]
            if h["violation_count"]:
                violations.append(h)

    for start, n in shards:
        while len(running) >= a.jobs:
            take(running.pop(0))
        # Each runner writes to a file of its own: a pipe not read would hold it up.
        out = tempfile.TemporaryFile(mode="w+")
        running.append((subprocess.Popen([a.runner, "--from", str(start), "--count", str(n)] +
                                         (["--brief"] if a.brief else []),
                                         stdout=out, text=True), out))
    for job in running:
        take(job)

    print(f"{runs} histories in {time.monotonic() - began:.0f} s, {len(violations)} with violations")
    for h in violations:
        print(f"  seed {h['seed']} ({h['events']}): {h['violation_count']} violations; "
              f"{h['violations'][0]}")
    print(f"{'history':48} {'runs':>8} {'worst s':>8} {'mean s':>7} {'worst seed':>11} {'over':>5}")
    for name, k in sorted(kinds.items(), key=lambda kv: -kv[1]["runs"]):
        over = k["over"] if "+" not in name else ""
        print(f"{name[:48]:48} {k['runs']:>8} {k['worst']:>8} {k['sum'] / k['runs']:>7.1f} "
              f"{k['seed']:>11} {over:>5}")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
