#!/usr/bin/python3
"""The proxy's lines about its devices' queue drops and client restarts, read from its log.

Starts `zyproxy` in proxy mode on 127.0.0.1 with the web API and ingest stand-ins, then:

  drops:    one device (127.0.0.1) flooded by flowgen; its client is killed now and then, so that
            the sender's queue also fills during the restart pause. After the flood: the status's
            count of datagrams dropped at full sender queues, then SIGTERM, then the sum of the
            drop lines' counts (the device's own lines and the lines naming devices).
  restarts: N devices (127.0.0.2..) each sending a v9 datagram every 0.25 s; every client of the
            proxy is killed every --kill-every seconds for --seconds. Counts the lines of restart
            steps and the restarts each device's lines tell, against the clients killed.

Prints one JSON object. The clients are the proxy's children; only those are killed, by pid.

Usage: device_lines.py ZYPROXY FAKE_SERVICE_PY FLOWGEN {drops|restarts} [options]
  (FLOWGEN: the shared kit's flowgen, for "drops" only)
"""
import argparse
import collections
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test",
                                "fakes"))
from waits import free_port_pair, wait_until  # noqa: E402

FAKE = PROXY = FLOWGEN = None


def v9_datagram(seq, src):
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


def start_fake(kind, workdir, script):
    path = os.path.join(workdir, kind + "-script.json")
    with open(path, "w") as f:
        json.dump(script, f)
    proc = subprocess.Popen([sys.executable, FAKE, kind, "--script", path, "--record", "/dev/null"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1])


def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return out


