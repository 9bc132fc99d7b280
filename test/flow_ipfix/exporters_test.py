#!/usr/bin/python3
"""NetFlow v9 and IPFIX from a real exporter, and sampled frames of element 315, through the
client's IPFIX and NetFlow v9 decoder.

Usage: exporters_test.py PATH_TO_FLOWDECODE

The capture of the NetFlow v5 test (test/flow_v5) is written with scapy; softflowd reads it offline
and exports it as NetFlow v9 (-v 9) and as IPFIX (-v 10), and pmacctd's nfprobe plugin replays
it as IPFIX, each to a UDP socket on 127.0.0.1;
`flowdecode v9|ipfix` decodes the datagrams and the records must hold the flows that tshark
reads from the capture. Frames built with scapy are sent inside IPFIX messages as element 315
(dataLinkFrameSection) and must come back as the records their headers describe.
"""
import importlib.util
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None
HERE = os.path.dirname(os.path.abspath(__file__))
COLUMNS = {"dscp": 1, "flow_start_timestamp": 2, "flow_end_timestamp": 3, "flow_duration": 4,
           "device_sample_rate": 5}


def v5_test_module():
    """The capture and tshark reading of the NetFlow v5 exporter test."""
    spec = importlib.util.spec_from_file_location(
        "flow_v5_exporters", os.path.join(HERE, "..", "flow_v5", "exporters_test.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def have_scapy():
    try:
        import scapy.all  # noqa: F401
        return True
    except ImportError:
        return False


def decode(kind, datagrams, directory, prefix):
    files = []
    for i, d in enumerate(datagrams):
        path = os.path.join(directory, f"{prefix}{i:03d}.bin")
        with open(path, "wb") as f:
            f.write(d)
        files.append(path)
    p = subprocess.run([TOOL, kind, "-columns", ",".join(f"{k}={v}" for k, v in COLUMNS.items()),
                        *files], capture_output=True, text=True, timeout=60)
    return p.returncode, [json.loads(line) for line in p.stdout.splitlines()], p.stderr


def customs(record):
    by_id = {c["id"]: next(iter(c["value"].values())) for c in record["custom"] or []}
    return {name: by_id.get(i) for name, i in COLUMNS.items()}


def log_messages(stderr):
    return [json.loads(line)["m"] for line in stderr.splitlines() if line.startswith("{")]


def ipfix_message(sets, odid=1, export_time=1700000000):
    body = b"".join(struct.pack(">HH", sid, len(b) + 4) + b for sid, b in sets)
    return struct.pack(">HHIII", 10, 16 + len(body), export_time, 1, odid) + body


def ipfix_template(tid, fields):
    return struct.pack(">HH", tid, len(fields)) + b"".join(struct.pack(">HH", *f) for f in fields)


def variable(data):
    if len(data) < 255:
        return bytes([len(data)]) + data
    return b"\xff" + struct.pack(">H", len(data)) + data


class Softflowd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not have_scapy():
            raise unittest.SkipTest("python3-scapy is not installed")
        for tool in ("tshark", "softflowd"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed")
        cls.v5 = v5_test_module()
        cls.dir = tempfile.TemporaryDirectory()
        cls.pcap = os.path.join(cls.dir.name, "flows.pcap")
        cls.v5.write_capture(cls.pcap)
        cls.flows = cls.v5.tshark_flows(cls.pcap)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def export(self, version):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        datagrams = []
        with sock:
            # -a: times follow the capture; uptime 0 is its first packet.
            subprocess.run(["softflowd", "-r", self.pcap, "-n", f"127.0.0.1:{port}", "-v",
                            str(version), "-d", "-a", "-c", "none", "-p",
                            os.path.join(self.dir.name, "pid")],
                           capture_output=True, check=True, timeout=30)
            sock.settimeout(0.5)
            try:
                while True:
                    datagrams.append(sock.recv(65535))
            except socket.timeout:
                pass
        self.assertTrue(datagrams, "softflowd sent nothing")
        return datagrams

    def check(self, kind, version):
        datagrams = self.export(version)
        code, records, err = decode(kind, datagrams, self.dir.name, kind)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(records), len(self.flows), err)
        by_key = {self.v5.record_key(r): r for r in records}
        lead = min(self.flows.values(), key=lambda f: f["first"])
        got = {}
        for key, want in self.flows.items():
            if want["icmp"]:
                port = want["icmp"][0] << 8 | want["icmp"][1]
                key = key[:3] + (port, port)
            with self.subTest(flow=key):
                self.assertIn(key, by_key, "no record of the flow")
                r = by_key[key]
                self.assertEqual(r["inPkts"], want["pkts"])
                self.assertEqual(r["inBytes"], want["bytes"])
                self.assertEqual(r["tos"], want["tos"])
                self.assertEqual((r["inputPort"], r["outputPort"]), (0, 0))
                self.assertEqual(r["appProtocol"], 0xFFFFFFFF)
                self.assertEqual(r["sampleRate"], 0)
                c = customs(r)
                self.assertEqual(c["dscp"], want["tos"] >> 2)
                self.assertIsNone(c["device_sample_rate"])
                got[key] = (want, c)
        return datagrams, got, lead

    def test_v9(self):
        _, got, lead = self.check("v9", 9)
        for key, (want, c) in got.items():
            with self.subTest(flow=key):
                if want is lead:
                    # Uptime 0 at the first packet reads as absent times.
                    self.assertEqual((c["flow_start_timestamp"], c["flow_end_timestamp"],
                                      c["flow_duration"]), (0, 0, 0))
                    continue
                self.assertEqual(c["flow_start_timestamp"], want["first"] * 1000)
                self.assertEqual(c["flow_end_timestamp"], want["last"] * 1000)
                self.assertEqual(c["flow_duration"], (want["last"] - want["first"]) * 1000)

    def test_ipfix(self):
        datagrams, got, lead = self.check("ipfix", 10)
        export_time = struct.unpack(">I", datagrams[0][4:8])[0]
        for key, (want, c) in got.items():
            with self.subTest(flow=key):
                if want is lead:
                    self.assertEqual((c["flow_start_timestamp"], c["flow_end_timestamp"],
                                      c["flow_duration"]), (0, 0, 0))
                    continue
                # The data records carry uptimes only: the flow ends at the export time and
                # lasts as long as its uptimes say.
                duration = (want["last"] - want["first"]) * 1000
                self.assertEqual(c["flow_end_timestamp"], export_time * 1000000)
                self.assertEqual(c["flow_duration"], duration)
                self.assertEqual(c["flow_start_timestamp"], export_time * 1000000 - duration)


class Pmacct(unittest.TestCase):
    """pmacct's IPFIX probe (pmacctd with its nfprobe plugin) over the same capture."""

    REPLAYS = 3  # pmacctd flushes its flows reliably only while it still reads the file

    @classmethod
    def setUpClass(cls):
        if not have_scapy():
            raise unittest.SkipTest("python3-scapy is not installed")
        for tool in ("tshark", "pmacctd"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed")
        cls.v5 = v5_test_module()
        cls.dir = tempfile.TemporaryDirectory()
        cls.pcap = os.path.join(cls.dir.name, "flows.pcap")
        cls.v5.write_capture(cls.pcap)
        cls.flows = cls.v5.tshark_flows(cls.pcap)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def key(self, flow_key, want):
        if want["icmp"]:
            # The probe puts type and code into the destination port only.
            return flow_key[:3] + (0, want["icmp"][0] << 8 | want["icmp"][1])
        return flow_key

    def totals(self, records):
        out = {}
        for r in records:
            c = customs(r)
            t = out.setdefault(self.v5.record_key(r), {"pkts": 0, "bytes": 0, "start": None,
                                                        "end": 0})
            t["pkts"] += r["inPkts"]
            t["bytes"] += r["inBytes"]
            start = c["flow_start_timestamp"]
            t["start"] = start if t["start"] is None else min(t["start"], start)
            t["end"] = max(t["end"], c["flow_end_timestamp"])
        return out

    def test_ipfix_probe(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        conf = os.path.join(self.dir.name, "pmacctd.conf")
        with open(conf, "w") as f:
            f.write(f"""daemonize: false
pcap_savefile: {self.pcap}
pcap_savefile_delay: 1
pcap_savefile_replay: {self.REPLAYS}
plugins: nfprobe
nfprobe_receiver: 127.0.0.1:{port}
nfprobe_version: 10
nfprobe_timeouts: general=1:maxlife=1:tcp=1:udp=1:icmp=1:expint=1:tcp.rst=1:tcp.fin=1
plugin_buffer_size: 64
plugin_pipe_size: 65536
aggregate: src_host, dst_host, src_port, dst_port, proto, tos
""")
        probe = subprocess.Popen(["pmacctd", "-f", conf], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        datagrams = []
        want = {self.key(k, w): w for k, w in self.flows.items()}
        deadline = time.monotonic() + 60
        totals = {}
        try:
            sock.settimeout(0.5)
            # Until every flow has arrived with all its packets, or the deadline passes.
            while time.monotonic() < deadline:
                try:
                    datagrams.append(sock.recv(65535))
                except socket.timeout:
                    if not datagrams:
                        continue
                    _, records, _ = decode("ipfix", datagrams, self.dir.name, "pmacct")
                    totals = self.totals(records)
                    if all(k in totals and totals[k]["pkts"] >= w["pkts"] * self.REPLAYS
                           for k, w in want.items()):
                        break
        finally:
            os.killpg(probe.pid, signal.SIGTERM)
            probe.wait(timeout=30)
            sock.close()
        self.assertTrue(datagrams, "pmacctd sent nothing")
        for key, w in want.items():
            with self.subTest(flow=key):
                self.assertIn(key, totals, "no record of the flow")
                t = totals[key]
                self.assertEqual(t["pkts"], w["pkts"] * self.REPLAYS)
                self.assertEqual(t["bytes"], w["bytes"] * self.REPLAYS)
                # Absolute flow times in milliseconds: the capture's own.
                self.assertEqual(t["start"], w["first"] * 1000)
                self.assertEqual(t["end"], w["last"] * 1000)


class Frames(unittest.TestCase):
    """Element 315 frames built with scapy, each the data record of one IPFIX message."""

    @classmethod
    def setUpClass(cls):
        if not have_scapy():
            raise unittest.SkipTest("python3-scapy is not installed")
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_frames(self, frames, with_size=False):
        fields = [(312, 2), (315, 65535)] if with_size else [(315, 65535)]
        messages = [ipfix_message([(2, ipfix_template(256, fields))])]
        for frame in frames:
            record = (struct.pack(">H", len(frame)) if with_size else b"") + variable(frame)
            messages.append(ipfix_message([(256, record)]))
        code, records, err = decode("ipfix", messages, self.dir.name, "frame")
        self.assertEqual(code, 0, err)
        return records, log_messages(err)

    def test_frames(self):
        from scapy.all import IP, IPv6, TCP, UDP, Dot1Q, Ether, raw
        from scapy.contrib.mpls import MPLS
        eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
        ip = IP(src="10.0.0.1", dst="10.0.0.2", tos=0xB8)
        tcp = TCP(sport=443, dport=51000, flags="PA")
        cases = [
            ("ethernet ipv4 tcp", raw(eth / ip / tcp / (b"x" * 6)),
             {"ipv4SrcAddr": 0x0A000001, "ipv4DstAddr": 0x0A000002, "protocol": 6,
              "l4SrcPort": 443, "l4DstPort": 51000, "tcpFlags": 0x18, "tos": 0xB8,
              "srcEthMac": 0x020000000001, "dstEthMac": 0x020000000002, "vlanIn": 0}),
            # Tag control 0x2064: priority 1, VLAN 100.
            ("802.1Q", raw(eth / Dot1Q(prio=1, vlan=100) / ip / tcp),
             {"vlanIn": 100, "ipv4SrcAddr": 0x0A000001, "l4SrcPort": 443, "protocol": 6}),
            ("two MPLS labels", raw(eth / MPLS(label=16001, s=0) / MPLS(label=16002, s=1) / ip /
                                    UDP(sport=53, dport=5353)),
             {"ipv4DstAddr": 0x0A000002, "protocol": 17, "l4SrcPort": 53, "l4DstPort": 5353}),
            ("ipv6 udp", raw(eth / IPv6(src="2001:db8::1", dst="2001:db8::2") /
                             UDP(sport=4000, dport=4001)),
             {"protocol": 17, "l4SrcPort": 4000, "l4DstPort": 4001, "tos": 0}),
            # Options are skipped by the header length: the ports are those of TCP.
            ("ipv4 with options", raw(eth / IP(src="10.0.0.1", dst="10.0.0.2",
                                               options=[b"\x01\x01\x01\x00"]) / tcp),
             {"protocol": 6, "l4SrcPort": 443, "l4DstPort": 51000}),
            # A fragment that is not the first carries no transport header.
            ("later fragment", raw(eth / IP(src="10.0.0.1", dst="10.0.0.2", proto=17, frag=10) /
                                   (b"\x11\x22\x33\x44" * 4)),
             {"protocol": 17, "l4SrcPort": 0, "l4DstPort": 0}),
            # The hop-by-hop header is followed to the UDP header.
            ("ipv6 extension header", raw(eth / IPv6(src="2001:db8::1", dst="2001:db8::2", nh=0) /
                                          bytes([17, 0, 1, 4, 0, 0, 0, 0]) /
                                          UDP(sport=7000, dport=7001)),
             {"protocol": 17, "l4SrcPort": 7000, "l4DstPort": 7001}),
        ]
        records, logs = self.run_frames([c[1] for c in cases])
        self.assertEqual(len(records), len(cases))
        for (name, frame, want), r in zip(cases, records):
            with self.subTest(frame=name):
                for k, v in want.items():
                    self.assertEqual(r[k], v, k)
                self.assertEqual(r["inPkts"], 1)
                self.assertEqual(r["inBytes"], len(frame))
        ipv6 = records[3]
        self.assertIsNotNone(ipv6["ipv6SrcAddr"])
        self.assertEqual(logs.count("Parsed ipfix field 315 (dataLinkFrameSection) but flow "
                                    "missing field 312 (dataLinkFrameSize"), 1)

    def test_frame_size_element_keeps_its_count(self):
        from scapy.all import IP, TCP, Ether, raw
        frame = raw(Ether() / IP(src="10.0.0.1", dst="10.0.0.2") / TCP())
        records, logs = self.run_frames([frame], with_size=True)
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["inBytes"], len(frame))
        self.assertFalse([m for m in logs if m.startswith("Parsed ipfix field 315")])

    def test_short_frame(self):
        records, logs = self.run_frames([bytes(13)])
        self.assertEqual(records, [])
        self.assertIn("error parsing 315 field: len(data) not large enough. Can not contain "
                      "ethernet header. Len: 13", logs)


class StartUp(unittest.TestCase):
    def test_rate_zero(self):
        p = subprocess.run([TOOL, "ipfix", "-rate", "0", os.devnull], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn("configured sample rate must be greater than zero, but got 0", p.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
