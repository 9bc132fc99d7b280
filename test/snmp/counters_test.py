#!/usr/bin/python3
"""The counter poll end to end (`snmppoll counters`): a priming poll, then a second poll whose
records are printed, against agents on 127.0.0.1:161-style addresses (the port the client always
polls) inside network and mount namespaces of the test's own (`unshare -n -m`).

- snmpd (on 127.0.0.2:161) with an interface d0 (a veth end) that carries only the test's ping between
  the two polls: d0's record holds 10 x the growth of its tx_bytes, the Linux sysDescr picks the
  host-resources getter without a warning, and the RAM row's total is what snmpget reads.
- snmpsim (on 127.0.0.1:161) with the devices of data/counters-*.snmprec, restarted on the
  .next data between the two polls: the vendors' device-health figures, the Nokia router
  interfaces, the ASA's remote-access record.
- An ASA whose sysDescr holds the same words in lower case: tshark sees no request under
  1.3.6.1.4.1.9.9.392 (through a relay on 127.0.0.3:161).

Usage: counters_test.py PATH_TO_SNMPPOLL"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snmplib  # noqa: E402
from snmplib import COMMUNITY  # noqa: E402

TOOL = None
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
COLUMNS = {"APP_PROTOCOL": 1, "STR00": 30, "STR01": 31}
COLUMNS.update({f"INT0{i}": 10 + i for i in range(10)})
COLUMNS.update({f"INT64_0{i}": 20 + i for i in range(10)})
NAMES = {v: k for k, v in COLUMNS.items()}
CUSTOM_COLS = ",".join(f"{k}={v}" for k, v in COLUMNS.items())


def entries(record):
    """The record's custom values by column name."""
    out = {}
    for c in record["custom"]:
        (kind, value), = c["value"].items()
        out[NAMES.get(c["id"], str(c["id"]))] = (kind, value)
    return out


