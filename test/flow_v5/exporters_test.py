#!/usr/bin/python3
"""NetFlow v5 from real exporters through the client's v5 decoder.

Usage: exporters_test.py PATH_TO_FLOWDECODE

A capture of a few IPv4 flows is written with scapy; softflowd reads it offline and fprobe
captures it replayed on the loopback interface of a network namespace of its own. Each exporter
sends its datagrams to a UDP socket on 127.0.0.1; `flowdecode v5` decodes them and the records
must hold the flows that tshark reads from the capture.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None
T0 = 1700000000.0
COLUMNS = {"dscp": 1, "flow_start_timestamp": 2, "flow_end_timestamp": 3, "flow_duration": 4,
           "device_sample_rate": 5}


def ip_number(text):
    return int.from_bytes(socket.inet_aton(text), "big")


def have_scapy():
    try:
        import scapy.all  # noqa: F401
        return True
    except ImportError:
        return False


def write_capture(path):
    """The flows of the test. The first packet is a flow of its own: exporters that count their
    uptime from the capture's first packet stamp it 0, which marks absent times."""
    from scapy.all import ICMP, IP, TCP, UDP, Ether, wrpcap
    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    timed = [
        (0.0, IP(src="127.1.0.100", dst="127.2.0.100") / UDP(sport=999, dport=999) / b"lead"),
        (0.5, IP(src="127.1.0.1", dst="127.2.0.1", tos=0x20) / TCP(sport=40001, dport=8080, flags="S")),
        (1.0, IP(src="127.1.0.1", dst="127.2.0.1", tos=0x20) / TCP(sport=40001, dport=8080, flags="PA") / (b"x" * 100)),
        (1.5, IP(src="127.1.0.1", dst="127.2.0.1", tos=0x20) / TCP(sport=40001, dport=8080, flags="PA") / (b"x" * 300)),
        (1.25, IP(src="127.1.0.2", dst="127.2.0.2", tos=0xB9) / UDP(sport=40002, dport=5353) / (b"y" * 20)),
        (1.75, IP(src="127.1.0.2", dst="127.2.0.2", tos=0xB9) / UDP(sport=40002, dport=5353) / (b"y" * 40)),
        (2.0, IP(src="127.1.0.3", dst="127.2.0.3") / ICMP(type=8, code=0) / b"ping"),
        (3.0, IP(src="127.1.0.4", dst="127.2.0.4") / ICMP(type=3, code=3) / b"unreach"),
    ]
    packets = []
    for offset, ip in sorted(timed, key=lambda x: x[0]):
        p = eth / ip
        p.time = T0 + offset
        packets.append(p)
    wrpcap(path, packets)


