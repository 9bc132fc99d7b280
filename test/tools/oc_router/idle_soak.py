#!/usr/bin/python3
"""How long a client keeps its OpenConfig telemetry stream to a router that sends little or
nothing: a client process (the real binary) subscribes over mutual TLS to oc_router.py, which
serves one of the scenarios below, for a given time; every subscription and every line the
client writes about a stream's end are printed with their time from the client's start.

Usage: idle_soak.py ZYPROXY PROTO_DIR SCENARIO SECONDS [LATE]

Scenarios:
  slow-late  the router serves only the 5-minute paths (ifIndex, descriptions and addresses of
             4 interfaces and their subinterfaces), one batch every 300 + LATE seconds (default
             5), the first one that long after the subscription: it sends nothing at subscribe.
  silent     the router keeps every stream open and sends nothing.

The router's messages are printed per stream with their times; the summary line gives the
subscriptions, the stream ends and, for slow-late, the batches the first stream got.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../..", "fakes"))
from waits import free_port  # noqa: E402

ROUTER = os.path.join(HERE, "oc_router.py")
MKCERTS = os.path.join(HERE, "mkcerts.sh")


def metadata_batch():
    """One message with the 5-minute paths of 4 interfaces, each under its own prefix."""
    kv = []
    for i in range(4):
        phys = "/interfaces/interface[name='xe-0/0/%d']/" % i
        sub = phys + "subinterfaces/subinterface[index='0']/"
        kv += [{"key": "__prefix__", "strValue": phys},
               {"key": "state/ifindex", "uintValue": str(500 + i)},
               {"key": "state/description", "strValue": "uplink %d" % i},
               {"key": "__prefix__", "strValue": sub},
               {"key": "state/ifindex", "uintValue": str(600 + i)},
               {"key": "state/description", "strValue": "unit 0 of uplink %d" % i},
               {"key": "ipv4/addresses/address[ip='192.0.2.%d']/state/prefix-length" % (i + 1),
                "uintValue": "24"}]
    return {"systemId": "router-1", "kv": kv}


def main():
    zyproxy, protos, scenario, seconds = sys.argv[1:5]
    seconds = float(seconds)
    late = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
    period = 300.0 + late
    if scenario == "slow-late":
        batches = int(seconds // period) + 2
        stream = {"delay": period, "pace": period, "messages": [metadata_batch()] * batches}
        script = {"streams": [stream] * 20}
    elif scenario == "silent":
        script = {}
    else:
        sys.exit("unknown scenario " + scenario)

    with tempfile.TemporaryDirectory() as d:
        certs = os.path.join(d, "certs")
        subprocess.run([MKCERTS, certs], check=True, timeout=120, stdout=subprocess.DEVNULL)
        script_path = os.path.join(d, "script.json")
        with open(script_path, "w") as f:
            json.dump(script, f)
        record = os.path.join(d, "router.jsonl")
        router = subprocess.Popen(
            [sys.executable, ROUTER, "--protos", protos, "--script", script_path, "--record",
             record, "--tls", certs], stdout=subprocess.PIPE, text=True, start_new_session=True)
        procs = [router]
        try:
            port = int(router.stdout.readline().split()[1])
            st = {"dest": "127.0.0.1:%d" % port, "username": "u", "password": "p",
                  "caCertFile": os.path.join(certs, "ca.crt"),
                  "clientCertFile": os.path.join(certs, "client.crt"),
                  "clientKeyFile": os.path.join(certs, "client.key")}
            log_path = os.path.join(d, "client.log")
            log = open(log_path, "w")
            start = time.time()
            client = subprocess.Popen(
                [zyproxy, "-type=v5", "-host=127.0.0.1", "-port=%d" % free_port(),
                 "-client_id=100:r1:110", "-custom_cols=APP_PROTOCOL=1,INT64_00=100",
                 "-sample_rate=1", "-servers=http://127.0.0.1:9",
                 "-api=http://127.0.0.1:9/api/internal", "-api_email=ops@example.com",
                 "-api_token=tok", "-logstash=DISABLE", "-metrics=none", "-stdout",
                 "-log_level=info", "-st_v1=" + json.dumps(st)],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            procs.append(client)
            subs = []
            while time.time() - start < seconds:
                time.sleep(0.2)
                if client.poll() is not None:
                    print("client exited with %d" % client.returncode)
                    break
                if os.path.exists(record):
                    with open(record) as f:
                        n = sum(1 for line in f if '"telemetrySubscribe"' in line)
                    while len(subs) < n:
                        subs.append(time.time() - start)
                        print("%8.1f s  subscription %d" % (subs[-1], len(subs)), flush=True)
            sent = {}
            if os.path.exists(record):
                with open(record) as f:
                    for line in f:
                        call = json.loads(line)
                        if call["rpc"] == "sent":
                            sent.setdefault(call["stream"], []).append(call["t"] - start)
            for n, times in sorted(sent.items()):
                print("stream %d got messages at %s s" % (n, ", ".join("%.1f" % t for t in times)))
            ends = []
            others = 0
            with open(log_path) as f:
                for line in f:
                    try:
                        obj = json.loads(line)
                    except ValueError:
                        continue
                    m = obj.get("m", "")
                    at = obj.get("t", 0) / 1000.0 - start
                    if "Telemetry stream of" in m or "Subscribe loop exited" in m:
                        ends.append(m)
                        print("%8.1f s  %s" % (at, m))
                    elif obj.get("component") == "ST" and obj.get("l") in ("warn", "error"):
                        others += 1
                        print("%8.1f s  other line: %s" % (at, m))
            summary = "%s: %.0f s, %d subscriptions, %d stream ends, %d other ST warnings" % (
                scenario, seconds, len(subs), len(ends), others)
            if scenario == "slow-late":
                summary += ", %d batches sent to the first stream" % len(sent.get(0, []))
            print(summary)
        finally:
            for p in procs:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGTERM)
                    try:
                        p.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()


if __name__ == "__main__":
    main()
