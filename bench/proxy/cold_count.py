#!/usr/bin/python3
"""A fresh proxy given one stream with no warm-up, its clients' counts read each second after it.

Usage: cold_count.py [--proto v5|v9|ipfix|sflow] [--count N] [--rate R] [--seconds S]
                     [--program PATH] [--kit-build DIR]

As the kit's bench-proxy pass does: a web API stand-in registers 127.0.0.2-127.0.0.5, the proxy
starts (-rcvbuf_size=8388608), and the kit's flowgen sends N datagrams at R a second from the four
sources, which start the clients. Then, each second for S seconds, it prints the clients'
"total_flows_out" and their sum against the records sent, then the clients' status lines of their
socket and the proxy's drop lines of its status: whether records are lost, or only counted late.

  bench/proxy/cold_count.py --proto sflow --count 50000
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bursts  # noqa: E402  (the proxy's set-up and the clients' counts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proto", default="sflow", choices=["v5", "v9", "ipfix", "sflow"])
    ap.add_argument("--count", type=int, default=50000)
    ap.add_argument("--rate", type=int, default=5000)
    ap.add_argument("--seconds", type=int, default=12)
    ap.add_argument("--program", default=os.path.join(bursts.ROOT, "build/release/cmd/zyproxy/zyproxy"))
    ap.add_argument("--kit-build", default="/tmp/flowbench-build")
    ap.add_argument("--base-port", type=int, default=18600)
    a = ap.parse_args()
    a.rcvbuf = 8388608
    flowgen = os.path.join(a.kit_build, "flowgen")

    def measure(_a, _flowgen, _pid, port, health):
        time.sleep(1)
        out = subprocess.run([flowgen, "-P", a.proto, "-p", str(port), "-n", str(a.count), "-r",
                              str(a.rate), "-S", "4"], capture_output=True, text=True,
                             check=True).stdout
        sent = int(bursts.kv(out)["records"])
        total = 0
        for t in range(a.seconds):
            counts = [bursts.flows_out(h) for h in health]
            total = sum(c or 0 for c in counts)
            print(f"t={t}s sent={sent} counted={total} clients={counts}", flush=True)
            time.sleep(1)
        for i, h in enumerate(health):
            lines = [l for l in bursts.status(h).splitlines()
                     if l.startswith(("* UdpDrops", "* UdpRead"))]
            print(f"client {i}: " + " | ".join(lines))
        for line in bursts.status(port + 1).splitlines():
            if "Dropped" in line or "Pauses" in line:
                print("proxy: " + line)
        print(f"proto={a.proto} sent={sent} counted={total} missing={sent - total}")
        return 0, 0, 0, 0

    bursts.measure = measure
    bursts.run_proxy(a, flowgen)


if __name__ == "__main__":
    main()
