#!/usr/bin/python3
"""The anonymous memory of a fresh proxy with four registered devices and of the clients it
starts, at idle and after a steady stream, start after start.

Usage: memory.py [--starts N] [--rcvbuf BYTES] [--rcvbuf-limit BYTES] [--rate N] [--seconds S]
                 [--idle S] [--after S ...] [--program PATH] [--kit DIR] [--kit-build DIR]
                 [--base-port N]

Each start runs a fresh proxy (--program, a release build; -rcvbuf_size=--rcvbuf, 0: the
system's default) beside the web API stand-in (test/fakes/fake_service.py) that registers four
sources 127.0.0.2-127.0.0.5 as devices and a discarding ingest (bench/kit/discard_ingest). A few
datagrams from each source start the four clients; once every client answers, the proxy is left
idle for --idle seconds and read: RssAnon (/proc/PID/status) and AnonHugePages
(/proc/PID/smaps_rollup) of the proxy and of each client, and the receive buffer each client's
flow socket was granted (`ss`, its "rb"). Then the kit's flowgen sends a steady NetFlow v5
stream (30 records a datagram, in turns from the four sources) of --rate datagrams a second for
--seconds, and the same is read --after seconds after its end (each, from the end); the proxy
runs with -sampleInterval=1000 (bursts.proxy_cmd), so it holds a datagram for two seconds at
most. One JSON line a start, and a summary of the ranges at the end. All in MiB.

--rcvbuf-limit holds every SO_RCVBUF ask of the proxy and its clients to BYTES, as a host whose
net.core.rmem_max is BYTES would (212992: the kernel's default), through a setsockopt wrapper
(rcvbuf_limit.c, built with cc and preloaded), so that a shared machine's limit is left alone.

  bench/proxy/memory.py --starts 5 --rate 20000 --seconds 20 --after 1 4.5 10 30 60
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bursts  # noqa: E402  (the helpers of the side-by-side driver)
import far_bursts  # noqa: E402

ROOT = bursts.ROOT
MIB = 1024.0 * 1024.0


def kib_field(path, name):
    """The value of "name: N kB" in `path`, in bytes, or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def memory(pid):
    """RssAnon and AnonHugePages of `pid`, in MiB."""
    anon = kib_field(f"/proc/{pid}/status", "RssAnon") or 0
    huge = kib_field(f"/proc/{pid}/smaps_rollup", "AnonHugePages") or 0
    return {"anon": round(anon / MIB, 2), "huge": round(huge / MIB, 2)}


def children(pid):
    return sorted(bursts.children_by_parent().get(pid, []))


def granted(port):
    """The receive buffer of the UDP socket bound to `port` on 127.0.0.1, as `ss` reports it."""
    out = subprocess.run(["ss", "-uamnH", f"sport = :{port}"], capture_output=True,
                         text=True).stdout
    for tok in out.replace("(", ",").replace(")", ",").split(","):
        if tok.startswith("rb") and tok[2:].isdigit():
            return int(tok[2:])
    return None


def snapshot(proxy, client_ports=()):
    clients = [memory(c) for c in children(proxy.pid)]
    row = {"proxy": memory(proxy.pid), "clients": [c["anon"] for c in clients],
           "clients_huge": [c["huge"] for c in clients]}
    if client_ports:
        row["clients_rb"] = [granted(p) for p in client_ports]
    return row


def preload_env(a, work):
    """The environment that holds the SO_RCVBUF asks to --rcvbuf-limit, or None."""
    if not a.rcvbuf_limit:
        return None
    lib = os.path.join(work, "rcvbuf_limit.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "rcvbuf_limit.c"),
                    "-ldl"], check=True)
    env = dict(os.environ)
    env["LD_PRELOAD"] = lib
    env["RCVBUF_LIMIT"] = str(a.rcvbuf_limit)
    return env