def wait_for(pred, what, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class Poll:
    """One `snmppoll counters` run that stops after its priming poll until resumed."""

    def __init__(self, ip, community, *extra):
        self.proc = subprocess.Popen(
            [TOOL, "counters", "-snmp_ip", ip, "-snmp_community", community, "-custom_cols",
             CUSTOM_COLS, "-interval", "0s", "-await_line"] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.logs = []
        self.primed = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            if line.strip() == "primed":
                self.primed.set()
                continue
            try:
                self.logs.append(json.loads(line))
            except ValueError:
                self.logs.append({"m": line.strip()})

    def wait_primed(self):
        if not self.primed.wait(60):
            self.proc.kill()
            raise AssertionError("no priming poll: " + json.dumps(self.logs[-3:]))

    def finish(self):
        out, _ = self.proc.communicate("go\n", timeout=120)
        self.reader.join(10)
        if self.proc.returncode != 0:
            raise AssertionError(f"snmppoll exited {self.proc.returncode}: {self.logs[-3:]}")
        return [json.loads(line) for line in out.splitlines()]

    def messages(self):
        return [e.get("m", "") for e in self.logs]


class SnmpSim:
    """snmpsimd on 127.0.0.1:161 serving each data file under its name as the community."""

    def __init__(self, files):
        self.dir = tempfile.mkdtemp(prefix="snmpsim-counters-")
        os.chmod(self.dir, 0o755)
        self.files = files
        self.proc = None

    def start(self, suffix):
        """Serves counters-<device><suffix>.snmprec as community counters-<device>."""
        data = os.path.join(self.dir, "data" + suffix)
        cache = os.path.join(self.dir, "cache" + suffix)
        os.makedirs(data)
        os.makedirs(cache)
        os.chmod(cache, 0o777)
        for f in self.files:
            shutil.copy(os.path.join(DATA, f"counters-{f}{suffix}.snmprec"),
                        os.path.join(data, f"counters-{f}.snmprec"))
        self.log = open(os.path.join(self.dir, "log" + suffix), "w")
        self.proc = subprocess.Popen(
            ["snmpsimd", f"--data-dir={data}", f"--cache-dir={cache}",
             "--agent-udpv4-endpoint=127.0.0.1:161", "--process-user=nobody",
             "--process-group=nogroup", "--logging-method=null"],
            stdout=self.log, stderr=subprocess.STDOUT)

        def ready():
            r = subprocess.run(["snmpget", "-v2c", "-c", f"counters-{self.files[0]}", "-t",
                                "0.3", "-r", "0", "127.0.0.1:161", ".1.3.6.1.2.1.1.3.0"],
                               capture_output=True, env=snmplib.net_snmp_env())
            return r.returncode == 0
        wait_for(ready, "snmpsimd", 60)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Relay161:
    """Forwards 127.0.0.3:161 to the agent on 127.0.0.1:161, keeping what the client sends."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.3", 161))
        self.sock.settimeout(0.1)
        self.up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.up.connect(("127.0.0.1", 161))
        self.up.settimeout(0.1)
        self.sent, self.client, self.stop = [], None, False
        self.threads = [threading.Thread(target=self._down, daemon=True),
                        threading.Thread(target=self._upstream, daemon=True)]
        for t in self.threads:
            t.start()

    def _down(self):
        while not self.stop:
            try:
                data, self.client = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.sent.append(data)
            self.up.send(data)

    def _upstream(self):
        while not self.stop:
            try:
                data = self.up.recv(65535)
            except (socket.timeout, ConnectionRefusedError):
                continue
            if self.client:
                self.sock.sendto(data, self.client)

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join(5)
        self.sock.close()
        self.up.close()


DEVICES = ["cisco-ios", "cisco-asa", "cisco-asa-lower", "juniper", "huawei", "big-ip",
           "alteon", "versa", "nokia", "host-resources"]


class SnmpSimDevicesTest(unittest.TestCase):
    """Every device polled at once: priming on the first data, the second poll on the next."""

    @classmethod
    def setUpClass(cls):
        cls.sim = SnmpSim(DEVICES)
        cls.sim.start("")
        cls.relay = Relay161()
        polls = {d: Poll("127.0.0.1", f"counters-{d}") for d in DEVICES if d != "cisco-asa-lower"}
        polls["cisco-asa-lower"] = Poll("127.0.0.3", "counters-cisco-asa-lower")
        try:
            for p in polls.values():
                p.wait_primed()
            cls.sim.stop()
            cls.sim.start(".next")
            cls.records = {d: p.finish() for d, p in polls.items()}
        finally:
            for p in polls.values():
                if p.proc.poll() is None:
                    p.proc.kill()
            cls.relay.close()
            cls.sim.close()
        cls.polls = polls

    def kind(self, device, app):
        return [r for r in self.records[device] if r["appProtocol"] == app]

    def health(self, device):
        """Device-health rows by component: (cpu, total, used, free, utilisation)."""
        out = {}
        for r in self.kind(device, 12):
            e = entries(r)
            self.assertEqual(e["APP_PROTOCOL"], ("uint32Val", 12))
            self.assertEqual((r["sampleRate"], r["sampleAdj"], r["protocol"]), (1, True, 30))
            out[e["STR01"][1]] = tuple(e[c][1] for c in
                                       ("INT64_00", "INT64_01", "INT64_02", "INT64_03",
                                        "INT64_04"))
        return out

    def test_interface_records(self):
        # Interface 1 of every device: 1000/5000/10/1 at priming, 1600/5900/13/3 after.
        for d in DEVICES:
            with self.subTest(device=d):
                recs = [r for r in self.kind(d, 5) if r["inputPort"] == 1]
                self.assertEqual(len(recs), 1, self.records[d])
                r = recs[0]
                e = entries(r)
                self.assertEqual((r["outputPort"], r["sampleRate"], r["sampleAdj"],
                                  r["protocol"]), (1, 1, True, 30))
                self.assertEqual(e["APP_PROTOCOL"], ("uint32Val", 5))
                self.assertEqual(e["INT64_00"], ("uint64Val", 600))
                self.assertEqual(e["INT64_02"], ("uint64Val", 900))
                self.assertEqual(e["INT64_01"], ("uint64Val", 3))
                self.assertEqual(e["INT00"], ("uint32Val", 2))
                self.assertEqual(e["INT02"], ("uint32Val", 1))

    def test_juniper(self):
        self.assertEqual(self.health("juniper"),
                         {"Routing Engine 0": (12, 2147483648, 858993440, 1288490208, 40)})

    def test_cisco(self):
        h = self.health("cisco-ios")
        self.assertEqual(h["0/RP0/CPU0"], (7, 1024000000, 307200000, 716800000, 30))
        self.assertEqual(h["image"], (0, 1000, 1000, 0, 0))
        self.assertEqual(h["processor"], (0, 4000, 1000, 3000, 25))
        m = self.polls["cisco-ios"].messages()
        self.assertIn('"Cisco IOS XR Software, Version 7.3.2" -> Cisco IOS device', m)

    def test_host_resources(self):
        h = self.health("host-resources")
        self.assertEqual(h, {"RAM": (0, 4096000, 1024000, 3072000, 25),
                             "Processor (196608)": (3, 0, 0, 0, 0)})
        self.assertFalse([x for x in self.polls["host-resources"].messages()
                          if "matches none of" in x])

    def test_huawei(self):
        h = self.health("huawei")
        self.assertEqual(h, {"[1]MPU board 1": (11, 0, 0, 0, 36),
                             "[2]LPU board 2": (22, 0, 0, 0, 44)})

    def test_big_ip_alteon_versa(self):
        self.assertEqual(self.health("big-ip")["Global"], (17, 8000000, 2000000, 6000000, 25))
        self.assertEqual(self.health("big-ip")["TMM"], (0, 4000, 1000, 3000, 25))
        self.assertEqual(self.health("alteon"), {"MP": (14, 3000, 1000, 2000, 33),
                                                 "SP 1": (5, 0, 0, 0, 0)})
        self.assertEqual(self.health("versa"), {"1": (21, 0, 0, 0, 64)})

    def test_nokia(self):
        self.assertEqual(self.kind("nokia", 12), [])
        by_port = {r["inputPort"]: entries(r) for r in self.kind("nokia", 5)}
        # Router-interface deltas replace the ifHC octets of global index 35; the row without a
        # global index makes no record.
        self.assertEqual(sorted(by_port), [1, 35])
        self.assertEqual(by_port[35]["INT64_00"], ("uint64Val", 30))
        self.assertEqual(by_port[35]["INT64_02"], ("uint64Val", 100))
        self.assertIn("SNMP nokia interface metric poll - skipped 2 router-interface octet rows "
                      "without a global index", self.polls["nokia"].messages())

    def test_asa(self):
        ras = self.kind("cisco-asa", 19)
        self.assertEqual(len(ras), 1)
        e = entries(ras[0])
        self.assertEqual(e["APP_PROTOCOL"], ("uint64Val", 19))
        self.assertEqual(e["INT64_04"], ("uint64Val", 600))
        self.assertEqual(e["INT64_03"], ("uint64Val", 5900))
        self.assertEqual(e["INT64_00"], ("uint64Val", 12))
        self.assertEqual(self.kind("cisco-asa-lower", 19), [])
        fields, malformed = snmplib.tshark_fields(self.relay.sent, ["snmp.name"])
        self.assertEqual(malformed, 0)
        names = [n for f in fields for n in f[0].split(",") if n]
        self.assertGreater(len(names), 10, "tshark read no request: nothing compared")
        self.assertFalse([n for n in names if n.startswith("1.3.6.1.4.1.9.9.392")], names)


class Snmpd:
    """snmpd on 127.0.0.2:161 with the whole tree readable by one community."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="snmpd-counters-")
        conf = os.path.join(self.dir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(f"rocommunity {COMMUNITY} 127.0.0.1\n")
        env = snmplib.net_snmp_env()
        env["SNMP_PERSISTENT_DIR"] = os.path.join(self.dir, "persist")
        self.log = open(os.path.join(self.dir, "snmpd.log"), "w")
        self.proc = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", conf,
                                      "udp:127.0.0.2:161"],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        wait_for(lambda: self.get("1.3.6.1.2.1.1.5.0") is not None, "snmpd")
        return self

    def get(self, oid):
        r = subprocess.run(["snmpget", "-v2c", "-c", COMMUNITY, "-t", "0.3", "-r", "0", "-Oqv",
                            "127.0.0.2:161", oid], capture_output=True, text=True,
                           env=snmplib.net_snmp_env())
        return r.stdout.strip() if r.returncode == 0 else None

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def sysfs(name):
    # The child mounts a sysfs of its own network namespace on /sys.
    with open(f"/sys/class/net/d0/{name}") as f:
        return int(f.read())


class SnmpdDummyInterfaceTest(unittest.TestCase):
    def test_d0_between_polls(self):
        ifindex = sysfs("ifindex")
        hc_out = f"1.3.6.1.2.1.31.1.1.1.10.{ifindex}"
        with Snmpd() as agent:
            wait_for(lambda: agent.get(hc_out) == str(sysfs("statistics/tx_bytes")),
                     "snmpd's d0 counters")
            before = sysfs("statistics/tx_bytes")
            poll = Poll("127.0.0.2", COMMUNITY, "-sample_metric", "10")
            poll.wait_primed()
            subprocess.run(["ping", "-c", "5", "-i", "0.2", "-s", "300", "-I", "d0",
                            "192.0.2.2"], capture_output=True, timeout=30)
            grown = sysfs("statistics/tx_bytes") - before
            self.assertGreater(grown, 5 * 300, "ping sent nothing on d0: nothing compared")
            # snmpd refreshes its interface table every few seconds.
            wait_for(lambda: agent.get(hc_out) == str(before + grown), "snmpd's new d0 counters")
            records = poll.finish()
            storage = {}
            for i in range(1, 100):
                kind = agent.get(f"1.3.6.1.2.1.25.2.3.1.2.{i}")
                if kind is not None and kind.endswith("25.2.1.2"):
                    storage[agent.get(f"1.3.6.1.2.1.25.2.3.1.3.{i}").strip('"')] = (
                        int(agent.get(f"1.3.6.1.2.1.25.2.3.1.5.{i}")) *
                        int(agent.get(f"1.3.6.1.2.1.25.2.3.1.4.{i}").split()[0]))
        d0 = [r for r in records if r["appProtocol"] == 5 and r["inputPort"] == ifindex]
        self.assertEqual(len(d0), 1, records)
        r = d0[0]
        e = entries(r)
        self.assertEqual((r["protocol"], r["sampleRate"], r["sampleAdj"], r["outputPort"]),
                         (30, 1, True, ifindex))
        self.assertEqual(e["APP_PROTOCOL"], ("uint32Val", 5))
        self.assertEqual(e["INT64_02"], ("uint64Val", 10 * grown))
        self.assertEqual(e["INT00"], ("uint32Val", 0))
        m = poll.messages()
        self.assertFalse([x for x in m if "matches none of" in x], m)
        self.assertTrue([x for x in m if x.endswith("-> HOST-RESOURCES-MIB device")], m)
        ram = {entries(r)["STR01"][1]: entries(r)["INT64_01"][1]
               for r in records if r["appProtocol"] == 12 and "STR01" in entries(r)}
        self.assertTrue(storage, "snmpget read no RAM row: nothing compared")
        for name, total in storage.items():
            self.assertEqual(ram.get(name), total, (name, ram))


def child(tool):
    global TOOL
    TOOL = tool
    # d0 is one end of a veth pair (the machine has no dummy driver); its peer stays silent and
    # a fixed neighbour entry spares ARP, so d0 sends nothing but the test's pings.
    for cmd in (["mount", "-t", "sysfs", "sysfs", "/sys"],
                ["ip", "link", "set", "lo", "up"],
                ["ip", "link", "add", "d0", "type", "veth", "peer", "name", "d0p"],
                ["sysctl", "-qw", "net.ipv6.conf.d0.disable_ipv6=1"],
                ["sysctl", "-qw", "net.ipv6.conf.d0p.disable_ipv6=1"],
                ["ip", "addr", "add", "192.0.2.1/24", "dev", "d0"],
                ["ip", "link", "set", "d0p", "up"],
                ["ip", "link", "set", "d0", "up"],
                ["ip", "neigh", "replace", "192.0.2.2", "lladdr", "02:00:00:00:00:02", "dev",
                 "d0", "nud", "permanent"]):
        subprocess.run(cmd, check=True)
    for need in ("snmpsimd", "snmpd", "snmpget", "tshark", "ping"):
        if shutil.which(need) is None:
            print(f"FAIL: {need} is not installed")
            return 1
    prog = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if prog.result.wasSuccessful() else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return child(sys.argv[2])
    tool = sys.argv[1]
    if shutil.which("unshare") is None:
        print("FAIL: unshare is not installed")
        return 1
    probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("FAIL: cannot make a network namespace: " + probe.stderr.strip())
        return 1
    # A mount namespace too, for a sysfs that shows the namespace's interfaces.
    r = subprocess.run(["unshare", "-n", "-m", sys.executable, os.path.abspath(__file__), "--child",
                        os.path.abspath(tool)], timeout=600)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
