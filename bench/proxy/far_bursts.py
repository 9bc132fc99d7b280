#!/usr/bin/python3
"""Bursts minutes apart on light traffic, at the proxy (or a client) and at the kit's plain reader.

Usage: far_bursts.py [--minutes N] [--exp SPEC ...] [--program PATH] [--kit DIR]
                     [--kit-build DIR] [--base-port N]

Each experiment (SPEC, repeatable) is RECEIVER:RCVBUF:PERIOD:LIGHT:BURST[:PROGRAM]:
  RECEIVER  proxy (four registered devices, a client each) or client (one client alone, which
            asks for its own 32 MiB)
  RCVBUF    what the proxy asks of the kernel (-rcvbuf_size; 0: the system's default); the plain
            reader asks as much (the client's 32 MiB for RECEIVER client)
  PERIOD    seconds between bursts; the first comes one period after the start
  LIGHT     datagrams a second sent throughout (one at a time, in turns from the four sources)
  BURST     top5000: 5,000 datagrams as fast as flowgen sends them; paced1000: 1,000 at 50,000 a
            second
  PROGRAM   another build to run as the subject (default --program)
Every experiment runs at once, each receiver on its own copy of the stream: the kit's flowgen
sends each burst to the subject and to a plain reader (floorrx -m parse, same buffer) at the same
moment, and the light traffic to both throughout. Bursts of different experiments are kept at
least 20 s apart: each has its own offset within 180 s, and every period is a multiple of 180 s.
NetFlow v5, 30 records a datagram, from 127.0.0.2-127.0.0.5.

For each burst it prints the datagrams the kernel dropped at the subject's sockets (the proxy's
flow socket and its clients' sockets; the client's) and at the plain reader's, from 2 s before
the burst to 8 s after, as a share of the burst; at the end, each experiment's records sent and
received, by the subject (its clients' "total_flows_out") and by the plain reader, and the
subject's own count of read pauses and of the drops during them (its status).

  bench/proxy/far_bursts.py --minutes 95
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bursts  # noqa: E402  (the helpers of the side-by-side driver)

ROOT = bursts.ROOT
BURSTS = {"top5000": ["-n", "5000", "-r", "0"], "paced1000": ["-n", "1000", "-r", "50000"]}
DEFAULT = [
    "proxy:4194304:360:50:top5000", "proxy:4194304:900:100:top5000",
    "proxy:4194304:1800:100:top5000",
    "proxy:0:360:50:paced1000", "proxy:0:900:100:paced1000", "proxy:0:1800:100:paced1000",
    "client:0:360:50:top5000", "client:0:900:100:top5000", "client:0:1800:100:top5000",
]
def flowgen_cmd(a, port, args):
    return [os.path.join(a.kit_build, "flowgen"), "-P", "v5", "-p", str(port), "-R", "30",
            "-m", "1500", "-S", "4", "-q"] + args


class Pair:
    """A subject (the proxy with four registered devices, or a client alone) and a plain reader
    (floorrx -m parse) with the same receive buffer beside it, each on a port of its own."""

    def __init__(self, a, index, receiver, rcvbuf, program, api_port, ingest_port, work):
        self.a, self.receiver, self.rcvbuf = a, receiver, rcvbuf
        self.port = bursts.free_udp_port()
        self.floor_port = bursts.free_udp_port()
        self.base = a.base_port + 20 * index
        self.procs = []
        log = open(os.path.join(work, f"subject{index}.log"), "a")
        if receiver == "proxy":
            cmd = bursts.proxy_cmd(program, self.port, self.base, api_port, ingest_port, rcvbuf)
            self.health = [self.base + 2 * i + 1 for i in range(4)]
            self.ports = [self.port] + [self.base + 2 * i for i in range(4)]
            self.status_port = self.port + 1
            floor_buf = rcvbuf if rcvbuf else 106496
        else:
            self.port = self.base
            cmd = bursts.client_cmd(program, self.port, ingest_port)
            self.health = [self.port + 1]
            self.ports = [self.port]
            self.status_port = self.port + 1
            floor_buf = 32 << 20
        self.subject = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(self.subject)
        self.floor = subprocess.Popen(
            [os.path.join(a.kit_build, "floorrx"), "-p", str(self.floor_port), "-m", "parse",
             "-i", "0", "-B", str(floor_buf)], stdout=subprocess.PIPE, text=True)
        self.procs.append(self.floor)

    def warm_up(self):
        """Sends a few datagrams until every client answers; the records sent."""
        sent = 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            subprocess.run(flowgen_cmd(self.a, self.port, ["-n", "8", "-r", "0", "-b", "1"]),
                           capture_output=True)
            sent += 8 * 30
            if all(bursts.flows_out(h) is not None for h in self.health):
                return sent
            time.sleep(0.5)
        sys.exit(f"{self.name}: the clients did not start")

    def drops(self):
        return (sum(bursts.udp_drops(p) for p in self.ports), bursts.udp_drops(self.floor_port))

    def received(self):
        return sum(bursts.flows_out(h) or 0 for h in self.health)


class Experiment(Pair):
    def __init__(self, a, index, spec, api_port, ingest_port, work):
        receiver, rcvbuf, period, light, burst, *program = spec.split(":")
        self.name = spec
        self.period, self.light, self.burst = int(period), int(light), burst
        assert self.period % 180 == 0, "periods are multiples of 180 s"
        self.offset = 20 * index
        self.light_sent = []
        self.burst_sent = 0
        self.rows = []
        super().__init__(a, index, receiver, int(rcvbuf), program[0] if program else a.program,
                         api_port, ingest_port, work)

    def warm_up(self):
        self.light_sent.append(super().warm_up())

    def start_light(self, seconds):
        n = str(int(self.light * seconds))
        args = ["-n", n, "-r", str(self.light), "-b", "1"]
        self.light_gens = [subprocess.Popen(flowgen_cmd(self.a, p, args), stdout=subprocess.PIPE,
                                            text=True) for p in (self.port, self.floor_port)]


def run_burst(e, k, t0):
    """Burst k of experiment e: the drops around it, at both receivers."""
    d0 = e.drops()
    gens = [subprocess.Popen(flowgen_cmd(e.a, p, BURSTS[e.burst]), stdout=subprocess.PIPE,
                             text=True) for p in (e.port, e.floor_port)]
    outs = [g.communicate()[0] for g in gens]
    sent = [int(bursts.kv(o)["datagrams"]) for o in outs]
    e.burst_sent += int(bursts.kv(outs[0])["records"])
    time.sleep(8)
    d1 = e.drops()
    row = {"exp": e.name, "burst": k, "at_s": round(time.monotonic() - t0),
           "subject_dropped": d1[0] - d0[0], "floor_dropped": d1[1] - d0[1],
           "subject_pct": round(100.0 * (d1[0] - d0[0]) / sent[0], 2),
           "floor_pct": round(100.0 * (d1[1] - d0[1]) / sent[1], 2)}
    e.rows.append(row)
    print(json.dumps(row), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=95)
    ap.add_argument("--exp", action="append")
    ap.add_argument("--program", default=os.path.join(ROOT, "build/release/cmd/zyproxy/zyproxy"))
    ap.add_argument("--kit", default=os.path.join(ROOT, "../shared/bench"))
    ap.add_argument("--kit-build", default="/tmp/flowbench-build")
    ap.add_argument("--base-port", type=int, default=19000)
    a = ap.parse_args()
    if not os.access(os.path.join(a.kit_build, "flowgen"), os.X_OK):
        subprocess.run(["make", "-s", "-C", a.kit, f"BIN={a.kit_build}"], check=True)
    specs = a.exp or DEFAULT
    work = tempfile.mkdtemp()
    procs = []
    exps = []
    try:
        api, api_port = bursts.start_api(work)
        procs.append(api)
        ingest_port, ingest = bursts.start_ingest(a)
        procs.append(ingest)
        for i, spec in enumerate(specs):
            exps.append(Experiment(a, i, spec, api_port, ingest_port, work))
        time.sleep(1)
        for e in exps:
            e.warm_up()
        seconds = a.minutes * 60
        t0 = time.monotonic()
        for e in exps:
            e.start_light(seconds)
        events = sorted((e.period * k + e.offset, k, e) for e in exps
                        for k in range(1, int(seconds // e.period) + 1)
                        if e.period * k + e.offset + 10 < seconds)
        threads = []
        for at, k, e in events:
            delay = t0 + at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            th = threading.Thread(target=run_burst, args=(e, k, t0))
            th.start()
            threads.append(th)
        for th in threads:
            th.join()
        for e in exps:
            for g in e.light_gens:
                out = g.communicate()[0]
                e.light_sent.append(int(bursts.kv(out)["records"]))
        time.sleep(10)
        for e in exps:
            text = bursts.status(e.status_port)
            pauses = [l for l in text.splitlines() if "Paus" in l]
            e.floor.send_signal(signal.SIGINT)
            floor_records = int(bursts.kv(e.floor.communicate(timeout=30)[0])["records"])
            # The light traffic went to both; the warm-up to the subject alone.
            light = e.light_sent[-2:]
            warm = sum(e.light_sent[:-2])
            sent_subject = warm + light[0] + e.burst_sent
            sent_floor = light[1] + e.burst_sent
            got = e.received()
            print(json.dumps({
                "exp": e.name, "bursts": len(e.rows),
                "subject_sent": sent_subject, "subject_received": got,
                "subject_loss_pct": round(100.0 * (sent_subject - got) / sent_subject, 3),
                "floor_sent": sent_floor, "floor_received": floor_records,
                "floor_loss_pct": round(100.0 * (sent_floor - floor_records) / sent_floor, 3),
                "subject_status": pauses}), flush=True)
    finally:
        for e in exps:
            bursts.stop(e.procs)
        bursts.stop(procs)


if __name__ == "__main__":
    main()
