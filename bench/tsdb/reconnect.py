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

  cycle             connected --on seconds (60), then away --off seconds (30), again and again;
                    the switches' cycles are spread evenly over the first cycle, and all come back
                    for the settle

A switch's batch holds --counters counters of each port (4: octets and unicast packets in and
out; 12: all six types in and out), of all its ports or (--quarter) a quarter of them in turn,
with the port ids of those ports or (--portids once) of all its ports at each connection's start
only. With --split conns3 each batch is sent over three connections of one stamp (a third of the
ports each); with --split stamps its second half of ports is stamped a second later. With
--leave N@S[,N@S...] switch N leaves for good S s in. With --flood, --flooders addresses first each
send one full table (port ids and 12 counters of --flood-ports ports) or one line (a port id), and
then, once a minute until the end, only connect and close, or send that line again; the switches
start --late-at s after them. Switches push on clocks of their own: their batches are spread over
the period.

A connection the listener closed before the switch did (refused) is seen at the next batch and
opened again. With --step-at S, the batch S seconds in is stamped a year ahead and the batches
after it right again (a clock that steps forward and back).

For the last --settle seconds the counters stay still, so that the last used batch holds the last
count. Then the uploads are read back with bvfcat, and it prints, for each switch (up to four) and
in all: the in-octets of its first port uploaded against what it counted, the used batches after
the first whose deltas are all 0 (lost tables), the connections opened and those refused (by the
way of the reconnect before), for a clock step the switch time from the step back to the batch of
its next record, and the client's lines about dropped readings, skipped batches, clock steps and
refusals. For the counts the client tells in full (readings lost, lines dropped for want of room,
batches stamped early, refused connections) it prints the sum of their lines, of them those
written after SIGTERM, and the last line's "_total". In the cycle way it also prints the returns
that found the switch's readings gone (no record within 20 s of the return: its first batch only
gave new bases). For every switch with more than 100 ports, or with --leave or --flood, and in
all, it prints the in-octets of all its ports uploaded against what they counted between each
port's first and last batch sent, the ports that have records, the switch's kind (whole: every
port exact; none: nothing uploaded; part) and the time from the switches' start to its first
record; and the client's resident memory (VmRSS, sampled every 2 s: the largest and the last
before SIGTERM).

  bench/tsdb/reconnect.py build/release/cmd/zyproxy/zyproxy build/dev/test/tools/bvfcat/bvfcat \\
      test/fakes/fake_service.py --way mix --switches 32 --reconnect 10 --minutes 10 --cpus 0,1
  bench/tsdb/reconnect.py ... --way cycle --switches 40 --on 60 --off 30 --minutes 15 --cpus 4-7
  bench/tsdb/reconnect.py ... --way cycle --switches 40 --ports 4096 --counters 12 --quarter \
      --portids once --minutes 12 --cpus 4-7
  bench/tsdb/reconnect.py ... --way none --switches 10 --split conns3 --minutes 5 --cpus 4-7
  bench/tsdb/reconnect.py ... --way none --switches 1 --flood line --flooders 1023 --cpus 4-7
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
KINDS_4 = [("Octets", "in"), ("Octets", "out"), ("Ucast", "in"), ("Ucast", "out")]
KINDS_12 = [(t, d) for t in ["Octets", "Ucast", "Errors", "Discards", "Broadcast", "Multicast"]
            for d in ["in", "out"]]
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
        n = args.ports
        # Port ids of their own for every switch: 101-199 for the first of at most 99 ports.
        self.ports = [(100 if n < 100 else 10000) * (index + 1) + p for p in range(1, n + 1)]
        self.kinds = KINDS_12 if args.counters == 12 else KINDS_4
        # Each port's counters rise at rates of their own, from (port + 1) * 10^9.
        self.rates = [[1000 + 37 * i + 101 * k for k in range(len(self.kinds))] for i in range(n)]
        self.suffixes = [[(" host=%s intf=Ethernet%d type=%s direction=%s\n" % (
            self.src, i + 1, t, d)).encode() for t, d in self.kinds] for i in range(n)]
        self.portid_lines = [(" %d host=%s intf=Ethernet%d\n" % (p, self.src, i + 1)).encode()
                             for i, p in enumerate(self.ports)]
        self.el = 0.0  # seconds of counting so far
        self.n_batch = 0
        self.sent_first = {}  # port index -> in-octets of its first batch sent, and of its last
        self.sent_last = {}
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
        self.first_out = None  # port 1 out-octets at the first batch sent, and at the last
        self.last_out = None
        self.returns = []  # cycle: wall time of the first batch after each time away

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

    def value(self, i, k):
        return (i + 1) * 10**9 + int(self.rates[i][k] * self.el)

    def quarter(self):
        """The port indexes of the next batch: all, or a quarter of them in turn."""
        n = len(self.ports)
        if not self.args.quarter:
            return range(n)
        q = self.n_batch % 4
        return range(q * n // 4, (q + 1) * n // 4)

    def lines(self, ts, idx, portids_of=None, stamp_of=None):
        """The lines of the ports `idx` stamped `ts` (or `stamp_of(i)`), with the port ids of
        `portids_of` (all of `idx` when --portids every)."""
        out = []
        if portids_of is None and self.args.portids == "every":
            portids_of = idx
        head = b"put eos.intfport.eth.portid %d" % ts
        for i in portids_of or ():
            out.append(head + self.portid_lines[i])
        for i in idx:
            t = ts if stamp_of is None else stamp_of(i)
            head = b"put eos.intfcounter.counter %d " % t
            for k, suffix in enumerate(self.suffixes[i]):
                out.append(head + b"%d" % self.value(i, k) + suffix)
            v = self.value(i, 0)
            self.sent_first.setdefault(i, v)
            self.sent_last[i] = v
        return b"".join(out)

    def send(self, conn, ts, text):
        """Sends a batch; a connection the listener closed (refused) is opened again and the
        batch sent once more, with the port ids. Returns the connection and whether it is fresh
        (the batch could not be sent: the next one starts it)."""
        for attempt in range(2):
            try:
                conn.sendall((self.all_portids(ts) if attempt else b"") + text)
                return conn, False
            except OSError:
                self.send_failures += 1
                conn.close()
                conn = self.open()
        return conn, True

    def all_portids(self, ts):
        """The port ids of all ports, for a new connection when --portids once."""
        if self.args.portids != "once":
            return b""
        head = b"put eos.intfport.eth.portid %d" % ts
        return b"".join(head + line for line in self.portid_lines)

    def bump(self, rng):
        self.el += self.args.period

    def note_sent(self, ts, idx):
        self.n_batch += 1
        if 0 not in idx:
            return
        p1 = (self.value(0, 0), self.value(0, 1))
        if self.first_value is None:
            self.first_value, self.first_out = p1
        self.last_value, self.last_out = p1
        self.batches.append((ts, time.time(), p1[0]))

    def batch(self, ts, fresh):
        """The next batch: its port indexes and lines (the port ids of all ports on a `fresh`
        connection when --portids once)."""
        idx = self.quarter()
        text = self.lines(ts, idx, range(len(self.ports)) if fresh and
                          self.args.portids == "once" else None)
        self.note_sent(ts, idx)
        return text

    def run_cycle(self):
        """Connected --on seconds, away --off seconds; the counters go on while away."""
        a = self.args
        rng = random.Random(self.index)
        cycle = a.on + a.off
        start = time.monotonic()
        phase = cycle * self.index / a.switches
        conn = None
        fresh = False  # the connection has sent nothing yet
        away = False  # was away since the last batch sent
        back = None  # back from away: the wall time of the first batch sent since
        # Switches push on clocks of their own: their batches spread over the period.
        next_batch = start + a.period * self.index / a.switches
        leave_at = start + a.leave[self.index] if a.leave and self.index in a.leave else None
        while time.monotonic() < self.t_end:
            now = time.monotonic()
            if now < next_batch:
                time.sleep(next_batch - now)
            next_batch = max(next_batch + a.period, time.monotonic())
            now = time.monotonic()
            if leave_at is not None and now >= leave_at:
                # Gone for good; its counters stop with it.
                if conn is not None:
                    conn.close()
                return
            if now < self.settle_at:
                self.bump(rng)
            connected = now >= self.settle_at or (now - start + phase) % cycle < a.on
            if not connected:
                if conn is not None:
                    conn.close()
                    conn = None
                away = True
                continue
            if conn is None:
                conn = self.open()
                fresh = True
                back = 0 if away and self.first_value is not None else None
                away = False
            elif self.dead(conn):
                # Refused: the batch sent on it is lost, and the return is the next one's.
                self.refused += 1
                conn.close()
                conn = self.open()
                fresh = True
                if back:
                    back = 0
            elif back:
                self.returns.append(back)
                back = None
            ts = int(time.time())
            if back == 0:
                back = time.time()
            conn, fresh = self.send(conn, ts, self.batch(ts, fresh))
        if conn is not None:
            try:
                conn.sendall(("put eos.intfport.eth.portid %d %d host=%s intf=Ethernet1\n" % (
                    int(time.time()) + 1, self.ports[0], self.src)).encode())
            except OSError:
                pass
            conn.close()

    def send_split(self, conns, ts):
        """One batch over three connections of one stamp, or with the second half of the ports
        stamped a second later."""
        idx = self.quarter()
        n = len(idx)
        fresh = self.n_batch == 0 and self.args.portids == "once"
        if self.args.split == "conns3":
            for c in range(3):
                part = idx[c * n // 3:(c + 1) * n // 3]
                conns[c].sendall(self.lines(ts, part, part if fresh else None))
        else:
            conns[0].sendall(self.lines(ts, idx, idx if fresh else None,
                                        lambda i: ts + (1 if i >= idx[0] + n // 2 else 0)))
        self.note_sent(ts, idx)

    def run_split(self):
        """--split: no reconnects; each batch over three connections, or two stamps."""
        a = self.args
        rng = random.Random(self.index)
        conns = [self.open() for _ in range(3 if a.split == "conns3" else 1)]
        next_batch = time.monotonic() + a.period * self.index / a.switches
        while time.monotonic() < self.t_end:
            now = time.monotonic()
            if now < next_batch:
                time.sleep(next_batch - now)
            next_batch = max(next_batch + a.period, time.monotonic())
            if time.monotonic() < self.settle_at:
                self.bump(rng)
            self.send_split(conns, int(time.time()))
        for c in conns:
            c.sendall(("put eos.intfport.eth.portid %d %d host=%s intf=Ethernet1\n" % (
                int(time.time()) + 5, self.ports[0], self.src)).encode())
            c.close()

    def run(self):
        a = self.args
        if self.way == "cycle":
            return self.run_cycle()
        if a.split:
            return self.run_split()
        rng = random.Random(self.index)
        conn = self.open()
        fresh = True
        start = time.monotonic()
        leave_at = start + a.leave[self.index] if a.leave and self.index in a.leave else None
        # Switches push on clocks of their own: their batches spread over the period.
        next_batch = start + a.period * self.index / a.switches
        next_reconnect = start + a.reconnect + rng.uniform(0, a.period)
        n_reconnect = 0
        step_done = False
        while time.monotonic() < self.t_end:
            now = time.monotonic()
            if now < next_batch:
                time.sleep(next_batch - now)
            next_batch = max(next_batch + a.period, time.monotonic())
            if leave_at is not None and time.monotonic() >= leave_at:
                # Gone for good; its counters stop with it.
                conn.close()
                return
            if a.reconnect > 0 and time.monotonic() >= next_reconnect and \
                    time.monotonic() < self.settle_at:
                conn = self.reconnect(conn, n_reconnect)
                fresh = True
                n_reconnect += 1
                next_reconnect += a.reconnect
                # A wait longer than a period leaves no batch behind to catch up with.
                next_batch = max(next_batch, time.monotonic() + a.period * 0.5)
            if self.dead(conn):
                self.refused += 1
                self.by_way.setdefault(self.last_way, [0, 0])[1] += 1
                conn.close()
                conn = self.open()
                fresh = True
            ts = int(time.time())
            if a.step_at is not None and not step_done and time.monotonic() - start >= a.step_at:
                ts += 365 * 86400
                step_done = True
            elif step_done and self.step_back_ts is None:
                self.step_back_ts = ts
            if time.monotonic() < self.settle_at:
                self.bump(rng)
            conn, fresh = self.send(conn, ts, self.batch(ts, fresh))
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


def uploaded_stats(bvfcat, record, keep):
    """The uploads in sums by port, {port: [in-octets, out-octets, records, first record's time,
    last record's time]}, and the records of the ports in `keep` whole."""
    per_port, kept = {}, []
    if not os.path.exists(record):
        return per_port, kept
    with open(record) as f:
        for line in f:
            req = json.loads(line)
            if req["path"] != "/bvf" or ["Content-Type", "application/influx"] in req["headers"]:
                continue
            body = base64.b64decode(req["body_b64"])
            p = subprocess.run([bvfcat], input=body, capture_output=True, check=True)
            for l in p.stdout.decode().splitlines():
                r = json.loads(l)
                if r.get("appProtocol") != 6:
                    continue
                port = int(r["inputPort"])
                t = int(r["timestampNano"]) / 1e9
                st = per_port.setdefault(port, [0, 0, 0, t, t])
                st[0] += int(r.get("inBytes", 0))
                st[1] += int(r.get("outBytes", 0))
                st[2] += 1
                st[3] = min(st[3], t)
                st[4] = max(st[4], t)
                if port in keep:
                    kept.append(r)
    return per_port, kept


class Flooder(threading.Thread):
    """--flood: addresses that each send one full table (port ids and one round of 12 counters of
    --flood-ports ports) or one line (a port id), and then, once a minute until the end, only
    connect and close, or send that one line again."""

    def __init__(self, addr, a, t_end):
        super().__init__(daemon=True)
        self.addr = addr
        self.a = a
        self.t_end = t_end
        self.addrs = ["127.0.%d.%d" % (2 + i // 250, 1 + i % 250) for i in range(a.flooders)]
        self.connects = 0

    def connect(self, src):
        s = socket.socket()
        s.bind((src, 0))
        try:
            s.connect(self.addr)
        except OSError:
            s.close()
            return None
        self.connects += 1
        return s

    def table(self, src):
        ts = int(time.time())
        # Port ids from 10^6 on: none of a switch's.
        out = [b"put eos.intfport.eth.portid %d %d host=%s intf=Ethernet%d\n" % (
            ts, 10**6 + i, src.encode(), 1 + i) for i in range(self.a.flood_ports)]
        for i in range(self.a.flood_ports):
            for t, d in KINDS_12:
                out.append(b"put eos.intfcounter.counter %d %d host=%s intf=Ethernet%d type=%s "
                           b"direction=%s\n" % (ts, 1000 + i, src.encode(), 1 + i, t.encode(),
                                                 d.encode()))
        # A line of a later time sends the last batch on.
        out.append(b"put eos.intfport.eth.portid %d %d host=%s intf=Ethernet1\n" % (
            ts + 1, 10**6, src.encode()))
        return b"".join(out)

    def line(self, src):
        return b"put eos.intfport.eth.portid %d %d host=%s intf=Ethernet1\n" % (
            int(time.time()), 10**6, src.encode())

    def close(self, s):
        # Half-close, and wait for the listener's close: every line sent was read.
        try:
            s.shutdown(socket.SHUT_WR)
            s.settimeout(30)
            while s.recv(65536):
                pass
        except OSError:
            pass
        s.close()

    def run(self):
        first = True
        while time.monotonic() < self.t_end:
            started = time.monotonic()
            for src in self.addrs:
                s = self.connect(src)
                if s is None:
                    continue
                try:
                    if self.a.flood == "line":
                        s.sendall(self.line(src))
                    elif first:
                        s.sendall(self.table(src))
                except OSError:
                    pass
                self.close(s)
            first = False
            time.sleep(max(0, started + 60 - time.monotonic()))


class Client:
    """The web API and ingest stand-ins and one client process with -tsdb_udr."""

    def __init__(self, zyproxy, fake, cpus, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.api, api_port, _ = start_fake(fake, "webapi", self.work, {"routes": [
            {"method": "GET", "path": "*", "responses": [{"status": 404, "body": "no"}]},
            {"method": "PUT", "path": "*", "responses": [{"status": 200, "json": {}}]}]})
        self.ingest, ingest_port, self.ingest_record = start_fake(fake, "ingest", self.work, {})
        api_base = "http://127.0.0.1:%d" % api_port
        self.tsdb_port = free_port()
        flow_port = free_port()
        args = ["-type=zyflow", "-host=127.0.0.1", "-port=%d" % flow_port,
                "-client_id=7:edge:42", "-custom_cols=" + COLS, "-sample_rate=1",
                "-sample_metric=1", "-servers=http://127.0.0.1:%d" % ingest_port,
                "-api=" + api_base + "/api/internal",
                "-tag_url=" + api_base + "/api/internal/company/7/device/42/tags",
                "-api_email=ops@example.com", "-api_token=tok", "-logstash=DISABLE",
                "-metrics=none", "-stdout", "-dump=1000", "-snmp_ip=127.0.0.250",
                "-tsdb_udr=127.0.0.1:%d" % self.tsdb_port]
        cmd = [zyproxy] + args
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.log_path = os.path.join(self.work, "client.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.log_path) as f:
                if "Listener bound on" in f.read():
                    break
            time.sleep(0.2)
        else:
            raise RuntimeError("client did not start: " + open(self.log_path).read()[-2000:])
        self.rss_max = 0
        self.rss_last = 0
        self.stop_sampling = threading.Event()
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()
        self.term_offset = None

    def sample(self):
        while not self.stop_sampling.wait(2):
            try:
                with open("/proc/%d/status" % self.proc.pid) as f:
                    for l in f:
                        if l.startswith("VmRSS:"):
                            kb = int(l.split()[1])
                            self.rss_last = kb
                            self.rss_max = max(self.rss_max, kb)
            except OSError:
                return

    def stop(self, bvfcat, keep=None):
        """SIGTERM, then the uploads read back; returns the records (with `keep`, a set of ports:
        the sums by port and the records of those ports, as uploaded_stats gives them). The
        log's text is kept in `text`."""
        self.stop_sampling.set()
        self.log.flush()
        self.term_offset = os.path.getsize(self.log_path)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.log.close()
        records = (uploaded(bvfcat, self.ingest_record) if keep is None else
                   uploaded_stats(bvfcat, self.ingest_record, keep))
        for p in (self.api, self.ingest):
            p.terminate()
            p.wait()
        with open(self.log_path) as f:
            self.text = f.read()
        return records

    def cleanup(self, keep):
        if keep:
            print("kept", self.work)
        else:
            subprocess.run(["rm", "-rf", self.work])


# The counts the client tells in full: (own line's message, the message naming hosts or reasons,
# the count's field, the member naming them).
COUNTS = {
    "lost_readings": (
        "Readings of the host dropped, past its grace without a connection or to make room for a "
        "host whose readings are used: the interval up to its next batch cannot be computed",
        "Readings of the hosts named dropped", "hosts"),
    "dropped_lines": (
        "Lines of the host dropped: no room for its tables, held by hosts whose readings are used",
        "Lines of the hosts named dropped: no room for their tables", "hosts"),
    "refused_readings": (
        "Readings of the host not kept: no room for new ports or counters, the tables held by "
        "hosts whose readings are used",
        "Readings of the hosts named not kept for want of room", "hosts"),
    "unknown_port_lines": (
        "Counter lines of the host dropped: they name an interface it has no port id for",
        "Counter lines of the hosts named dropped: interfaces without a port id", "hosts"),
    "stamped_early": (
        "Batches of the host skipped as older than the readings used: they came late, or from "
        "before a reset",
        "Batches of the hosts named skipped as older than the readings used", "hosts"),
    "dropped_samples": (
        "Lines of the host dropped before they were decoded: the open batches of all "
        "connections, or the batch queue, held their bound",
        "Lines of the hosts named dropped before they were decoded", "hosts"),
    "refused": ("Connections refused since the last line", "Connections refused, by reason",
                "reasons"),
}


def told(text, term_offset):
    """For each count the client tells in full, by key (host or reason): the sum of its lines,
    of them the lines written after SIGTERM, and the last own line's "_total"."""
    out = {}
    at = 0
    for raw in text.splitlines(keepends=True):
        after = term_offset is not None and at >= term_offset
        at += len(raw)
        try:
            l = json.loads(raw)
        except ValueError:
            continue
        m = l.get("m")
        for field, (own, summary, member) in COUNTS.items():
            if m == own:
                key = l.get("host", l.get("why", "?"))
                pairs = [(key, l.get(field, 0))]
                t = out.setdefault(field, {}).setdefault(key, [0, 0, 0])
                t[2] = l.get(field + "_total", t[2])
            elif m == summary:
                pairs = [(k, v.get(field, 0)) for k, v in l.get(member, {}).items()]
            else:
                continue
            for key, n in pairs:
                t = out.setdefault(field, {}).setdefault(key, [0, 0, 0])
                t[0] += n
                if after:
                    t[1] += n
    return {f: {k: {"told": v[0], "after_sigterm": v[1], "last_total": v[2]}
                for k, v in keys.items()} for f, keys in out.items()}


def lines_with(text, s):
    n, suppressed = 0, 0
    for l in text.splitlines():
        if s in l:
            n += 1
            try:
                suppressed += int(json.loads(l).get("suppressed", 0))
            except ValueError:
                pass
    return n, suppressed


def groups_of(records):
    """Records by the batch that made them: those made within half a second of each other."""
    groups = []
    for r in sorted(records, key=lambda r: int(r["timestampNano"])):
        t = int(r["timestampNano"]) / 1e9
        if groups and t - groups[-1][0] < 0.5:
            groups[-1][1].append(r)
        else:
            groups.append((t, [r]))
    return groups


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zyproxy")
    ap.add_argument("bvfcat")
    ap.add_argument("fake")
    ap.add_argument("--way", default="mix",
                    choices=WAYS + ["mix", "close-first", "open-first", "none", "cycle"])
    ap.add_argument("--switches", type=int, default=1)
    ap.add_argument("--ports", type=int, default=10)
    ap.add_argument("--counters", type=int, default=4, choices=[4, 12],
                    help="octets and unicast packets in and out, or all twelve")
    ap.add_argument("--quarter", action="store_true",
                    help="each batch holds a quarter of the ports, in turn")
    ap.add_argument("--portids", default="every", choices=["every", "once"],
                    help="port ids in every batch, or once at each connection's start")
    ap.add_argument("--split", default=None, choices=["conns3", "stamps"],
                    help="no reconnects; each batch over three connections of one stamp, or "
                         "its second half of ports stamped a second later")
    ap.add_argument("--leave", default=None,
                    help="N@S[,N@S...]: switch N leaves for good S s in")
    ap.add_argument("--flood", default=None, choices=["table", "line"],
                    help="--flooders addresses each send one full table (or one line), then "
                         "only connect and close (or send that line again) once a minute; the "
                         "switches start --late-at s after them")
    ap.add_argument("--flooders", type=int, default=34)
    ap.add_argument("--flood-ports", type=int, default=4096)
    ap.add_argument("--late-at", type=float, default=60)
    ap.add_argument("--period", type=float, default=5)
    ap.add_argument("--reconnect", type=float, default=20)
    ap.add_argument("--minutes", type=float, default=5)
    ap.add_argument("--settle", type=float, default=40)
    ap.add_argument("--step-at", type=float, default=None)
    ap.add_argument("--away", type=float, default=1, help="the wait of close-wait-open")
    ap.add_argument("--on", type=float, default=60, help="cycle: seconds connected")
    ap.add_argument("--off", type=float, default=30, help="cycle: seconds away")
    ap.add_argument("--cpus", default=None, help="taskset list for the client")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    if a.way == "none":
        a.reconnect = 0
    if a.leave:
        a.leave = {int(n): float(at) for n, at in (x.split("@") for x in a.leave.split(","))}

    client = Client(a.zyproxy, a.fake, a.cpus, "tsdb-reconnect-")
    t0 = time.monotonic()
    t_end = t0 + a.minutes * 60
    settle_at = t_end - a.settle
    addr = ("127.0.0.1", client.tsdb_port)
    flooder = None
    if a.flood:
        flooder = Flooder(addr, a, t_end)
        flooder.start()
        time.sleep(a.late_at)
    switches = [Switch(i, addr, a, a.way, t_end, settle_at) for i in range(a.switches)]
    started_wall = time.time()
    for s in switches:
        s.start()
    for s in switches:
        s.join()
    if flooder is not None:
        flooder.join()
    time.sleep(8)  # the last batches decoded, packed and uploaded
    rss_max, rss_last = client.rss_max, client.rss_last
    per_port, records = client.stop(a.bvfcat, {s.ports[0] for s in switches})
    text = client.text

    total = {"switches": a.switches, "way": a.way, "minutes": a.minutes, "ports": a.ports,
             "counters": a.counters, "opens": 0, "refused": 0, "lost_tables": 0, "exact": 0,
             "by_way": {}, "client_rss_max_MiB": round(rss_max / 1024, 1),
             "client_rss_last_MiB": round(rss_last / 1024, 1),
             "switches_whole": 0, "switches_none": 0, "switches_part": 0,
             "octets_uploaded": 0, "octets_counted": 0}
    if flooder is not None:
        total.update({"flood": a.flood, "flooders": a.flooders,
                      "flooder_connects": flooder.connects})
    if a.way == "cycle":
        total.update({"returns": 0, "returns_found_readings_gone": 0,
                      "switches_with_a_return_gone": 0, "in_uploaded_of_counted": [],
                      "out_uploaded_of_counted": []})
    settle_wall = time.time() - (time.monotonic() - settle_at)
    for s in switches:
        port1 = s.ports[0]
        mine = [r for r in records if int(r["inputPort"]) == port1]
        got = per_port.get(port1, [0, 0])[0]
        got_out = per_port.get(port1, [0, 0])[1]
        counted = (s.last_value or 0) - (s.first_value or 0)
        counted_out = (s.last_out or 0) - (s.first_out or 0)
        groups = groups_of(mine)
        zero = [g for g in groups[1:] if g[0] < settle_wall and
                all(int(r.get("inBytes", 0)) == 0 for r in g[1])]
        # All its ports: in-octets uploaded against what it counted between each port's first
        # and last batch sent, and the ports that have records.
        all_up = sum(per_port[p][0] for p in s.ports if p in per_port)
        all_counted = sum(s.sent_last[i] - s.sent_first[i] for i in s.sent_first)
        with_records = sum(1 for p in s.ports if p in per_port)
        kind = ("whole" if with_records == len(s.ports) and all_up == all_counted else
                "none" if all_up == 0 else "part")
        total["switches_" + kind] += 1
        total["octets_uploaded"] += all_up
        total["octets_counted"] += all_counted
        # For a clock step: the switch time from the first batch after the step back to the
        # batch of the next record (the record's wall time mapped to the batch sent before it).
        back = None
        if s.step_back_ts is not None:
            back_wall = next(w for ts, w, _ in s.batches if ts == s.step_back_ts)
            after = [g for g in groups if g[0] >= back_wall]
            for g in after:
                # A batch is decoded once its lines pause (a quarter of a second), before the next
                # one comes: the record's batch is the last sent ahead of the record.
                sent = [ts for ts, w, _ in s.batches if w <= g[0]]
                if s.step_back_ts <= sent[-1] < s.step_back_ts + 86400:
                    back = sent[-1] - s.step_back_ts
                    break
        firsts = [per_port[p][3] for p in s.ports if p in per_port]
        row = {"switch": s.src, "port1_uploaded": got, "port1_counted": counted,
               "ports_uploaded_of_counted": [all_up, all_counted],
               "ports_with_records": with_records, "kind": kind,
               "first_record_s": round(min(firsts) - started_wall, 1) if firsts else None,
               "used_batches": len(groups), "all_zero_after_first": len(zero),
               "opens": s.opens, "refused": s.refused, "send_failures": s.send_failures}
        if back is not None:
            row["records_again_after_step_back_s"] = back
        if a.way == "cycle":
            # A return whose first batch gave a record within 20 s kept its readings; one whose
            # first batch only gave new bases has its next record a whole interval later. (Away
            # 30 s or more, the first batch that comes after a return is used.)
            gone = sum(1 for r in s.returns if not any(r <= g[0] <= r + 20 for g in groups))
            row.update({"port1_out_uploaded": got_out, "port1_out_counted": counted_out,
                        "returns": len(s.returns), "returns_gone": gone})
            total["returns"] += len(s.returns)
            total["returns_found_readings_gone"] += gone
            total["switches_with_a_return_gone"] += 1 if gone else 0
            total["in_uploaded_of_counted"].append(round(got / counted, 4) if counted else None)
            total["out_uploaded_of_counted"].append(
                round(got_out / counted_out, 4) if counted_out else None)
        if a.switches <= 4 or a.ports > 100 or a.leave or a.flood:
            print(json.dumps(row))
        total["opens"] += s.opens
        total["refused"] += s.refused
        total["lost_tables"] += len(zero)
        total["exact"] += 1 if got == counted else 0
        for w, (n, r) in s.by_way.items():
            t = total["by_way"].setdefault(w, {"reconnects": 0, "refused_after": 0})
            t["reconnects"] += n
            t["refused_after"] += r
    if total["octets_counted"]:
        total["octets_uploaded_of_counted"] = round(
            total["octets_uploaded"] / total["octets_counted"], 4)
    for key, s in [("log_made_room", "Dropped the tables of hosts to make room"),
                   ("log_room_now", "has room for its tables now"),
                   ("log_back_after_drop", "is back after its readings were dropped"),
                   ("log_clock_went_back", "went back: its readings are used again"),
                   ("log_unknown_host", "Unknown host"),
                   ("log_unknown_port", "Unknown port"),
                   ("log_dropping_samples", "Dropping samples"),
                   ("log_dropping_batches", "Dropping a batch"),
                   ("log_not_keeping", "Not keeping readings")]:
        n, sup = lines_with(text, s)
        if n:
            total[key] = {"lines": n, "suppressed": sup}
    counts = told(text, client.term_offset)
    for field, keys in counts.items():
        total["told_" + field] = {
            "keys": len(keys), "told": sum(v["told"] for v in keys.values()),
            "after_sigterm": sum(v["after_sigterm"] for v in keys.values())}
    print(json.dumps(total))
    client.cleanup(a.keep)


if __name__ == "__main__":
    main()
