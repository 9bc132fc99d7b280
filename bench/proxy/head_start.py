#!/usr/bin/python3
"""How long sources that start before a new device, and send as often as it, keep it waiting.

Starts `zyproxy` in proxy mode on 127.0.0.1 with the web API stand-in (answering the device
registry after --api-delay-ms) and the ingest stand-in. --sources unregistered sources on
127.1.0.0/16, each bound to its own loopback address, send one NetFlow v9 datagram a second from
the start; --head-start seconds later the registered device (127.0.0.2) starts sending one a
second as well. Each of the device's datagrams carries a template and one record whose ports hold
its sequence number. Prints, in seconds from the device's first datagram, when the proxy launched
the device's client and when the client was ready, then which of the device's datagrams reached
the ingest stand-in: all of them, and those sent after the client was launched.

Usage: head_start.py ZYPROXY BVFCAT FAKE_SERVICE_PY [--sources N] [--head-start S]
                     [--api-delay-ms MS] [--limit S] [--after S]
"""
import argparse
import base64
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test",
                                "fakes"))
from waits import free_port, free_port_pair, wait_until  # noqa: E402

DEVICE_ADDR = "127.0.0.2"


def v9_datagram(seq, src):
    """One NetFlow v9 export packet: a template and one data record with `seq` in both ports."""
    fields = [(8, 4), (12, 4), (7, 2), (11, 2), (4, 1), (2, 4), (1, 4)]
    template = struct.pack("!HH", 256, len(fields)) + b"".join(
        struct.pack("!HH", t, l) for t, l in fields)
    tset = struct.pack("!HH", 0, 4 + len(template)) + template
    record = (socket.inet_aton(src) + socket.inet_aton("10.9.0.1") +
              struct.pack("!HHBII", seq % 65536, seq % 65536, 17, 1, 100))
    pad = (-len(record)) % 4
    dset = struct.pack("!HH", 256, 4 + len(record) + pad) + record + b"\0" * pad
    header = struct.pack("!HHIIII", 9, 2, int(time.monotonic() * 1000) & 0xFFFFFFFF,
                         int(time.time()), seq, 1)
    return header + tset + dset


def start_fake(kind, workdir, script, fake):
    script_path = os.path.join(workdir, kind + "-script.json")
    record = os.path.join(workdir, kind + "-requests.jsonl")
    with open(script_path, "w") as f:
        json.dump(script, f)
    proc = subprocess.Popen([sys.executable, fake, kind, "--script", script_path, "--record",
                             record], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1]), record


