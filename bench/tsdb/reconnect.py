#!/usr/bin/python3
"""Switches that push OpenTSDB lines to a client process and reconnect now and then.

Starts the web API and ingest stand-ins (test/fakes/fake_service.py) and one client process
(-type=zyflow with -tsdb_udr), then plays N switches from 127.0.0.2 on: each pushes a batch every
--period seconds (port ids and the in/out octet and unicast counters of --ports ports, every
counter going up each batch), and reconnects every --reconnect seconds in the way given:

  close-wait-open   close, wait --away seconds (1), open (a switch recovering a broken connection)
  close-open        close and open at once
  open-close        open the new one, close the old one at once
  open-close-later  open, close the old one 50 ms, 200 ms or 1 s later (in turn)
  mix               the four ways in turn; close-first and open-first: the first two, the last two

A connection the listener closed before the switch did (refused) is seen at the next batch and
opened again. With --step-at S, the batch S seconds in is stamped a year ahead and the batches
after it right again (a clock that steps forward and back).

For the last --settle seconds the counters stay still, so that the last used batch holds the last
count. Then the uploads are read back with bvfcat, and it prints, for each switch (up to four) and
in all: the in-octets of its first port uploaded against what it counted, the used batches after
the first whose deltas are all 0 (lost tables), the connections opened and those refused (by the
way of the reconnect before), for a clock step the switch time from the step back to the batch of
its next record, and the client's lines about dropped readings, skipped batches, clock steps and
refusals.

  bench/tsdb/reconnect.py build/release/cmd/zyproxy/zyproxy build/dev/test/tools/bvfcat/bvfcat \\
      test/fakes/fake_service.py --way mix --switches 32 --reconnect 10 --minutes 10 --cpus 0,1
"""

import argparse
import base64
import json
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

WAYS = ["close-wait-open", "close-open", "open-close", "open-close-later"]
COLS = "APP_PROTOCOL=1,INT00=20,INT01=21," + ",".join(
    "INT64_0%d=%d" % (i, 100 + i) for i in range(10))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def start_fake(fake, kind, workdir, script):
    script_path = os.path.join(workdir, kind + "-script.json")
    record = os.path.join(workdir, kind + "-requests.jsonl")
    with open(script_path, "w") as f:
        json.dump(script, f)
    proc = subprocess.Popen([sys.executable, fake, kind, "--script", script_path,
                             "--record", record], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1]), record