def tshark_flows(path):
    """Flows of the capture as tshark reads it, by (src, dst, proto, sport, dport)."""
    fields = ["frame.time_epoch", "ip.src", "ip.dst", "ip.proto", "ip.len", "ip.dsfield",
              "tcp.srcport", "tcp.dstport", "udp.srcport", "udp.dstport", "icmp.type", "icmp.code"]
    cmd = ["tshark", "-r", path, "-T", "fields", "-E", "separator=,", "-E", "occurrence=f"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    flows = {}
    for line in out.splitlines():
        t, src, dst, proto, length, ds, tsp, tdp, usp, udp_, itype, icode = line.split(",")
        proto = int(proto)
        if proto == 6:
            sport, dport = int(tsp), int(tdp)
        elif proto == 17:
            sport, dport = int(usp), int(udp_)
        else:
            # ICMP: type and code in both ports, as the decoder writes them.
            sport = dport = int(itype) << 8 | int(icode)
        key = (ip_number(src), ip_number(dst), proto, sport, dport)
        ms = round(float(t) * 1000)
        f = flows.setdefault(key, {"pkts": 0, "bytes": 0, "tos": int(ds, 16), "first": ms, "last": ms,
                                   "icmp": (int(itype), int(icode)) if proto == 1 else None})
        f["pkts"] += 1
        f["bytes"] += int(length)
        f["first"] = min(f["first"], ms)
        f["last"] = max(f["last"], ms)
    return flows


def decode(files):
    p = subprocess.run([TOOL, "v5", "-columns", ",".join(f"{k}={v}" for k, v in COLUMNS.items()),
                        *files], capture_output=True, text=True)
    records = [json.loads(line) for line in p.stdout.splitlines()]
    return p.returncode, records, p.stderr


def customs(record):
    by_id = {c["id"]: next(iter(c["value"].values())) for c in record["custom"]}
    return {name: by_id.get(i) for name, i in COLUMNS.items()}


def record_key(r):
    return (r["ipv4SrcAddr"], r["ipv4DstAddr"], r["protocol"], r["l4SrcPort"], r["l4DstPort"])


def wait_for_datagrams(sock, want, deadline, keep_going=None):
    """Receives datagrams until `want` (a set of source addresses) has been seen in their records or
    the deadline passes; `keep_going` runs between receives."""
    got = []
    seen = set()
    sock.settimeout(0.05)
    while time.monotonic() < deadline and not want <= seen:
        try:
            d = sock.recv(65535)
        except socket.timeout:
            if keep_going:
                keep_going()
            continue
        got.append(d)
        count = int.from_bytes(d[2:4], "big")
        for i in range(min(count, (len(d) - 24) // 48)):
            r = d[24 + 48 * i:72 + 48 * i]
            seen.add(int.from_bytes(r[0:4], "big"))
    return got, seen


class Exporters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not have_scapy():
            raise unittest.SkipTest("python3-scapy is not installed")
        if shutil.which("tshark") is None:
            raise unittest.SkipTest("tshark is not installed")
        cls.dir = tempfile.TemporaryDirectory()
        cls.pcap = os.path.join(cls.dir.name, "flows.pcap")
        write_capture(cls.pcap)
        cls.flows = tshark_flows(cls.pcap)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def save(self, datagrams, prefix):
        files = []
        for i, d in enumerate(datagrams):
            path = os.path.join(self.dir.name, f"{prefix}{i:03d}.bin")
            with open(path, "wb") as f:
                f.write(d)
            files.append(path)
        return files

    def check_common(self, records, input_port, output_port, icmp_port):
        """Checks the records of the capture's flows; gives them by the capture's flow key.
        `icmp_port` is how the exporter puts an ICMP type and code into the port fields."""
        by_key = {}
        for r in records:
            by_key.setdefault(record_key(r), []).append(r)
        out = {}
        for flow_key, want in self.flows.items():
            key = flow_key
            if want["icmp"]:
                port = icmp_port(*want["icmp"])
                key = flow_key[:3] + (port, port)
            with self.subTest(flow=key):
                self.assertIn(key, set(by_key), "no record of the flow")
                self.assertEqual(len(by_key[key]), 1)
                r = by_key[key][0]
                self.assertEqual(r["inPkts"], want["pkts"])
                self.assertEqual(r["inBytes"], want["bytes"])
                self.assertEqual(r["tos"], want["tos"])
                self.assertEqual(r["inputPort"], input_port)
                self.assertEqual(r["outputPort"], output_port)
                self.assertEqual(r["appProtocol"], 0xFFFFFFFF)
                c = customs(r)
                self.assertEqual(c["dscp"], (want["tos"] >> 2) or None)
                out[flow_key] = r
        return out

    def test_softflowd(self):
        if shutil.which("softflowd") is None:
            self.skipTest("softflowd is not installed")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        with sock:
            # -a: times follow the capture; uptime 0 is its first packet.
            subprocess.run(["softflowd", "-r", self.pcap, "-n", f"127.0.0.1:{port}", "-v", "5",
                            "-d", "-a", "-c", "none", "-p", os.path.join(self.dir.name, "pid")],
                           capture_output=True, check=True, timeout=30)
            datagrams, _ = wait_for_datagrams(sock, set(), time.monotonic())
            sock.settimeout(0.5)
            try:
                while True:
                    datagrams.append(sock.recv(65535))
            except socket.timeout:
                pass
        self.assertTrue(datagrams)
        code, records, err = decode(self.save(datagrams, "softflowd"))
        self.assertEqual(code, 0, err)
        self.assertEqual(len(records), len(self.flows))
        got = self.check_common(records, 0, 0, lambda t, c: t << 8 | c)
        lead = min(self.flows.values(), key=lambda f: f["first"])
        for key, want in self.flows.items():
            with self.subTest(flow=key):
                self.assertIn(key, got)
                c = customs(got[key])
                if want is lead:
                    # Uptime 0 at the first packet reads as absent times.
                    self.assertEqual((c["flow_start_timestamp"], c["flow_end_timestamp"],
                                      c["flow_duration"]), (0, 0, 0))
                    continue
                self.assertEqual(c["flow_start_timestamp"], want["first"] * 1000)
                self.assertEqual(c["flow_end_timestamp"], want["last"] * 1000)
                self.assertEqual(c["flow_duration"], (want["last"] - want["first"]) * 1000)
                self.assertEqual(c["device_sample_rate"], 1)

    def test_fprobe(self):
        if shutil.which("fprobe") is None:
            self.skipTest("fprobe is not installed")
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed: fprobe needs a network namespace of its own")
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a network namespace for fprobe: "
                          + probe.stderr.decode(errors="replace").strip())
        out = os.path.join(self.dir.name, "fprobe")
        os.mkdir(out)
        before_ms = time.time() * 1000
        child = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__),
                                "--fprobe-child", self.pcap, out],
                               capture_output=True, text=True, timeout=120)
        after_ms = time.time() * 1000
        self.assertEqual(child.returncode, 0, child.stdout + child.stderr)
        files = sorted(os.path.join(out, f) for f in os.listdir(out))
        code, records, err = decode(files)
        self.assertEqual(code, 0, err)
        # fprobe's fill-up flows come from 127.1.0.200; the capture's flows are compared alone.
        ours = [r for r in records if r["ipv4SrcAddr"] != ip_number("127.1.0.200")]
        # fprobe writes only the ICMP code into the port.
        got = self.check_common(ours, 3, 7, lambda t, c: c)
        self.assertEqual(len(ours), len(self.flows))
        for key in got:
            with self.subTest(flow=key):
                c = customs(got[key])
                start, end = c["flow_start_timestamp"], c["flow_end_timestamp"]
                # Live capture: the times fall inside the run and agree with each other.
                self.assertLessEqual(before_ms * 1000 - 1e6, start)
                self.assertLessEqual(start, end)
                self.assertLessEqual(end, after_ms * 1000 + 1e6)
                self.assertEqual(c["flow_duration"], end - start)


