#!/usr/bin/python3
"""Switches that send older readings, step their clock back or restart, beside one client process.

Starts the stand-ins and one client process as reconnect.py does, then plays one switch per
scenario at once, each from an address of its own (127.0.0.10 on) with --ports ports and a batch
every 5 s. Port 1 counts exactly 1,000 in-octets and 500 out-octets a second of the run (the
other ports other rates); in the last --settle seconds the counters stay still, so that the last
used batch holds the last count. At --event seconds each switch does what its scenario says:

  older40, older60, older90  a second connection sends the batches of the last 40, 60 or 90 s
                             again, at once; the first connection closes and the second goes on
  held                       the connection holds its batches for 40 s; a second connection
                             sends two fresh ones, then the first lets the 40 s go at once and
                             closes
  stepback                   one batch stamped a year ahead, then right ones again
  stepback-hour              the switch's clock steps an hour back and stays there
  restart                    the switch restarts (its counters from zero) and reconnects 5 s later
  restart-behind             the same, its clock 60 s behind from then on
  away150                    the switch goes away for 150 s (past its grace of 120 s)
  clear-held                 its counters are cleared (from zero, no reconnect) while an old
                             connection holds the batches of the 60 s before; 30 s later that
                             connection lets them go at once
  clear-held-paced           the same, letting them go at the switch's pace (one a period)
  restart-older40, restart-older60, restart-older90, restart-replay120
                             the switch restarts and reconnects 5 s later; 30 s after the restart
                             a connection sends the batches of the 40, 60, 90 or 120 s before it
                             at once
  restart-behind-older       the switch restarts with its clock 60 s behind; 30 s after, a
                             connection sends the 60 s of batches before the restart at the
                             switch's pace
  lag-paced                  its connection closes, and an old one that held the batches of the
                             60 s before lets them go at the switch's pace and goes on 60 s late,
                             until the settle, when it lets the rest go at once
  away-lag                   its connection is away 60 s, while an old one sends every batch 40 s
                             late, before and after its return, until the settle (the rest at
                             once then)

Then it prints, for each switch: port 1's in- and out-octets uploaded against what it counted,
the records after the first whose deltas are all 0, for stepback and stepback-hour the switch
time from the step back to the batch of its next record, and what the client told of its counts (stamped_early,
lost_readings) against what the switch knows it caused. After the switches' end, one address
opens 8 silent connections (its share) and then more, which the client refuses: three, two more
2 s later, and four more 11 s later just before SIGTERM; and the older40 switch sends 20 s of
older batches again at once just before it. For every count the client tells in full it prints
the sum of its lines, of them those written after SIGTERM, and the last own line's "_total".

  bench/tsdb/replay.py build/release/cmd/zyproxy/zyproxy build/release/test/tools/bvfcat/bvfcat \\
      test/fakes/fake_service.py --cpus 4-7
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reconnect as rc  # noqa: E402

SCENARIOS = ["older40", "older60", "older90", "held", "stepback", "stepback-hour", "restart",
             "restart-behind", "away150", "clear-held", "clear-held-paced", "restart-older40",
             "restart-older60", "restart-older90", "restart-replay120", "restart-behind-older",
             "lag-paced", "away-lag"]


class Scripted(threading.Thread):
    def __init__(self, index, kind, addr, a, t0):
        super().__init__(daemon=True)
        self.kind = kind
        self.src = "127.0.0.%d" % (10 + index)
        self.addr = addr
        self.a = a
        self.t0 = t0
        self.t_event = t0 + a.event
        self.t_end = t0 + a.seconds
        self.settle_at = self.t_end - a.settle
        self.ports = [100 * (index + 1) + p for p in range(1, a.ports + 1)]
        self.zero = t0  # when the counters were at `base`
        # A switch that has run a while: a restart takes its counters far below its readings.
        self.base = 10**9
        self.offset = 0  # of the switch's clock
        self.history = []  # (switch time, wall time, elapsed seconds of the counters, base)
        self.counted_in = 0  # port 1's octets over the run, restarts included
        self.counted_out = 0
        self.first = None  # port 1's (in, out) at the first batch, and the last sent
        self.last = None
        self.early_caused = 0  # batches it sent that it knows are stamped before a used one
        self.replayed = 0  # batches it sent again
        self.step_back_ts = None
        self.lost_caused = 0
        self.late = 0  # batches it let go late (after others of a later stamp, or of another epoch)
        self.extra = []  # connections to close at the end

    def open(self):
        for _ in range(50):
            s = socket.socket()
            s.bind((self.src, 0))
            try:
                s.connect(self.addr)
                return s
            except OSError:
                s.close()
                time.sleep(0.1)
        raise RuntimeError("cannot connect")

    def elapsed(self, wall):
        """Seconds of counting at `wall`: still from the settle on."""
        return max(0.0, min(wall, self.settle_at) - self.zero)

    def lines(self, ts, elapsed, base=None):
        out = []
        base = self.base if base is None else base
        for i, p in enumerate(self.ports):
            out.append("put eos.intfport.eth.portid %d %d host=%s intf=Ethernet%d\n" %
                       (ts, p, self.src, i + 1))
        for i, p in enumerate(self.ports):
            rate = 1000 if i == 0 else 2000 + 100 * i
            vin, vout = base + int(rate * elapsed), base + int(rate * elapsed) // 2
            for typ, d, v in [("Octets", "in", vin), ("Octets", "out", vout),
                              ("Ucast", "in", vin // 100), ("Ucast", "out", vout // 100)]:
                out.append("put eos.intfcounter.counter %d %d host=%s intf=Ethernet%d type=%s "
                           "direction=%s\n" % (ts, v, self.src, i + 1, typ, d))
        return "".join(out).encode()

    def batch(self, wall, stamp=None):
        """A batch now: its lines, kept in the history."""
        ts = int(wall) + self.offset if stamp is None else stamp
        e = self.elapsed(wall)
        self.history.append((ts, wall, e, self.base))
        vin, vout = int(1000 * e), int(1000 * e) // 2
        if self.first is None:
            self.first = (vin, vout)
        self.last = (vin, vout)
        return ts, self.lines(ts, e)

    def replay(self, conn, seconds, before):
        """Sends again, at once, the batches of the `seconds` before `before`; returns how many
        of them are stamped before the switch's last used batch, for all it knows: those more
        than 35 s before its last (a batch is used at least every 35 s of a switch pushing every
        5 s)."""
        old = [(ts, e, b) for ts, _, e, b in self.history if before - seconds <= ts < before]
        conn.sendall(b"".join(self.lines(ts, e, b) for ts, e, b in old))
        self.replayed += len(old)
        return sum(1 for ts, _, _ in old if ts < self.history[-1][0] - 35)

    def since(self, wall_from, wall_to):
        """The lines of the batches sent from `wall_from` to before `wall_to`, one text each."""
        return [self.lines(ts, e, b) for ts, w, e, b in self.history if wall_from <= w < wall_to]

    def restart(self, wall):
        # What port 1 counted up to now is kept; its counters start again from zero.
        e = self.elapsed(wall)
        self.counted_in += int(1000 * e) - self.first[0]
        self.counted_out += int(1000 * e) // 2 - self.first[1]
        self.zero = wall
        self.base = 0
        self.first = (0, 0)

    def run(self):
        a = self.a
        conn = self.open()
        held = []
        state = "live"
        next_batch = self.t0
        # Batches from before, let go on a connection of their own: [connection, texts, paced,
        # from when].
        release = None
        # An old connection that sends every batch `delay` s late: {"conn", "delay", "upto"}, the
        # history sent on it up to the wall time "upto".
        lag = None
        silent_until = 0  # the live connection sends nothing before this
        while True:
            now = time.time()
            if next_batch > now:
                time.sleep(next_batch - now)
            wall = time.time()
            if wall >= self.t_end:
                break
            next_batch += a.period
            if release is not None and wall >= release[3]:
                rconn, texts, paced, _ = release
                out = [texts.pop(0)] if paced else texts[:]
                if not paced:
                    texts.clear()
                rconn.sendall(b"".join(out))
                self.late += len(out)
                if not texts:
                    rconn.close()
                    release = None
            if state == "live" and wall >= self.t_event:
                k = self.kind
                if k.startswith("older"):
                    new = self.open()
                    self.early_caused += self.replay(new, int(k[5:]), self.history[-1][0] + 1)
                    conn.close()
                    conn = new
                elif k == "held":
                    state = "holding"
                    hold_until = wall + 40
                elif k == "stepback":
                    ts, text = self.batch(wall, int(wall) + 365 * 86400)
                    conn.sendall(text)
                    state = "stepped"
                    continue
                elif k == "stepback-hour":
                    self.offset = -3600
                    state = "stepped"
                elif k in ("restart", "restart-behind") or k.startswith("restart-older") or \
                        k in ("restart-replay120", "restart-behind-older"):
                    conn.close()
                    self.restart(wall)
                    if k in ("restart-behind", "restart-behind-older"):
                        self.offset = -60
                    state = "restarting"
                    back_at = wall + 5
                    seconds = {"restart-replay120": 120, "restart-behind-older": 60}.get(
                        k, int(k[len("restart-older"):]) if k.startswith("restart-older") else 0)
                    if seconds:
                        release = [self.open(), self.since(wall - seconds, wall),
                                   k == "restart-behind-older", wall + 30]
                    continue
                elif k in ("clear-held", "clear-held-paced"):
                    self.restart(wall)
                    release = [self.open(), self.since(wall - 60, wall), k == "clear-held-paced",
                               wall + 30]
                elif k == "lag-paced":
                    conn.close()
                    conn = None
                    lag = {"conn": self.open(), "delay": 60, "upto": wall - 60}
                elif k == "away-lag":
                    silent_until = wall + 60
                    lag = {"conn": self.open(), "delay": 40, "upto": wall - 40}
                elif k == "away150":
                    conn.close()
                    state = "away"
                    back_at = wall + 150
                    self.lost_caused = 1
                    continue
                if state == "live":
                    state = "done"
            if state == "holding":
                if wall < hold_until:
                    held.append(self.batch(wall)[1])
                    continue
                # Two fresh batches on a new connection, then the held ones at once.
                new = self.open()
                new.sendall(self.batch(wall)[1])
                time.sleep(a.period)
                next_batch += a.period
                new.sendall(self.batch(time.time())[1])
                conn.sendall(b"".join(held))
                self.early_caused += len(held)
                conn.close()
                conn = new
                state = "done"
                continue
            if state in ("restarting", "away"):
                if wall < back_at:
                    continue
                conn = self.open()
                state = "done"
            if state == "stepped" and self.step_back_ts is None:
                self.step_back_ts = int(wall) + self.offset
            ts, text = self.batch(wall)
            if lag is not None:
                # At the settle the old connection lets the rest go at once and goes on live.
                if wall >= self.settle_at:
                    lag["delay"] = 0
                due = [(w, self.lines(t, e, b)) for t, w, e, b in self.history
                       if lag["upto"] <= w <= wall - lag["delay"]]
                if due:
                    lag["conn"].sendall(b"".join(x for _, x in due))
                    lag["upto"] = due[-1][0] + 1e-6
                    self.late += sum(1 for w, _ in due if w < wall)
                if lag["delay"] == 0:
                    if conn is not None:
                        conn.close()
                    conn = lag["conn"]
                    lag = None
                continue
            if conn is None or wall < silent_until:
                continue
            try:
                conn.sendall(text)
            except OSError:
                conn.close()
                conn = self.open()
                conn.sendall(text)
        if release is not None:
            release[0].sendall(b"".join(release[1]))
            release[0].close()
        if lag is not None:
            lag["conn"].sendall(b"".join(self.lines(t, e, b) for t, w, e, b in self.history
                                         if w >= lag["upto"]))
            if conn is not None:
                conn.close()
            conn = lag["conn"]
        # A line of a later time sends the last batch on.
        try:
            conn.sendall(("put eos.intfport.eth.portid %d %d host=%s intf=Ethernet1\n" % (
                int(time.time()) + self.offset + 1, self.ports[0], self.src)).encode())
        except OSError:
            pass
        conn.close()
        self.counted_in += self.last[0] - self.first[0]
        self.counted_out += self.last[1] - self.first[1]


class Refuser:
    """Holds its address's share of silent connections, and counts those refused past it."""

    def __init__(self, addr):
        self.addr = addr
        self.refused = 0
        self.held = [self.connect() for _ in range(8)]

    def connect(self):
        s = socket.socket()
        s.bind(("127.0.0.99", 0))
        s.connect(self.addr)
        return s

    def refuse(self, n):
        for _ in range(n):
            s = self.connect()
            s.settimeout(5)
            try:
                closed = s.recv(1) == b""
            except socket.timeout:
                closed = False  # held: not refused
            except OSError:
                closed = True  # reset
            self.refused += 1 if closed else 0
            s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zyproxy")
    ap.add_argument("bvfcat")
    ap.add_argument("fake")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--ports", type=int, default=10)
    ap.add_argument("--period", type=float, default=5)
    ap.add_argument("--event", type=float, default=100)
    ap.add_argument("--seconds", type=float, default=330)
    ap.add_argument("--settle", type=float, default=45)
    ap.add_argument("--cpus", default=None, help="taskset list for the client")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()

    client = rc.Client(a.zyproxy, a.fake, a.cpus, "tsdb-replay-")
    addr = ("127.0.0.1", client.tsdb_port)
    t0 = time.time() + 1
    switches = [Scripted(i, k, addr, a, t0) for i, k in enumerate(a.scenarios.split(","))]
    for s in switches:
        s.start()
    for s in switches:
        s.join()
    # Refusals: three told at once, two held back and told once the line's interval has passed
    # (nothing more coming meanwhile), four held back at SIGTERM. Then, just before it, 20 s of
    # older batches of one switch at once: the first told at once, the others at SIGTERM.
    refuser = Refuser(addr)
    time.sleep(0.5)
    refuser.refuse(3)
    time.sleep(2)
    refuser.refuse(2)
    time.sleep(11)
    refuser.refuse(4)
    again = next((s for s in switches if s.kind == "older40"), None)
    if again is not None:
        conn = again.open()
        n = again.replay(conn, 20, again.history[-1][0] - 35)
        again.replayed += n
        again.early_caused += n
        conn.sendall(("put eos.intfport.eth.portid %d %d host=%s intf=Ethernet1\n" % (
            int(time.time()) + 1, again.ports[0], again.src)).encode())
        conn.close()
    time.sleep(1.5)  # decoded; the last batches were uploaded meanwhile
    records = client.stop(a.bvfcat)
    for c in refuser.held:
        c.close()
    counts = rc.told(client.text, client.term_offset)

    for s in switches:
        mine = [r for r in records if int(r["inputPort"]) == s.ports[0]]
        got_in = sum(int(r.get("inBytes", 0)) for r in mine)
        got_out = sum(int(r.get("outBytes", 0)) for r in mine)
        groups = rc.groups_of(mine)
        # Records made once the counters stay still may well be of deltas of 0.
        zero = sum(1 for t, g in groups[1:] if t < s.settle_at and
                   all(int(r.get("inBytes", 0)) == 0 and int(r.get("outBytes", 0)) == 0
                       for r in g))
        row = {"switch": s.src, "scenario": s.kind, "in_uploaded": got_in,
               "in_counted": s.counted_in, "in_counted_less_uploaded": s.counted_in - got_in,
               "out_uploaded": got_out, "out_counted": s.counted_out,
               "all_zero_records_after_first": zero}
        if s.late:
            row["batches_let_go_late"] = s.late
        if s.step_back_ts is not None:
            back_wall = next(w for ts, w, _, _ in s.history if ts == s.step_back_ts)
            # A batch is decoded once its lines pause (a quarter of a second), before the next one
            # comes: the record's batch is the last sent ahead of the record.
            for t, _ in groups:
                sent = [ts for ts, w, _, _ in s.history if w <= t]
                if t >= back_wall and s.step_back_ts <= sent[-1] < s.step_back_ts + 86400:
                    row["records_again_after_step_back_s"] = sent[-1] - s.step_back_ts
                    break
        for field, caused in [("stamped_early", s.early_caused), ("lost_readings",
                                                                 s.lost_caused)]:
            t = counts.get(field, {}).get(s.src)
            if t or caused:
                row[field] = dict(t or {"told": 0}, caused_at_least=caused)
        if s.replayed:
            row["batches_sent_again"] = s.replayed
        print(json.dumps(row))
    refused = counts.get("refused", {})
    print(json.dumps({"refused_seen_by_the_refuser": refuser.refused,
                      "refused_told": sum(v["told"] for v in refused.values()),
                      "refused_told_after_sigterm": sum(v["after_sigterm"]
                                                        for v in refused.values()),
                      "told": counts}))
    for key, text in [("log_refusing_old", "Refusing a connection"),
                      ("log_skipping_old", "Skipping a batch of host"),
                      ("log_dropping_readings_old", "Dropping the readings of host")]:
        n, sup = rc.lines_with(client.text, text)
        if n:
            print(json.dumps({key: {"lines": n, "suppressed": sup}}))
    client.cleanup(a.keep)


if __name__ == "__main__":
    main()
