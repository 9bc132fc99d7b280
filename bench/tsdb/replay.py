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

The new rows (--scenarios new: 19 switches, 500 s by default, about 9 minutes in all) each run
beside a control switch that plays the same event at the same time on a right clock, and that is
added when its row is named alone. The clock of an ahead- row is stamped ahead (300 s, an hour or a
day) for one batch at --event (150 s by default) and right again from the next batch on; the
clears and restarts come 180 s after --event, the away rows leave 100 s after it for 160 s (past
the grace of 120 s):

  control-flat, ahead-flat-300, ahead-flat-hour, ahead-flat-day
                             no traffic: the counters of every port stay as they are
  control-clear, ahead-clear-300, ahead-clear-hour, ahead-clear-day
                             ports 1 and 2 cleared (from zero, no reconnect)
  control-restart, ahead-restart-hour, ahead-restart-day
                             the switch restarts and reconnects 5 s later
  restart-held60             the same, while its old connection holds the 60 s of batches before
                             the restart; 30 s after it, that connection lets them go at once
  restart-behind-hour        the switch restarts with its clock an hour behind from then on
                             (these two against control-restart)
  control-away, ahead-away-hour, ahead-away-day
                             the switch goes away for 160 s
  control-quarter-away, quarter-away-replay, quarter-away-lag
                             a quarter of its ports a batch in turn (the quarters go on while it
                             is away), away for 160 s; a second after its first batch back a
                             connection of its own sends the batches of the 60 s before it left,
                             at once (replay), or the first of them at once and then one a period
                             a moment before each fresh batch (lag)

For each new row it prints (a JSON row, and all of them in a table at the end) port 1's
in-octets counted and uploaded, "over" (uploaded less counted: above 0, counted twice), "lost"
(counted less uploaded) and the control's uploaded and lost, port 1's records and the control's,
the time into the run of port 1's last record, the ports that uploaded more than they counted (in
or out), the records after a port's first whose deltas are all 0 before the settle (by port; not
for the flat rows, whose deltas are all 0), and the host's stamped_early and lost_readings told.
The old and the new rows are best run apart: together they hold more connections than the
listener's cap of 32.

  bench/tsdb/replay.py build/release/cmd/zyproxy/zyproxy build/release/test/tools/bvfcat/bvfcat \\
      test/fakes/fake_service.py --cpus 4-7
  bench/tsdb/replay.py ... --scenarios new --cpus 4-7
  bench/tsdb/replay.py ... --scenarios ahead-clear-hour,ahead-restart-day --seconds 560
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


def portid_line(ts, src, i, port):
    """The port-id line of interface Ethernet<i + 1>."""
    return "put eos.intfport.eth.portid %d %d host=%s intf=Ethernet%d\n" % (ts, port, src, i + 1)