def fprobe_child(pcap, out):
    """Runs inside a new network namespace: replays the capture on its loopback interface to
    fprobe and writes each datagram fprobe sends into `out`."""
    from scapy.all import IP, UDP, Ether, raw, rdpcap
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    collector.bind(("127.0.0.1", 0))
    port = collector.getsockname()[1]
    # Only packets from 127.1.0.0/16: the kernel's answers to the replayed packets are left out.
    fprobe = subprocess.Popen(["fprobe", "-l", "2:zytest", "-i", "lo", "-p", "-f",
                               "src net 127.1.0.0/16", "-s", "1", "-d", "1", "-e", "60",
                               "-x", "3:7", f"127.0.0.1:{port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wire = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    wire.bind(("lo", 0))
    filler = iter(range(1, 60000))
    eth = Ether(src="00:00:00:00:00:00", dst="00:00:00:00:00:00")

    def send_filler():
        # fprobe sends a datagram once it holds 30 expired flows; one-packet flows fill it up.
        wire.send(raw(eth / IP(src="127.1.0.200", dst="127.2.0.200") /
                      UDP(sport=next(filler), dport=9) / b"fill"))

    deadline = time.monotonic() + 30
    try:
        # Ready when a first fill-up datagram arrives: fprobe is capturing.
        ready, _ = wait_for_datagrams(collector, {ip_number("127.1.0.200")}, deadline,
                                      send_filler)
        packets = rdpcap(pcap)
        want = set()
        for p in packets:
            wire.send(raw(p))
            ip = p[IP]
            want.add(ip_number(ip.src))
        datagrams, seen = wait_for_datagrams(collector, want, deadline, send_filler)
    finally:
        fprobe.terminate()
        fprobe.wait()
    for i, d in enumerate(datagrams):
        with open(os.path.join(out, f"{i:03d}.bin"), "wb") as f:
            f.write(d)
    missing = want - seen
    if missing:
        print("fprobe exported no record for", sorted(missing), file=sys.stderr)
        return 1
    return 0


class Crafted(unittest.TestCase):
    def test_rejected_datagrams(self):
        cases = [
            (bytes.fromhex("0009") + bytes(70), "invalid version field: 9"),
            (bytes.fromhex("0005001f") + bytes(68), "INVALID # flows: 31"),
            (bytes.fromhex("00050002") + bytes(96),
             "flow count does not match packet length:  2 flows should occupy 120 bytes, "
             "but packet has 100"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for i, (datagram, message) in enumerate(cases):
                with self.subTest(message=message):
                    path = os.path.join(d, f"{i}.bin")
                    with open(path, "wb") as f:
                        f.write(datagram)
                    code, records, err = decode([path])
                    self.assertEqual(code, 1)
                    self.assertEqual(records, [])
                    self.assertEqual([json.loads(l)["m"] for l in err.splitlines()], [message])


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--fprobe-child":
        sys.exit(fprobe_child(sys.argv[2], sys.argv[3]))
    TOOL = sys.argv.pop(1)
    unittest.main()
