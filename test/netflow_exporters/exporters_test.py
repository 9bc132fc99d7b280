#!/usr/bin/python3
"""Real NetFlow exports decoded by flowdecode, checked record by record against tshark.

softflowd (-v 9 and -v 5) exports flows of a generated packet capture; nfcapd collects the v9
export and nfdump's nfreplay sends it again as v9 and v5; fprobe watches loopback traffic of our
own and exports v1, v5 and v7. The datagrams are caught by a UDP socket on 127.0.0.1, decoded by
`flowdecode raw` (one session over all datagrams of a run) and dissected by tshark; every record's
raw bytes and its addresses, ports, protocol and counters must agree.

Usage: exporters_test.py PATH_TO_FLOWDECODE
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from waits import free_port  # noqa: E402
import xml.etree.ElementTree as ET

TOOL = None

# tshark field -> NetFlow v9 field type.
V9_TYPES = {
    "cflow.octets": 1, "cflow.packets": 2, "cflow.protocol": 4, "cflow.tos": 5,
    "cflow.tcpflags": 6, "cflow.srcport": 7, "cflow.srcaddr": 8, "cflow.srcmask": 9,
    "cflow.inputint": 10, "cflow.dstport": 11, "cflow.dstaddr": 12, "cflow.dstmask": 13,
    "cflow.outputint": 14, "cflow.nexthop": 15, "cflow.srcas": 16, "cflow.dstas": 17,
}
# tshark field -> flowdecode key of a fixed-format record.
FIXED_KEYS = {
    "cflow.srcaddr": "src_addr", "cflow.dstaddr": "dst_addr", "cflow.nexthop": "next_hop",
    "cflow.inputint": "input", "cflow.outputint": "output", "cflow.packets": "packets",
    "cflow.octets": "bytes", "cflow.srcport": "src_port", "cflow.dstport": "dst_port",
    "cflow.protocol": "protocol", "cflow.tos": "tos", "cflow.tcpflags": "tcp_flags",
    "cflow.srcas": "src_as", "cflow.dstas": "dst_as", "cflow.srcmask": "src_mask",
    "cflow.dstmask": "dst_mask", "cflow.routersc": "router_sc",
}
# tshark fields shown in seconds -> flowdecode keys of uptime stamps in milliseconds.
FIXED_MS_KEYS = {"cflow.timestart": "first", "cflow.timeend": "last"}
TSHARK_PORT = 2055  # a port tshark dissects as cflow


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise unittest.SkipTest("not installed: " + ", ".join(missing))


def same(tshark_show, ours):
    if isinstance(ours, str):
        return tshark_show == ours
    return int(tshark_show, 0) == int(ours)


class Collector:
    """A UDP socket on loopback that keeps what exporters send it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.datagrams = []

    def drain(self, first_wait, quiet):
        """Receives until nothing came for `quiet` seconds (waiting up to `first_wait` for the first)."""
        self.sock.settimeout(first_wait)
        try:
            while True:
                data, _ = self.sock.recvfrom(65535)
                self.datagrams.append(data)
                self.sock.settimeout(quiet)
        except socket.timeout:
            pass
        return self.datagrams

    def close(self):
        self.sock.close()


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_udp_port():
    # Below the ephemeral range: no other test's socket takes it before it is used.
    return free_port()