def counter_lines(ts, src, i, vin, vout):
    """The octet and unicast-packet lines, in and out, of interface Ethernet<i + 1>."""
    return ["put eos.intfcounter.counter %d %d host=%s intf=Ethernet%d type=%s direction=%s\n" %
            (ts, v, src, i + 1, typ, d)
            for typ, d, v in [("Octets", "in", vin), ("Octets", "out", vout),
                              ("Ucast", "in", vin // 100), ("Ucast", "out", vout // 100)]]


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
            out.append(portid_line(ts, self.src, i, p))
        for i, p in enumerate(self.ports):
            rate = 1000 if i == 0 else 2000 + 100 * i
            vin, vout = base + int(rate * elapsed), base + int(rate * elapsed) // 2
            out.extend(counter_lines(ts, self.src, i, vin, vout))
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


# The rows that play a clock stamped ahead for one batch, restarts and clears that meet older
# batches, and a switch that sends a quarter of its ports a batch and comes back past its grace;
# each beside the control that plays the same event at the same time on a right clock.
NEW_SCENARIOS = ["control-flat", "ahead-flat-300", "ahead-flat-hour", "ahead-flat-day",
                 "control-clear", "ahead-clear-300", "ahead-clear-hour", "ahead-clear-day",
                 "control-restart", "ahead-restart-hour", "ahead-restart-day", "restart-held60",
                 "restart-behind-hour", "control-away", "ahead-away-hour", "ahead-away-day",
                 "control-quarter-away", "quarter-away-replay", "quarter-away-lag"]
AHEAD = {"300": 300, "hour": 3600, "day": 86400}
LEAVE_AFTER = 100  # s after --event: the away rows leave, for AWAY s
AWAY = 160
RESET_AFTER = 180  # s after --event: the clear and restart rows reset
HOLD = 60  # s of batches restart-held60's old connection holds before the restart
OLD = 60  # s of batches before the loss that the quarter rows' old connection lets go


def control_of(kind):
    """The control row a new row is compared with; None for a control."""
    if kind.startswith("control-"):
        return None
    if kind.startswith("ahead-"):
        return "control-" + kind.split("-")[1]
    if kind.startswith("restart-"):
        return "control-restart"
    return "control-quarter-away"


class Played(Scripted):
    """A switch of the new rows: every port's readings are followed, each port may be cleared
    on its own, the flat rows' counters never move, and the quarter rows send a quarter of the
    ports a batch, in turn (the port ids of those ports only)."""

    def __init__(self, index, kind, addr, a, t0):
        super().__init__(index, kind, addr, a, t0)
        n = len(self.ports)
        self.flat = "flat" in kind
        self.quarter = "quarter" in kind
        self.cleared = set()  # port indexes cleared at `cleared_at`
        self.cleared_at = None
        self.tick = 0  # batches due since the start, sent or not: the quarters go on while away
        # Each port's (in, out) at its first and last batch sent of the present epoch, and what
        # it counted in the epochs before.
        self.pfirst = [None] * n
        self.plast = [None] * n
        self.pcounted = [[0, 0] for _ in range(n)]
        self.ahead = None  # (s ahead, wall time) of the batch stamped ahead
        self.left_at = None
        self.back_at_wall = None

    def rate(self, i):
        return 0 if self.flat else (1000 if i == 0 else 2000 + 100 * i)

    def value(self, i, e, b):
        d = int(self.rate(i) * e)
        return b + d, b + d // 2

    def state_of(self, i, wall):
        """Port i's seconds of counting and base at `wall`."""
        if i in self.cleared:
            return max(0.0, min(wall, self.settle_at) - self.cleared_at), 0
        return self.elapsed(wall), self.base

    def in_batch(self, i):
        n = len(self.ports)
        q = self.tick % 4
        return not self.quarter or q * n // 4 <= i < (q + 1) * n // 4

    def lines(self, ts, es, bs):
        """The lines of a batch stamped `ts`: of each port whose seconds `es[i]` are not None."""
        out = []
        for i, p in enumerate(self.ports):
            if es[i] is not None:
                out.append(portid_line(ts, self.src, i, p))
        for i in range(len(self.ports)):
            if es[i] is not None:
                out.extend(counter_lines(ts, self.src, i, *self.value(i, es[i], bs[i])))
        return "".join(out).encode()

    def batch(self, wall, stamp=None):
        ts = int(wall) + self.offset if stamp is None else stamp
        es, bs = [], []
        for i in range(len(self.ports)):
            e, b = self.state_of(i, wall) if self.in_batch(i) else (None, None)
            es.append(e)
            bs.append(b)
            if e is not None:
                v = self.value(i, e, b)
                if self.pfirst[i] is None:
                    self.pfirst[i] = v
                self.plast[i] = v
        self.history.append((ts, wall, es, bs))
        return ts, self.lines(ts, es, bs)

    def reset(self, idx, wall):
        """The counters of the ports `idx` start again from zero at `wall`: what they counted up
        to now is kept."""
        for i in idx:
            if self.pfirst[i] is not None:
                now = self.value(i, *self.state_of(i, wall))
                for k in range(2):
                    self.pcounted[i][k] += now[k] - self.pfirst[i][k]
                self.pfirst[i] = self.plast[i] = (0, 0)

    def counted(self, i):
        if self.pfirst[i] is None:
            return 0, 0
        return tuple(self.pcounted[i][k] + self.plast[i][k] - self.pfirst[i][k] for k in range(2))

    def send(self, conn, text):
        try:
            conn.sendall(text)
            return conn
        except OSError:
            conn.close()
            conn = self.open()
            conn.sendall(text)
            return conn

    def run(self):
        a, k = self.a, self.kind
        clears = k.endswith("-clear") or k.startswith("ahead-clear")
        restarts = k.endswith("-restart") or k.startswith("ahead-restart") or \
            k.startswith("restart-")
        aways = k.endswith("-away") or k.startswith("ahead-away") or k.startswith("quarter-away")
        t_reset = self.t_event + RESET_AFTER
        t_leave = self.t_event + LEAVE_AFTER
        conn = self.open()
        next_batch = self.t0
        stepped = reset_done = left = False
        back_at = None
        held, holder, release_at = [], None, None  # restart-held60's old connection
        old = None  # the quarter rows' old connection: [connection, texts left, paced]
        while True:
            now = time.time()
            if next_batch > now:
                time.sleep(next_batch - now)
            wall = time.time()
            if wall >= self.t_end:
                break
            next_batch += a.period
            self.tick += 1
            if holder is not None and wall >= release_at:
                holder.sendall(b"".join(held))
                self.late += len(held)
                holder.close()
                holder = None
            if old is not None and old[2]:
                # One older batch a period, a moment before the fresh one.
                old[0].sendall(old[1].pop(0))
                self.late += 1
                if not old[1]:
                    old[0].close()
                    old = None
                time.sleep(0.5)
                wall = time.time()
            if k.startswith("ahead-") and not stepped and wall >= self.t_event:
                stepped = True
                ts, text = self.batch(wall, int(wall) + AHEAD[k.rsplit("-", 1)[1]])
                self.ahead = (ts - int(wall), wall)
                conn = self.send(conn, text)
                continue
            if (clears or restarts) and not reset_done and wall >= t_reset:
                reset_done = True
                if clears:
                    # Ports 1 and 2 cleared; the connection goes on.
                    self.reset([0, 1], wall)
                    self.cleared, self.cleared_at = {0, 1}, wall
                else:
                    self.reset(range(len(self.ports)), wall)
                    self.zero, self.base = wall, 0
                    if k == "restart-behind-hour":
                        self.offset = -3600
                    if k == "restart-held60":
                        holder, release_at = conn, wall + 30
                    else:
                        conn.close()
                    conn = None
                    back_at = wall + 5 - a.period / 2
                    continue
            if k == "restart-held60" and not reset_done and wall >= t_reset - HOLD:
                held.append(self.batch(wall)[1])
                continue
            if aways and not left and wall >= t_leave:
                left = True
                conn.close()
                conn = None
                self.left_at = wall
                # Back at the batch AWAY s on, whatever the jitter of the batches' wall times.
                back_at = wall + AWAY - a.period / 2
                self.lost_caused = 1
                continue
            if conn is None:
                if wall < back_at:
                    continue
                conn = self.open()
                ts, text = self.batch(wall)
                conn = self.send(conn, text)
                if self.back_at_wall is None and self.left_at is not None:
                    self.back_at_wall = wall
                if k in ("quarter-away-replay", "quarter-away-lag"):
                    # Once the first batch back is used, the batches of the OLD s before the
                    # switch left come on a connection of their own.
                    time.sleep(1)
                    texts = self.since(self.left_at - OLD - a.period / 2, self.left_at)
                    self.replayed += len(texts)
                    c = self.open()
                    if k == "quarter-away-replay":
                        c.sendall(b"".join(texts))
                        self.late += len(texts)
                        c.close()
                    else:
                        # The first at once, then one a period.
                        c.sendall(texts.pop(0))
                        self.late += 1
                        old = [c, texts, True]
                continue
            ts, text = self.batch(wall)
            conn = self.send(conn, text)
        if holder is not None:
            holder.sendall(b"".join(held))
            holder.close()
        if old is not None:
            old[0].sendall(b"".join(old[1]))
            old[0].close()
        if conn is None:
            conn = self.open()
        try:
            conn.sendall(("put eos.intfport.eth.portid %d %d host=%s intf=Ethernet1\n" % (
                int(time.time()) + self.offset + 1, self.ports[0], self.src)).encode())
        except OSError:
            pass
        conn.close()
        self.counted_in, self.counted_out = self.counted(0)


def played_rows(switches, records, counts, t0):
    """Prints the new rows' figures, each with its control's, as JSON rows; returns the lines of
    a table of them."""
    by_port = {}
    for r in records:
        by_port.setdefault(int(r["inputPort"]), []).append(r)

    def figures(s):
        f = {"ports": []}
        for i, p in enumerate(s.ports):
            # One record a used batch, even of batches that came at once.
            mine = sorted(by_port.get(p, []), key=lambda r: int(r["timestampNano"]))
            up = (sum(int(r.get("inBytes", 0)) for r in mine),
                  sum(int(r.get("outBytes", 0)) for r in mine))
            zero = sum(1 for r in mine[1:] if int(r["timestampNano"]) / 1e9 < s.settle_at and
                       int(r.get("inBytes", 0)) == 0 and int(r.get("outBytes", 0)) == 0)
            last = int(mine[-1]["timestampNano"]) / 1e9 - t0 if mine else None
            f["ports"].append({"counted": s.counted(i), "uploaded": up, "records": len(mine),
                               "last_s": None if last is None else round(last), "zero": zero})
        return f

    played = [s for s in switches if isinstance(s, Played)]
    out = []
    figs = {s.kind: figures(s) for s in played}
    table = []
    for s in played:
        f = figs[s.kind]
        p1 = f["ports"][0]
        ck = control_of(s.kind)
        c = figs.get(ck)
        row = {"switch": s.src, "scenario": s.kind, "control": ck,
               "in_counted": p1["counted"][0], "in_uploaded": p1["uploaded"][0],
               "over": p1["uploaded"][0] - p1["counted"][0],
               "lost": p1["counted"][0] - p1["uploaded"][0],
               "out_counted": p1["counted"][1], "out_uploaded": p1["uploaded"][1],
               "records": p1["records"], "last_record_s": p1["last_s"]}
        if c is not None:
            c1 = c["ports"][0]
            row["control_in_uploaded"] = c1["uploaded"][0]
            row["control_lost"] = c1["counted"][0] - c1["uploaded"][0]
            row["lost_beyond_control"] = row["lost"] - row["control_lost"]
            row["control_records"] = c1["records"]
        # Ports that uploaded more than they counted, in or out: Ethernet number: [in, out].
        row["ports_over"] = {i + 1: [q["uploaded"][0] - q["counted"][0],
                                     q["uploaded"][1] - q["counted"][1]]
                             for i, q in enumerate(f["ports"])
                             if q["uploaded"][0] > q["counted"][0] or
                             q["uploaded"][1] > q["counted"][1]}
        if not s.flat:
            # Records after a port's first whose deltas are all 0, before the settle.
            row["all_zero_records_after_first"] = {i + 1: q["zero"] for i, q in
                                                   enumerate(f["ports"]) if q["zero"]}
        else:
            row["records_of_all_ports"] = [min(q["records"] for q in f["ports"]),
                                           max(q["records"] for q in f["ports"])]
        if s.ahead is not None:
            row["ahead_s"], row["ahead_at_s"] = s.ahead[0], round(s.ahead[1] - t0)
        if s.left_at is not None:
            row["away_s"] = [round(s.left_at - t0), round(s.back_at_wall - t0)]
        if s.late:
            row["batches_let_go_late"] = s.late
        for field in ("stamped_early", "lost_readings"):
            t = counts.get(field, {}).get(s.src)
            if t:
                row[field + "_told"] = t["told"]
        print(json.dumps(row))
        table.append(row)
    cols = [("scenario", "scenario", 21), ("in_counted", "counted", 8),
            ("in_uploaded", "uploaded", 8), ("over", "over", 7), ("lost", "lost", 7),
            ("control_in_uploaded", "ctl_upl", 8), ("control_lost", "ctl_lost", 8),
            ("lost_beyond_control", "lost-ctl", 8), ("records", "recs", 4),
            ("control_records", "ctl_recs", 8), ("last_record_s", "last_rec_s", 10),
            ("stamped_early_told", "early", 5), ("lost_readings_told", "lost_told", 9)]
    out.append(" ".join(h.rjust(w) if i else h.ljust(w) for i, (_, h, w) in enumerate(cols)) +
               "  zero records after first (port: n) / ports over (port: [in, out])")
    for row in table:
        cells = [str(row.get(key, "-")) for key, _, _ in cols]
        extra = row.get("all_zero_records_after_first", "")
        out.append(" ".join(c.rjust(w) if i else c.ljust(w) for i, (c, (_, _, w)) in
                            enumerate(zip(cells, cols))) +
                   "  %s / %s" % (json.dumps(extra) if extra != "" else "flat",
                                  json.dumps(row["ports_over"])))
    return out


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
    ap.add_argument("--scenarios", default=",".join(SCENARIOS),
                    help="names, or old, new (with their controls) or all")
    ap.add_argument("--ports", type=int, default=10)
    ap.add_argument("--period", type=float, default=5)
    ap.add_argument("--event", type=float, default=None,
                    help="s into the run (100; 150 when a new row runs)")
    ap.add_argument("--seconds", type=float, default=None,
                    help="the run's length (330; --event + 350 when a new row runs)")
    ap.add_argument("--settle", type=float, default=45)
    ap.add_argument("--cpus", default=None, help="taskset list for the client")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    kinds = []
    for name in a.scenarios.split(","):
        group = {"old": SCENARIOS, "new": NEW_SCENARIOS,
                 "all": SCENARIOS + NEW_SCENARIOS}.get(name, [name])
        for k in group:
            if k not in SCENARIOS + NEW_SCENARIOS:
                ap.error("unknown scenario " + k)
            if k not in kinds:
                kinds.append(k)
    # Every new row runs beside its control.
    for k in list(kinds):
        c = control_of(k) if k in NEW_SCENARIOS else None
        if c is not None and c not in kinds:
            kinds.append(c)
    new = any(k in NEW_SCENARIOS for k in kinds)
    if a.event is None:
        a.event = 150 if new else 100
    if a.seconds is None:
        a.seconds = a.event + 350 if new else 330
    # The new rows' last event (a return from away) wants 40 s before the settle.
    if new and a.seconds - a.settle < a.event + LEAVE_AFTER + AWAY + 40:
        ap.error("the new rows need --seconds of at least --event + %d + --settle" %
                 (LEAVE_AFTER + AWAY + 40))

    client = rc.Client(a.zyproxy, a.fake, a.cpus, "tsdb-replay-")
    addr = ("127.0.0.1", client.tsdb_port)
    t0 = time.time() + 1
    switches = [(Played if k in NEW_SCENARIOS else Scripted)(i, k, addr, a, t0)
                for i, k in enumerate(kinds)]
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
        if isinstance(s, Played):
            continue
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
    table = played_rows(switches, records, counts, t0) if new else []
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
    for line in table:
        print(line)
    client.cleanup(a.keep)


if __name__ == "__main__":
    main()
