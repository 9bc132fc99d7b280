#!/usr/bin/python3
"""sFlow v5 from pmacctd's sfprobe plugin, fed a capture written here, received on a loopback
port of our own, then parsed by `flowdecode sflow-parse`, counted by `flowdecode sflow-count` and
dissected by tshark. Exits 77 (skipped) when a tool cannot run on this machine.

Usage: pmacct_test.py PATH_TO_FLOWDECODE"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
TOOL = None


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


try:
    from scapy.all import ICMP, IP, TCP, UDP, Ether, IPv6, Raw, wrpcap
except ImportError:
    skip("python3-scapy is not installed")


# Explicit addresses: without them scapy tries to resolve the destination's MAC, which waits.
MAC = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")


def input_packets():
    """IPv4 TCP and ICMP, and IPv6 UDP, with the 5-tuples the samples must come from."""
    packets = []
    t = 1700000000.0
    for i in range(30):
        p = (MAC / IP(src="10.0.0.%d" % (i % 5 + 1), dst="10.1.0.1", tos=0x20)
             / TCP(sport=1000 + i, dport=80, flags="PA") / Raw(b"x" * 200))
        packets.append(p)
    for i in range(10):
        packets.append(MAC / IP(src="10.0.0.9", dst="10.1.0.2") / ICMP(type=8) / Raw(b"p" * 56))
    for i in range(20):
        packets.append(MAC / IPv6(src="2001:db8::1", dst="2001:db8::2")
                       / UDP(sport=53, dport=5353 + i) / Raw(b"y" * 60))
    for n, p in enumerate(packets):
        p.time = t + n * 0.01
    return packets


def tuple_of(p):
    if IP in p:
        src, dst, proto = p[IP].src, p[IP].dst, p[IP].proto
    else:
        src, dst, proto = p[IPv6].src, p[IPv6].dst, p[IPv6].nh
    if TCP in p:
        return (src, dst, proto, p[TCP].sport, p[TCP].dport)
    if UDP in p:
        return (src, dst, proto, p[UDP].sport, p[UDP].dport)
    return (src, dst, proto, p[ICMP].type * 256 + p[ICMP].code, p[ICMP].type * 256 + p[ICMP].code)


def expand_v6(text):
    return str(socket.inet_ntop(socket.AF_INET6, socket.inet_pton(socket.AF_INET6, text)))


class PmacctSflow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sflow-pmacct-")
        cls.reference = None
        cls.packets = input_packets()
        pcap = os.path.join(cls.dir, "in.pcap")
        wrpcap(pcap, cls.packets)

        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        conf = os.path.join(cls.dir, "pmacctd.conf")
        with open(conf, "w") as f:
            f.write("daemonize: false\n"
                    "pcap_savefile: %s\n"
                    "plugins: sfprobe\n"
                    "sfprobe_receiver: 127.0.0.1:%d\n"
                    "sfprobe_agentip: 127.0.0.1\n"
                    "sampling_rate: 1\n" % (pcap, port))
        run = subprocess.run(["pmacctd", "-f", conf], capture_output=True, text=True, timeout=60)
        cls.pmacct_log = run.stdout + run.stderr

        # The sfprobe plugin may still be flushing when pmacctd's core has exited; a loaded
        # machine stretches that, so the collection ends only after two quiet seconds.
        cls.datagrams = []
        sock.settimeout(2.0)
        try:
            while True:
                cls.datagrams.append(sock.recv(65535))
        except socket.timeout:
            pass
        sock.close()
        cls.files = []
        for n, d in enumerate(cls.datagrams):
            path = os.path.join(cls.dir, "dg%03d.bin" % n)
            with open(path, "wb") as f:
                f.write(d)
            cls.files.append(path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def flowdecode(self, command):
        p = subprocess.run([TOOL, command, *self.files], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return [json.loads(line) for line in p.stdout.splitlines()]

    @classmethod
    def tshark_counts(cls):
        """(flow samples, counter samples) of each datagram, by tshark's sFlow dissector."""
        if cls.reference is not None:
            return cls.reference
        out = os.path.join(cls.dir, "out.pcap")
        wrpcap(out, [MAC / IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=40000, dport=6343)
                     / Raw(d) for d in cls.datagrams])
        p = subprocess.run(["tshark", "-r", out, "-d", "udp.port==6343,sflow", "-T", "fields",
                            "-e", "sflow_245.sampletype"], capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        counts = []
        for line in p.stdout.splitlines():
            types = [int(t) for t in line.split(",") if t]
            counts.append((sum(t in (1, 3) for t in types), sum(t in (2, 4) for t in types)))
        cls.reference = counts
        return counts

    def test_exporter_produced_datagrams(self):
        self.assertTrue(self.datagrams, "pmacctd sent nothing:\n" + self.pmacct_log)

    def test_parser_counts_equal_tshark_and_no_errors(self):
        reference = self.tshark_counts()
        parsed = self.flowdecode("sflow-parse")
        self.assertEqual(len(parsed), len(reference))
        for got, (flows, counters) in zip(parsed, reference):
            with self.subTest(file=got["file"]):
                self.assertNotIn("error", got)
                self.assertEqual(got["warnings"], [])
                self.assertEqual(got["version"], 5)
                self.assertEqual(got["agent"], "127.0.0.1")
                self.assertEqual((got["flow_samples"], got["counter_samples"]), (flows, counters))
                # Every sampled packet carries IP, so every flow sample is passed on.
                self.assertEqual(len(got["samples"]), flows)

    def test_sample_count_equals_tshark(self):
        reference = self.tshark_counts()
        counted = self.flowdecode("sflow-count")
        self.assertEqual([(c["flows"], c["counters"]) for c in counted], reference)
        for c in counted:
            self.assertNotIn("error", c)

    def test_samples_come_from_the_capture(self):
        wanted = set()
        for p in self.packets:
            src, dst, proto, sport, dport = tuple_of(p)
            if ":" in src:
                src, dst = expand_v6(src), expand_v6(dst)
            wanted.add((src, dst, proto, sport, dport))
        seen = 0
        for datagram in self.flowdecode("sflow-parse"):
            for s in datagram["samples"]:
                src, dst = s["src"], s["dst"]
                if ":" in src:
                    src, dst = expand_v6(src), expand_v6(dst)
                self.assertIn((src, dst, s["protocol"], s["src_port"], s["dst_port"]), wanted)
                self.assertEqual(s["header_protocol"], 1)
                seen += 1
        self.assertGreater(seen, len(self.packets) // 2)


def main():
    global TOOL
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    TOOL = sys.argv.pop(1)
    for tool in ("pmacctd", "tshark"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