class Switch(threading.Thread):
    def __init__(self, index, addr, args, way, t_end, settle_at):
        super().__init__(daemon=True)
        self.index = index
        self.src = "127.0.0.%d" % (2 + index)
        self.addr = addr
        self.args = args
        self.way = way
        self.t_end = t_end
        self.settle_at = settle_at
        self.ports = [100 * (index + 1) + p for p in range(1, args.ports + 1)]
        self.values = {p: [0, 0, 0, 0] for p in self.ports}  # in/out octets, in/out ucast
        self.first_value = None  # port 1 in-octets at the first batch
        self.last_value = None
        self.opens = 0
        self.refused = 0  # closed by the listener before the switch closed them
        self.send_failures = 0
        self.step_back_ts = None  # switch time of the first batch after the step back
        self.last_way = "first"
        self.by_way = {}  # way -> [reconnects, refused after it]
        self.batches = []  # (switch time, wall time, port 1 in-octets)
        self.timers = []

    def open(self):
        for _ in range(50):
            s = socket.socket()
            s.bind((self.src, 0))
            try:
                s.connect(self.addr)
                self.opens += 1
                return s
            except OSError:
                s.close()
                time.sleep(0.1)
        raise RuntimeError("cannot connect")

    @staticmethod
    def dead(s):
        """True when the listener has closed the connection."""
        r, _, _ = select.select([s], [], [], 0)
        if not r:
            return False
        try:
            return s.recv(1, socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def close_later(self, s, delay):
        t = threading.Timer(delay, s.close)
        t.start()
        self.timers.append(t)

    def reconnect(self, conn, n):
        cycle = {"mix": WAYS, "close-first": WAYS[:2], "open-first": WAYS[2:]}.get(self.way)
        way = cycle[n % len(cycle)] if cycle else self.way
        self.last_way = way
        self.by_way.setdefault(way, [0, 0])[0] += 1
        if way == "close-wait-open":
            conn.close()
            time.sleep(self.args.away)
            return self.open()
        if way == "close-open":
            conn.close()
            return self.open()
        if way == "open-close":
            new = self.open()
            conn.close()
            return new
        new = self.open()
        self.close_later(conn, [0.05, 0.2, 1.0][(n // (len(cycle) if cycle else 1)) % 3])
        return new

    def lines(self, ts):
        host = self.src
        out = []
        for i, p in enumerate(self.ports):
            out.append("put eos.intfport.eth.portid %d %d host=%s intf=Ethernet%d\n" %
                       (ts, p, host, i + 1))
        for i, p in enumerate(self.ports):
            v = self.values[p]
            for k, (typ, d) in enumerate([("Octets", "in"), ("Octets", "out"), ("Ucast", "in"),
                                          ("Ucast", "out")]):
                out.append("put eos.intfcounter.counter %d %d host=%s intf=Ethernet%d type=%s "
                           "direction=%s\n" % (ts, v[k], host, i + 1, typ, d))
        return "".join(out).encode()

    def run(self):
        a = self.args
        rng = random.Random(self.index)
        conn = self.open()
        start = time.monotonic()
        next_batch = start
        next_reconnect = start + a.reconnect + rng.uniform(0, a.period)
        n_reconnect = 0
        step_done = False
        while time.monotonic() < self.t_end:
            now = time.monotonic()
            if now < next_batch:
                time.sleep(next_batch - now)
            next_batch = max(next_batch + a.period, time.monotonic())
            if a.reconnect > 0 and time.monotonic() >= next_reconnect and \
                    time.monotonic() < self.settle_at:
                conn = self.reconnect(conn, n_reconnect)
                n_reconnect += 1
                next_reconnect += a.reconnect
                # A wait longer than a period leaves no batch behind to catch up with.
                next_batch = max(next_batch, time.monotonic() + a.period * 0.5)
            if self.dead(conn):
                self.refused += 1
                self.by_way.setdefault(self.last_way, [0, 0])[1] += 1
                conn.close()
                conn = self.open()
            ts = int(time.time())
            if a.step_at is not None and not step_done and time.monotonic() - start >= a.step_at:
                ts += 365 * 86400
                step_done = True
            elif step_done and self.step_back_ts is None:
                self.step_back_ts = ts
            if time.monotonic() < self.settle_at:
                for p in self.ports:
                    v = self.values[p]
                    v[0] += rng.randint(10000, 90000)
                    v[1] += rng.randint(10000, 90000)
                    v[2] += rng.randint(10, 900)
                    v[3] += rng.randint(10, 900)
            p1 = self.values[self.ports[0]][0]
            if self.first_value is None:
                self.first_value = p1
            self.last_value = p1
            self.batches.append((ts, time.time(), p1))
            try:
                conn.sendall(self.lines(ts))
            except OSError:
                self.send_failures += 1
                conn.close()
                conn = self.open()
                conn.sendall(self.lines(ts))
        # A line of a later time sends the last batch on; then the switch goes.
        try:
            conn.sendall(("put eos.intfport.eth.portid %d %d host=%s intf=Ethernet1\n" % (
                int(time.time()) + 1, self.ports[0], self.src)).encode())
        except OSError:
            pass
        for t in self.timers:
            t.join()
        conn.close()


def uploaded(bvfcat, record):
    out = []
    if not os.path.exists(record):
        return out
    with open(record) as f:
        for line in f:
            req = json.loads(line)
            if req["path"] != "/bvf":
                continue
            if ["Content-Type", "application/influx"] in req["headers"]:
                continue
            body = base64.b64decode(req["body_b64"])
            p = subprocess.run([bvfcat], input=body, capture_output=True, check=True)
            out += [json.loads(l) for l in p.stdout.decode().splitlines()]
    return [r for r in out if r.get("appProtocol") == 6]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zyproxy")
    ap.add_argument("bvfcat")
    ap.add_argument("fake")
    ap.add_argument("--way", default="mix",
                    choices=WAYS + ["mix", "close-first", "open-first", "none"])
    ap.add_argument("--switches", type=int, default=1)
    ap.add_argument("--ports", type=int, default=10)
    ap.add_argument("--period", type=float, default=5)
    ap.add_argument("--reconnect", type=float, default=20)
    ap.add_argument("--minutes", type=float, default=5)
    ap.add_argument("--settle", type=float, default=40)
    ap.add_argument("--step-at", type=float, default=None)
    ap.add_argument("--away", type=float, default=1, help="the wait of close-wait-open")
    ap.add_argument("--cpus", default=None, help="taskset list for the client")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    if a.way == "none":
        a.reconnect = 0

    work = tempfile.mkdtemp(prefix="tsdb-reconnect-")
    api, api_port, _ = start_fake(a.fake, "webapi", work, {"routes": [
        {"method": "GET", "path": "*", "responses": [{"status": 404, "body": "no"}]},
        {"method": "PUT", "path": "*", "responses": [{"status": 200, "json": {}}]}]})
    ingest, ingest_port, ingest_record = start_fake(a.fake, "ingest", work, {})
    api_base = "http://127.0.0.1:%d" % api_port
    tsdb_port = free_port()
    flow_port = free_port()
    args = ["-type=zyflow", "-host=127.0.0.1", "-port=%d" % flow_port, "-client_id=7:edge:42",
            "-custom_cols=" + COLS, "-sample_rate=1", "-sample_metric=1",
            "-servers=http://127.0.0.1:%d" % ingest_port,
            "-api=" + api_base + "/api/internal",
            "-tag_url=" + api_base + "/api/internal/company/7/device/42/tags",
            "-api_email=ops@example.com", "-api_token=tok", "-logstash=DISABLE",
            "-metrics=none", "-stdout", "-dump=1000", "-snmp_ip=127.0.0.250",
            "-tsdb_udr=127.0.0.1:%d" % tsdb_port]
    cmd = [a.zyproxy] + args
    if a.cpus:
        cmd = ["taskset", "-c", a.cpus] + cmd
    log_path = os.path.join(work, "client.log")
    log = open(log_path, "w")
    client = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(log_path) as f:
            if "Listener bound on" in f.read():
                break
        time.sleep(0.2)
    else:
        raise RuntimeError("client did not start: " + open(log_path).read()[-2000:])

    t0 = time.monotonic()
    t_end = t0 + a.minutes * 60
    settle_at = t_end - a.settle
    switches = [Switch(i, ("127.0.0.1", tsdb_port), a, a.way, t_end, settle_at)
                for i in range(a.switches)]
    for s in switches:
        s.start()
    for s in switches:
        s.join()
    time.sleep(8)  # the last batches decoded, packed and uploaded
    client.send_signal(signal.SIGTERM)
    try:
        client.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(client.pid, signal.SIGKILL)
    log.close()
    records = uploaded(a.bvfcat, ingest_record)
    for p in (api, ingest):
        p.terminate()
        p.wait()

    with open(log_path) as f:
        text = f.read()

    def lines_with(s):
        n, suppressed = 0, 0
        for l in text.splitlines():
            if s in l:
                n += 1
                try:
                    suppressed += int(json.loads(l).get("suppressed", 0))
                except ValueError:
                    pass
        return n, suppressed

    total = {"switches": a.switches, "way": a.way, "minutes": a.minutes,
             "opens": 0, "refused": 0, "lost_tables": 0, "exact": 0, "by_way": {}}
    settle_wall = time.time() - (time.monotonic() - settle_at)
    for s in switches:
        port1 = s.ports[0]
        mine = [r for r in records if int(r["inputPort"]) in s.ports]
        got = sum(int(r.get("inBytes", 0)) for r in mine if int(r["inputPort"]) == port1)
        counted = s.last_value - s.first_value
        # Used batches: records of this switch made within half a second of each other.
        mine.sort(key=lambda r: int(r["timestampNano"]))
        groups = []
        for r in mine:
            t = int(r["timestampNano"]) / 1e9
            if groups and t - groups[-1][0] < 0.5:
                groups[-1][1].append(r)
            else:
                groups.append((t, [r]))
        zero = [g for g in groups[1:] if g[0] < settle_wall and
                all(int(r.get("inBytes", 0)) == 0 for r in g[1])]
        # For a clock step: the switch time from the first batch after the step back to the
        # batch of the next record (the record's wall time mapped to the batch sent before it).
        back = None
        if s.step_back_ts is not None:
            back_wall = next(w for ts, w, _ in s.batches if ts == s.step_back_ts)
            after = [g for g in groups if g[0] >= back_wall]
            for g in after:
                # A batch is decoded when the next one's first line comes: the record's batch is
                # the one before the last sent ahead of the record.
                sent = [ts for ts, w, _ in s.batches if w <= g[0]]
                if s.step_back_ts <= sent[-2] < s.step_back_ts + 86400:
                    back = sent[-2] - s.step_back_ts
                    break
        row = {"switch": s.src, "port1_uploaded": got, "port1_counted": counted,
               "used_batches": len(groups), "all_zero_after_first": len(zero),
               "opens": s.opens, "refused": s.refused, "send_failures": s.send_failures}
        if back is not None:
            row["records_again_after_step_back_s"] = back
        if a.switches <= 4:
            print(json.dumps(row))
        total["opens"] += s.opens
        total["refused"] += s.refused
        total["lost_tables"] += len(zero)
        total["exact"] += 1 if got == counted else 0
        for w, (n, r) in s.by_way.items():
            t = total["by_way"].setdefault(w, {"reconnects": 0, "refused_after": 0})
            t["reconnects"] += n
            t["refused_after"] += r
    for key, s in [("log_dropped_readings", "Dropping the readings of host"),
                   ("log_back_after_drop", "is back after its readings were dropped"),
                   ("log_skipped_before_last", "stamped before its last used one"),
                   ("log_clock_went_back", "went back: its batches are used again"),
                   ("log_refusing", "Refusing a connection"),
                   ("log_unknown_host", "Unknown host"),
                   ("log_dropping_samples", "Dropping samples")]:
        n, sup = lines_with(s)
        if n:
            total[key] = {"lines": n, "suppressed": sup}
    print(json.dumps(total))
    if a.keep:
        print("kept", work)
    else:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