def one_start(a, k, api_port, ingest_port, work, env):
    port = bursts.free_udp_port()
    base = a.base_port + 20 * (k % 10)
    health = [base + 2 * i + 1 for i in range(4)]
    log = open(os.path.join(work, f"proxy{k}.log"), "w")
    proxy = subprocess.Popen(
        bursts.proxy_cmd(a.program, port, base, api_port, ingest_port, a.rcvbuf), stdout=log,
        stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.monotonic() + 60
        while True:
            subprocess.run(far_bursts.flowgen_cmd(a, port, ["-n", "8", "-r", "0", "-b", "1"]),
                           capture_output=True)
            if all(bursts.flows_out(h) is not None for h in health):
                break
            if time.monotonic() > deadline:
                sys.exit("the clients did not start")
            time.sleep(0.5)
        time.sleep(a.idle)
        row = {"start": k, "rcvbuf": a.rcvbuf, "rcvbuf_limit": a.rcvbuf_limit,
               "idle": snapshot(proxy, [base + 2 * i for i in range(4)])}
        if a.rate > 0 and a.seconds > 0:
            subprocess.run(far_bursts.flowgen_cmd(
                a, port, ["-n", str(int(a.rate * a.seconds)), "-r", str(a.rate), "-b", "1"]),
                capture_output=True, check=True)
            end = time.monotonic()
            row["after"] = {}
            for t in sorted(a.after):
                delay = end + t - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                row["after"][f"{t:g}s"] = snapshot(proxy)
        print(json.dumps(row), flush=True)
        return row
    finally:
        bursts.stop([proxy])


def span(values):
    return f"{min(values):.1f} to {max(values):.1f}" if values else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--starts", type=int, default=3)
    ap.add_argument("--rcvbuf", type=int, default=0)
    ap.add_argument("--rcvbuf-limit", type=int, default=0)
    ap.add_argument("--rate", type=int, default=20000)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--idle", type=float, default=10)
    ap.add_argument("--after", type=float, nargs="*", default=[1, 4.5, 10, 30])
    ap.add_argument("--program", default=os.path.join(ROOT, "build/release/cmd/zyproxy/zyproxy"))
    ap.add_argument("--kit", default=os.path.join(ROOT, "../shared/bench"))
    ap.add_argument("--kit-build", default="/tmp/flowbench-build")
    ap.add_argument("--base-port", type=int, default=19400)
    a = ap.parse_args()
    if not os.access(os.path.join(a.kit_build, "flowgen"), os.X_OK):
        subprocess.run(["make", "-s", "-C", a.kit, f"BIN={a.kit_build}"], check=True)
    work = tempfile.mkdtemp()
    procs = []
    rows = []
    try:
        api, api_port = bursts.start_api(work)
        procs.append(api)
        ingest_port, ingest = bursts.start_ingest(a)
        procs.append(ingest)
        env = preload_env(a, work)
        for k in range(a.starts):
            rows.append(one_start(a, k, api_port, ingest_port, work, env))
    finally:
        bursts.stop(procs)
    summary = {"starts": len(rows), "rcvbuf": a.rcvbuf, "rcvbuf_limit": a.rcvbuf_limit,
               "idle_proxy_anon": span([r["idle"]["proxy"]["anon"] for r in rows]),
               "idle_proxy_huge": span([r["idle"]["proxy"]["huge"] for r in rows]),
               "idle_client_anon": span([c for r in rows for c in r["idle"]["clients"]]),
               "idle_client_huge": span([c for r in rows for c in r["idle"]["clients_huge"]])}
    for t in sorted(a.after) if a.rate > 0 and a.seconds > 0 else []:
        key = f"{t:g}s"
        summary[f"proxy_anon_after_{key}"] = span([r["after"][key]["proxy"]["anon"] for r in rows])
        summary[f"proxy_huge_after_{key}"] = span([r["after"][key]["proxy"]["huge"] for r in rows])
    print(json.dumps(summary), flush=True)


if __name__ == "__main__":
    main()