def client_id(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            for a in f.read().split(b"\0"):
                if a.startswith(b"-client_id="):
                    return a.split(b"=", 1)[1].decode()
    except OSError:
        pass
    return None


def status(port):
    s = socket.create_connection(("127.0.0.1", port + 1), timeout=5)
    s.sendall(b"status\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")


def lines(path):
    out = []
    with open(path, errors="replace") as f:
        for l in f:
            l = l.strip()
            if l.startswith("{"):
                try:
                    out.append(json.loads(l))
                except ValueError:
                    pass
    return out


def main():
    global FAKE, PROXY, FLOWGEN
    ap = argparse.ArgumentParser()
    ap.add_argument("zyproxy")
    ap.add_argument("fake")
    ap.add_argument("flowgen")
    ap.add_argument("mode", choices=["drops", "restarts"])
    ap.add_argument("--devices", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--kill-every", type=float, default=0.5)
    ap.add_argument("--flood", type=int, default=3000000, help="datagrams flowgen sends")
    ap.add_argument("--rate", type=int, default=0, help="flowgen's datagrams a second")
    ap.add_argument("--kills", type=int, default=3, help="client kills during the flood")
    ap.add_argument("--keep", default="", help="copy the proxy's log here")
    args = ap.parse_args()
    PROXY, FAKE, FLOWGEN = args.zyproxy, args.fake, args.flowgen
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    work = tempfile.TemporaryDirectory()
    d = work.name
    if args.mode == "drops":
        addrs = ["127.0.0.1"]
    else:
        addrs = ["127.0.0.%d" % (2 + i) for i in range(args.devices)]
    devices = [{"id": str(100 + i), "company_id": "5", "device_name": "dev%d" % i,
                "sending_ips": [a], "max_flow_rate": 100000000, "device_sample_rate": "1",
                "custom_columns": "APP=3"} for i, a in enumerate(addrs)]
    api, api_port = start_fake("webapi", d, {
        "identity": {"company_id": "5", "zyproxy_device_id": "9", "zyproxy_device_name": "edge"},
        "devices": devices})
    ingest, ingest_port = start_fake("ingest", d, {})
    port = free_port_pair()
    base_port = free_port_pair()
    log_path = os.path.join(d, "proxy.log")
    log = open(log_path, "w")
    proxy = subprocess.Popen(
        [PROXY, "-host=127.0.0.1", "-port=%d" % port, "-base_port=%d" % base_port,
         "-api=http://127.0.0.1:%d/api/internal" % api_port, "-api_email=ops@example.com",
         "-api_token=tok", "-servers=http://127.0.0.1:%d" % ingest_port,
         "-healthcheck=127.0.0.1", "-sampleInterval=1000", "-stdout", "-logstash=DISABLE",
         "-metrics=none"],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def text():
        with open(log_path, errors="replace") as f:
            return f.read()

    result = {"mode": args.mode}
    killed = collections.Counter()
    try:
        if not wait_until(lambda: "Zyproxy Proxy Ready to go" in text(), 30):
            sys.exit("proxy did not start:\n" + text()[-3000:])
        target = ("127.0.0.1", port)

        def kill_clients():
            for c in children(proxy.pid):
                cid = client_id(c)
                if cid is None:
                    continue
                try:
                    os.kill(c, signal.SIGKILL)
                    killed[cid] += 1
                except ProcessLookupError:
                    pass

        if args.mode == "drops":
            # A first datagram brings the client up; then the flood, and kills during it.
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.sendto(v9_datagram(0, "127.0.0.1"), target)
            wait_until(lambda: "Ready to go. Listening for" in text(), 30)
            t0 = time.monotonic()
            gen = subprocess.Popen([FLOWGEN, "-P", "v5", "-p", str(port), "-n", str(args.flood),
                                    "-r", str(args.rate), "-q"], stdout=subprocess.PIPE,
                                   text=True)
            kills_at = [1 + i * 2.0 for i in range(args.kills)]
            while gen.poll() is None:
                if kills_at and time.monotonic() - t0 >= kills_at[0]:
                    kills_at.pop(0)
                    kill_clients()
                time.sleep(0.01)
            result["flowgen"] = gen.stdout.read().strip()
            result["flood_s"] = round(time.monotonic() - t0, 1)
            # The sender drains what it holds; then no more drops come.
            time.sleep(5)
            st = status(port)
            result["status_tail"] = st[st.find("Datagrams Dropped At The Flow Socket") - 12:]
            for l in st.splitlines():
                if l.endswith("Datagrams Dropped At Full Sender Queues"):
                    result["status_queue_drops"] = int(l.split()[0])
        else:
            socks = []
            for a in addrs:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((a, 0))
                socks.append(s)
            t0 = time.monotonic()
            seq = 0
            next_send = t0
            next_kill = t0 + 5  # the clients come up first
            while time.monotonic() - t0 < args.seconds:
                now = time.monotonic()
                if now >= next_send:
                    for s, a in zip(socks, addrs):
                        s.sendto(v9_datagram(seq, a), target)
                    seq += 1
                    next_send += 0.25
                if now >= next_kill:
                    kill_clients()
                    next_kill += args.kill_every
                time.sleep(0.01)
            result["sends_per_device"] = seq
            time.sleep(2)
        proxy.send_signal(signal.SIGTERM)
        try:
            proxy.wait(60)
        except subprocess.TimeoutExpired:
            result["stop"] = "timed out"
        ls = lines(log_path)
        if args.keep:
            with open(args.keep, "w") as f:
                f.write(text())
        if args.mode == "drops":
            own = [l for l in ls if l.get("m") == "Sender queue full: datagrams of the device dropped"]
            named = [l for l in ls if l.get("m") ==
                     "Sender queues full: datagrams of the devices named dropped"]
            result["own_lines"] = len(own)
            result["naming_lines"] = len(named)
            result["own_lines_sum"] = sum(l["dropped"] for l in own)
            result["naming_lines_sum"] = sum(l["dropped"] for l in named)
            result["lines_sum"] = result["own_lines_sum"] + result["naming_lines_sum"]
            result["last_own_total"] = own[-1]["total"] if own else None
            result["own_line_times_s"] = [round((l["t"] - own[0]["t"]) / 1000, 1) for l in own]
            result["client_kills"] = sum(killed.values())
            result["shutdown_drop_lines"] = sum(1 for l in ls if l.get("m") ==
                                                "Sender dropped messages during shutdown")
        else:
            msgs = collections.Counter()
            told = collections.Counter()
            own_per_device = collections.Counter()
            naming = 0
            restart_msgs = {
                "Client exited while serving the device; starting another",
                "Client ended soon after its start; the device's next client waits",
                "Client exited before it answered; starting another", "Connect failed",
                "Failed to start a client for device", "Waiting out the device's restart pause",
                "Client restarts of the device since its last line"}
            for l in ls:
                m = l.get("m", "")
                if m in restart_msgs:
                    msgs[m] += 1
                    dev = "5:%s:%s" % (l.get("device_name"), l.get("device_id"))
                    told[dev] += l.get("restarts", 0)
                    own_per_device[dev] += 1
                elif m == "Clients of the devices named restarted":
                    naming += 1
                    for name, v in l["devices"].items():
                        told[name] += v["restarts"]
                if m.startswith("Launching new agent"):
                    msgs["Launching new agent ..."] += 1
            result["restart_step_lines"] = dict(msgs)
            result["naming_lines"] = naming
            result["lines_of_restarts_total"] = sum(
                v for k, v in msgs.items() if k != "Launching new agent ...") + naming
            result["client_kills"] = sum(killed.values())
            result["restarts_told"] = sum(told.values())
            per = []
            for i in range(len(addrs)):
                cid = "5:dev%d:%d" % (i, 100 + i)
                per.append((cid, killed.get(cid, 0), told.get(cid, 0), own_per_device.get(cid, 0)))
            result["per_device_kills_told_ownlines"] = per
            result["all_lines"] = len(ls)
        print(json.dumps(result, indent=1))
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