def write_traffic(path):
    from scapy.all import Ether, IP, TCP, UDP, wrpcap
    packets = []
    for i in range(40):
        src, dst = "10.1.%d.%d" % (i // 8, i % 8 + 1), "192.0.2.%d" % (i % 5 + 10)
        for k in range(3):
            ip = IP(src=src, dst=dst, tos=0x20 * (i % 4))
            if i % 3 == 0:
                l4 = UDP(sport=10000 + i, dport=53) / (b"x" * (20 + i))
            else:
                l4 = TCP(sport=20000 + i, dport=443, flags="S" if k == 0 else "PA") / (b"y" * 10 * k)
            p = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / ip / l4
            p.time = 1700000000 + i * 0.01 + k * 0.001
            packets.append(p)
    wrpcap(path, packets)


def softflowd_export(workdir, version, collector_port):
    """softflowd reads the capture and exports its flows when told to shut down.

    Reading a capture file, softflowd waits on its control socket before it reads the packets,
    so a first command lets it read them all and "shutdown" then exports every flow."""
    pcap = os.path.join(workdir, "traffic.pcap")
    if not os.path.exists(pcap):
        write_traffic(pcap)
    ctl = os.path.join(workdir, "softflowd-%s.ctl" % version)
    proc = subprocess.Popen(
        ["softflowd", "-d", "-r", pcap, "-n", "127.0.0.1:%d" % collector_port, "-v", str(version),
         "-p", os.path.join(workdir, "softflowd.pid"), "-c", ctl],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for command in (b"statistics\n", b"shutdown\n"):
            deadline = time.monotonic() + 10
            while True:
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    c.connect(ctl)
                    break
                except OSError:
                    c.close()
                    if time.monotonic() > deadline or proc.poll() is not None:
                        raise
                    time.sleep(0.05)
            c.sendall(command)
            while c.recv(4096):
                pass
            c.close()
        proc.wait(timeout=10)
    finally:
        stop(proc)


def capture(export):
    """Runs `export(port)` against a fresh collector and returns the datagrams it caught."""
    collector = Collector()
    try:
        export(collector.port)
        return collector.drain(first_wait=5, quiet=1)
    finally:
        collector.close()


def decode(workdir, name, datagrams):
    paths = []
    for i, d in enumerate(datagrams):
        path = os.path.join(workdir, "%s-%03d.bin" % (name, i))
        with open(path, "wb") as f:
            f.write(d)
        paths.append(path)
    p = subprocess.run([TOOL, "raw", *paths], capture_output=True, text=True,
                       env={**os.environ, "TZ": "UTC"}, check=True)
    return [json.loads(line) for line in p.stdout.splitlines()]


def dissect(workdir, name, datagrams):
    """tshark's view: per datagram, its header fields and its flow records with their leaves."""
    from scapy.all import Ether, IP, UDP, Raw, wrpcap
    path = os.path.join(workdir, name + ".pcap")
    frames = []
    for i, d in enumerate(datagrams):
        f = (Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") /
             IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=40000, dport=TSHARK_PORT) / Raw(d))
        f.time = 1700000000 + i
        frames.append(f)
    wrpcap(path, frames)
    pdml = subprocess.run(["tshark", "-r", path, "-T", "pdml"], capture_output=True, check=True,
                          env={**os.environ, "TZ": "UTC"}).stdout
    packets = []
    for packet in ET.fromstring(pdml).iter("packet"):
        proto = next(p for p in packet.iter("proto") if p.get("name") == "cflow")
        header = {f.get("name"): f.get("show") for f in proto if f.tag == "field"}
        flows = []
        for node in proto.iter("field"):
            show = node.get("show") or ""
            # v9 records show as "Flow 3", fixed-format ones as "pdu 3/30".
            if node.get("name") == "" and (show.startswith("Flow ") or show.startswith("pdu ")):
                leaves = [(f.get("name"), f.get("show"), f.get("value")) for f in node.iter("field")
                          if (f.get("name") or "").startswith("cflow.")]
                flows.append({"hex": node.get("value"), "leaves": leaves})
        packets.append({"header": header, "flows": flows})
    return packets


class ExporterCase(unittest.TestCase):
    def setUp(self):
        need("tshark")
        try:
            import scapy.all  # noqa: F401
        except ImportError:
            self.skipTest("python3-scapy not installed")
        self.dir = tempfile.mkdtemp(prefix="exporters-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def check_v9(self, name, datagrams):
        self.assertGreater(len(datagrams), 0, "the exporter sent nothing")
        ours = decode(self.dir, name, datagrams)
        theirs = dissect(self.dir, name, datagrams)
        records = compared = 0
        for i, (o, t) in enumerate(zip(ours, theirs)):
            with self.subTest(datagram=i):
                self.assertNotIn("error", o)
                self.assertEqual(o["version"], 9)
                m = o["message"]
                self.assertEqual(m["header"]["count"], int(t["header"]["cflow.count"]))
                self.assertEqual(m["header"]["sequence"], int(t["header"]["cflow.sequence"]))
                data = [f for f in t["flows"] if any(n in ("cflow.srcaddr", "cflow.srcaddrv6")
                                                     for n, _, _ in f["leaves"])]
                options = [f for f in t["flows"] if f not in data]
                self.assertEqual([f["hex"] for f in data],
                                 ["".join(x["hex"] for x in r["fields"]) for r in m["data"]])
                self.assertEqual(
                    [f["hex"] for f in options],
                    ["".join(x["hex"] for x in r["scope_fields"] + r["fields"])
                     for r in m["options_data"]])
                for flow, record in zip(data, m["data"]):
                    by_type = {f["type"]: f for f in record["fields"]}
                    for leaf, show, _ in flow["leaves"]:
                        if leaf in V9_TYPES and V9_TYPES[leaf] in by_type:
                            field = by_type[V9_TYPES[leaf]]
                            self.assertTrue(same(show, field["value"]["value"]),
                                            (leaf, show, field))
                            compared += 1
                    records += 1
        self.assertGreater(records, 0)
        self.assertGreaterEqual(compared, 6 * records, "too few values compared")

    def check_fixed(self, name, datagrams, version):
        self.assertGreater(len(datagrams), 0, "the exporter sent nothing")
        ours = decode(self.dir, name, datagrams)
        theirs = dissect(self.dir, name, datagrams)
        records = compared = 0
        for i, (o, t) in enumerate(zip(ours, theirs)):
            with self.subTest(datagram=i):
                self.assertNotIn("error", o)
                self.assertEqual(o["version"], version)
                m = o["message"]
                self.assertEqual(m["header"]["count"], int(t["header"]["cflow.count"]))
                uptime = t["header"].get("cflow.sysuptime")
                if uptime is not None:
                    self.assertEqual(m["header"]["sys_uptime_ms"], round(float(uptime) * 1000))
                if "cflow.sequence" in t["header"]:
                    self.assertEqual(m["header"]["flow_sequence"], int(t["header"]["cflow.sequence"]))
                self.assertEqual(len(m["records"]), len(t["flows"]))
                for flow, record in zip(t["flows"], m["records"]):
                    for leaf, show, _ in flow["leaves"]:
                        if leaf in FIXED_KEYS and FIXED_KEYS[leaf] in record:
                            self.assertTrue(same(show, record[FIXED_KEYS[leaf]]),
                                            (leaf, show, record))
                            compared += 1
                        elif leaf in FIXED_MS_KEYS:
                            self.assertEqual(round(float(show) * 1000),
                                             record[FIXED_MS_KEYS[leaf]], (leaf, show, record))
                            compared += 1
                    records += 1
        self.assertGreater(records, 0)
        self.assertGreaterEqual(compared, 8 * records, "too few values compared")


class Softflowd(ExporterCase):
    def setUp(self):
        super().setUp()
        need("softflowd")

    def test_v9(self):
        datagrams = capture(lambda port: softflowd_export(self.dir, 9, port))
        self.check_v9("softflowd-v9", datagrams)

    def test_v5(self):
        datagrams = capture(lambda port: softflowd_export(self.dir, 5, port))
        self.check_fixed("softflowd-v5", datagrams, 5)


class Nfreplay(ExporterCase):
    @classmethod
    def setUpClass(cls):
        need("softflowd", "nfcapd", "nfreplay")
        try:
            import scapy.all  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-scapy not installed")
        # nfcapd stores softflowd's v9 export in a file that nfreplay then sends again.
        cls.store = tempfile.mkdtemp(prefix="nfcapd-")
        flowdir = os.path.join(cls.store, "flows")
        os.mkdir(flowdir)
        port = free_udp_port()
        nfcapd = subprocess.Popen(["nfcapd", "-w", flowdir, "-b", "127.0.0.1", "-p", str(port),
                                   "-t", "3600"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            softflowd_export(cls.store, 9, port)
            time.sleep(0.5)
        finally:
            stop(nfcapd)
        files = [f for f in os.listdir(flowdir) if f.startswith("nfcapd.")]
        if len(files) != 1:
            raise AssertionError("nfcapd stored %s" % os.listdir(flowdir))
        cls.flow_file = os.path.join(flowdir, files[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.store, ignore_errors=True)

    def replay(self, version):
        def export(port):
            subprocess.run(["nfreplay", "-r", self.flow_file, "-H", "127.0.0.1", "-p", str(port),
                            "-v", str(version)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return capture(export)

    def test_v9(self):
        self.check_v9("nfreplay-v9", self.replay(9))

    def test_v5(self):
        self.check_fixed("nfreplay-v5", self.replay(5), 5)


class Fprobe(ExporterCase):
    def setUp(self):
        super().setUp()
        need("fprobe")
        if os.geteuid() != 0:
            self.skipTest("fprobe captures on the loopback interface, which needs root")

    def probe(self, version):
        """fprobe watches UDP to a port of ours; it exports its flow cache when it stops."""
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 0))
        sink_port = sink.getsockname()[1]

        def export(port):
            proc = subprocess.Popen(
                ["fprobe", "-i", "lo", "-f", "udp and dst port %d" % sink_port, "-s", "1",
                 "-d", "60", "-e", "60", "-n", str(version), "-l", "2", "127.0.0.1:%d" % port],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(1.5)  # capture set up
                for i in range(5):
                    for k in range(i + 1):
                        src = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        src.bind(("127.0.0.%d" % (i + 2), 0))
                        src.sendto(b"z" * (10 * (i + 1) + k), ("127.0.0.1", sink_port))
                        src.close()
                time.sleep(1)
            finally:
                stop(proc)
        try:
            return capture(export)
        finally:
            sink.close()

    def test_versions(self):
        for version in (1, 5, 7):
            with self.subTest(version=version):
                self.check_fixed("fprobe-v%d" % version, self.probe(version), version)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