def spoofed_addr(i):
    return "127.1.%d.%d" % (i // 250, i % 250 + 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zyproxy")
    ap.add_argument("bvfcat")
    ap.add_argument("fake")
    ap.add_argument("--sources", type=int, default=1000)
    ap.add_argument("--head-start", type=float, default=30)
    ap.add_argument("--api-delay-ms", type=int, default=50)
    ap.add_argument("--limit", type=float, default=420, help="seconds the device waits at most")
    ap.add_argument("--after", type=float, default=20,
                    help="seconds the device sends on once its client is launched")
    args = ap.parse_args()
    # SIGTERM ends the run through the clean-up below (SIGINT may be ignored in the background).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.sources + 512)), hard))

    work = tempfile.TemporaryDirectory()
    d = work.name
    device = {"id": "1234", "company_id": "5", "device_name": "router1",
              "sending_ips": [DEVICE_ADDR], "max_flow_rate": 100000, "device_sample_rate": "1",
              "custom_columns": "APP=3"}
    api, api_port, api_record = start_fake("webapi", d, {
        "identity": {"company_id": "5", "zyproxy_device_id": "9", "zyproxy_device_name": "edge"},
        "devices": [device], "delay_ms": args.api_delay_ms}, args.fake)
    ingest, ingest_port, ingest_record = start_fake("ingest", d, {}, args.fake)
    port = free_port_pair()
    base_port = free_port_pair()
    log_path = os.path.join(d, "proxy.log")
    log = open(log_path, "w")
    proxy = subprocess.Popen(
        [args.zyproxy, "-host=127.0.0.1", "-port=%d" % port, "-base_port=%d" % base_port,
         "-api=http://127.0.0.1:%d/api/internal" % api_port, "-api_email=ops@example.com",
         "-api_token=tok", "-servers=http://127.0.0.1:%d" % ingest_port,
         "-http=127.0.0.1:%d" % free_port(), "-sampleInterval=1000", "-stdout",
         "-logstash=DISABLE", "-metrics=none"],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def text():
        with open(log_path, errors="replace") as f:
            return f.read()

    try:
        if not wait_until(lambda: "Zyproxy Proxy Ready to go" in text(), 30):
            sys.exit("proxy did not start:\n" + text()[-3000:])
        spoofers = []
        for i in range(args.sources):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((spoofed_addr(i), 0))
            spoofers.append(s)
        dev = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dev.bind((DEVICE_ADDR, 0))
        target = ("127.0.0.1", port)
        payloads = [v9_datagram(0, spoofed_addr(i)) for i in range(args.sources)]

        t0 = time.monotonic()
        dev_start = t0 + args.head_start
        sent = []  # (seq, time from the device's start)
        launched = ready = None
        stop_at = dev_start + args.limit
        next_spoof = 0  # sends of spoofed sources so far
        seq = 0
        last_check = 0
        while True:
            now = time.monotonic()
            if now >= stop_at:
                break
            # Each spoofed source sends once a second, the sources spread over the second.
            due = int((now - t0) * args.sources)
            while next_spoof <= due:
                i = next_spoof % args.sources
                spoofers[i].sendto(payloads[i], target)
                next_spoof += 1
            if now >= dev_start + seq:
                dev.sendto(v9_datagram(seq, DEVICE_ADDR), target)
                sent.append((seq, now - dev_start))
                seq += 1
            if now - last_check >= 0.2:
                last_check = now
                if launched is None or ready is None:
                    t = text()
                    if launched is None and "Launching new agent for 5:router1:1234" in t:
                        launched = now - dev_start
                        stop_at = min(stop_at, now + args.after)
                    if ready is None and "Ready to go. Listening for" in t:
                        ready = now - dev_start
            time.sleep(max(0.0, min(0.01, (next_spoof + 1) / args.sources - (now - t0))))
        for s in spoofers:
            s.close()
        # What reached the ingest stand-in.
        def device_seqs():
            got = set()
            if not os.path.exists(ingest_record):
                return got
            with open(ingest_record) as f:
                for line in f:
                    req = json.loads(line)
                    if req["path"] != "/bvf" or ["Content-Type", "application/influx"] in \
                            req["headers"]:
                        continue
                    body = base64.b64decode(req["body_b64"])
                    p = subprocess.run([args.bvfcat], input=body, capture_output=True)
                    for l in p.stdout.decode().splitlines():
                        r = json.loads(l)
                        if r.get("l4SrcPort") == r.get("l4DstPort"):
                            got.add(r["l4SrcPort"])
            return got

        def registry_requests():
            """Requests for devices by address, and the spoofed addresses asked about before the
            device's first lookup."""
            paths = []
            with open(api_record) as f:
                paths = [json.loads(line)["path"] for line in f]
            asked = [p.rsplit("/", 1)[1] for p in paths if "/device/" in p]
            first = asked.index(DEVICE_ADDR) if DEVICE_ADDR in asked else len(asked)
            return len(asked), len(set(asked[:first]))

        want_after = [s for s, t in sent if launched is not None and t >= launched]
        if launched is not None:
            wait_until(lambda: set(x % 65536 for x in want_after) <= device_seqs(), 30)
        got = device_seqs()
        lost_after = [s for s in want_after if s % 65536 not in got]
        print(json.dumps({
            "sources": args.sources, "head_start_s": args.head_start,
            "api_delay_ms": args.api_delay_ms,
            "client_launched_s": None if launched is None else round(launched, 1),
            "client_ready_s": None if ready is None else round(ready, 1),
            "device_sent": len(sent), "device_arrived": len(got & {s % 65536 for s, _ in sent}),
            "sent_after_launch": len(want_after), "lost_after_launch": len(lost_after),
            "registry_requests": registry_requests()[0],
            "spoofed_asked_before_device": registry_requests()[1],
        }))
        with open(os.path.join(os.environ.get("HEAD_START_LOG_DIR", d), "proxy-tail.log"),
                  "w") as f:
            f.write(text()[-20000:])
    finally:
        try:
            os.killpg(proxy.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proxy.wait()
        log.close()
        for p in (api, ingest):
            p.terminate()
            p.wait()
            p.stdout.close()
        work.cleanup()


if __name__ == "__main__":
    main()
