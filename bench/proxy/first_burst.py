#!/usr/bin/python3
"""The first burst on a steady stream after a fresh start, at the proxy (or a client) and at the
kit's plain reader, start after start.

Usage: first_burst.py [--starts N] [--exp SPEC ...] [--program PATH] [--kit DIR]
                      [--kit-build DIR] [--base-port N] [--earliest S] [--latest S]

Each experiment (SPEC, repeatable) is RECEIVER:RCVBUF:RATE:BURST[:PROGRAM]:
  RECEIVER  proxy (four registered devices, a client each) or client (one client alone, which
            asks for its own 32 MiB)
  RCVBUF    what the proxy asks of the kernel (-rcvbuf_size; 0: the system's default); the plain
            reader asks as much (the client's 32 MiB for RECEIVER client)
  RATE      datagrams a second of the steady stream (one at a time, in turns from four sources)
  BURST     top5000: 5,000 datagrams as fast as flowgen sends them; paced1000: 1,000 at 50,000 a
            second; none: the steady stream alone (for its cost)
  PROGRAM   another build to run as the subject (default --program), so that two builds can be
            measured side by side on the same streams
Every start, each experiment gets a fresh subject and a fresh plain reader (floorrx -m parse,
same buffer), and every experiment runs at once, each receiver on its own copy of the stream: the
steady stream begins once the subject's clients answer, and the burst comes between --earliest
and --latest seconds into it, the experiments' bursts at least 15 s apart (each start gives each
experiment another share of that span). NetFlow v5, 30 records a datagram, 127.0.0.2-127.0.0.5.

For each burst it prints the datagrams the kernel dropped at the subject's sockets (the proxy's
flow socket and its clients'; the client's) and at the plain reader's, from 2 s before the burst
to 8 s after, as a share of the burst, and whether the subject stays within 1.5 times the plain
reader's share plus one point; the CPU each took over the steady stream before the burst, in
percent of a core (the proxy's process alone and with its clients); and the subject's own count of
read pauses and of the drops during them (its status). At the end, a summary per experiment.

  taskset -c 0-3 bench/proxy/first_burst.py --starts 8
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bursts  # noqa: E402  (the helpers of the side-by-side driver)
import far_bursts  # noqa: E402

ROOT = bursts.ROOT
BURSTS = dict(far_bursts.BURSTS, none=None)
DEFAULT = ["proxy:4194304:1500:top5000", "proxy:0:1500:paced1000",
           "proxy:4194304:3000:top5000", "proxy:0:3000:paced1000"]


def proc_cpu(pid):
    """utime + stime, in seconds, of `pid` alone (all its threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def paused(text):
    """The subject's pauses and drops during them, from its status text."""
    return [line.strip() for line in text.splitlines() if "Paus" in line]


class Start(far_bursts.Pair):
    """One experiment's fresh subject and plain reader."""

    def __init__(self, a, index, spec, api_port, ingest_port, work):
        receiver, rcvbuf, rate, burst, *program = spec.split(":")
        self.spec = self.name = spec
        self.rate, self.burst = int(rate), burst
        super().__init__(a, index, receiver, int(rcvbuf), program[0] if program else a.program,
                         api_port, ingest_port, work)

    def start_steady(self, seconds):
        args = ["-n", str(int(self.rate * seconds)), "-r", str(self.rate), "-b", "1"]
        self.gens = [subprocess.Popen(far_bursts.flowgen_cmd(self.a, p, args),
                                      stdout=subprocess.DEVNULL)
                     for p in (self.port, self.floor_port)]
        self.t0 = time.monotonic()
        self.cpu0 = (proc_cpu(self.subject.pid), bursts.tree_cpu(self.subject.pid),
                     proc_cpu(self.floor.pid))

    def cpu_pct(self):
        """Percent of a core since the steady stream began: subject alone, its tree, floorrx."""
        dt = time.monotonic() - self.t0
        now = (proc_cpu(self.subject.pid), bursts.tree_cpu(self.subject.pid),
               proc_cpu(self.floor.pid))
        return [round(100.0 * (n - z) / dt, 2) for n, z in zip(now, self.cpu0)]

    def burst_now(self, k, at):
        cpu = self.cpu_pct()
        row = {"exp": self.spec, "start": k, "burst_at_s": round(at),
               "cpu_pct_before": {"subject": cpu[0], "subject_tree": cpu[1], "floor": cpu[2]}}
        if BURSTS[self.burst] is not None:
            d0 = self.drops()
            status0 = paused(bursts.status(self.status_port))
            gens = [subprocess.Popen(far_bursts.flowgen_cmd(self.a, p, BURSTS[self.burst]),
                                     stdout=subprocess.PIPE, text=True)
                    for p in (self.port, self.floor_port)]
            sent = [int(bursts.kv(g.communicate()[0])["datagrams"]) for g in gens]
            time.sleep(8)
            d1 = self.drops()
            sub, flo = d1[0] - d0[0], d1[1] - d0[1]
            sub_pct, flo_pct = 100.0 * sub / sent[0], 100.0 * flo / sent[1]
            row.update({"subject_dropped": sub, "floor_dropped": flo,
                        "subject_pct": round(sub_pct, 2), "floor_pct": round(flo_pct, 2),
                        "within": sub_pct <= 1.5 * flo_pct + 1.0,
                        "status_before": status0,
                        "status_after": paused(bursts.status(self.status_port))})
        self.row = row
        print(json.dumps(row), flush=True)

    def stop(self):
        for g in getattr(self, "gens", []):
            g.kill()
            g.wait()
        bursts.stop(self.procs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--starts", type=int, default=8)
    ap.add_argument("--exp", action="append")
    ap.add_argument("--earliest", type=float, default=25)
    ap.add_argument("--latest", type=float, default=230)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--program", default=os.path.join(ROOT, "build/release/cmd/zyproxy/zyproxy"))
    ap.add_argument("--kit", default=os.path.join(ROOT, "../shared/bench"))
    ap.add_argument("--kit-build", default="/tmp/flowbench-build")
    ap.add_argument("--base-port", type=int, default=21000)
    a = ap.parse_args()
    if not os.access(os.path.join(a.kit_build, "flowgen"), os.X_OK):
        subprocess.run(["make", "-s", "-C", a.kit, f"BIN={a.kit_build}"], check=True)
    specs = a.exp or DEFAULT
    rng = random.Random(a.seed)
    span = (a.latest - a.earliest) / len(specs)
    assert span >= 15, "the bursts of the experiments need 15 s each"
    work = tempfile.mkdtemp()
    shared = []
    rows = []
    try:
        api, api_port = bursts.start_api(work)
        shared.append(api)
        ingest_port, ingest = bursts.start_ingest(a)
        shared.append(ingest)
        for k in range(a.starts):
            starts = [Start(a, i, spec, api_port, ingest_port, work)
                      for i, spec in enumerate(specs)]
            try:
                time.sleep(1)
                for s in starts:
                    s.warm_up()
                # Each experiment's share of the span moves on with every start.
                events = []
                for i, s in enumerate(starts):
                    share = (i + k) % len(specs)
                    at = a.earliest + share * span + rng.uniform(0, span - 15)
                    events.append((at, s))
                for s in starts:
                    s.start_steady(a.latest + 20)
                threads = []
                for at, s in sorted(events, key=lambda e: e[0]):
                    delay = s.t0 + at - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    th = threading.Thread(target=s.burst_now, args=(k, at))
                    th.start()
                    threads.append(th)
                for th in threads:
                    th.join()
                rows.extend(s.row for s in starts)
            finally:
                for s in starts:
                    s.stop()
        for spec in specs:
            mine = [r for r in rows if r["exp"] == spec]
            cpu = {key: sorted(r["cpu_pct_before"][key] for r in mine)
                   for key in ("subject", "subject_tree", "floor")}
            summary = {"exp": spec, "starts": len(mine),
                       "cpu_pct_before": {key: [v[0], v[-1]] for key, v in cpu.items()}}
            if BURSTS[spec.split(":")[3]] is not None:
                summary.update({
                    "within": sum(r["within"] for r in mine),
                    "subject_dropped": [r["subject_dropped"] for r in mine],
                    "floor_dropped": [r["floor_dropped"] for r in mine]})
            print(json.dumps({"summary": summary}), flush=True)
    finally:
        bursts.stop(shared)


if __name__ == "__main__":
    main()
