#!/usr/bin/python3
"""The client of one sFlow device, end to end: pmacctd's sfprobe plugin samples a capture written
here (1 in 1) and exports sFlow v5 to a relay of ours, which keeps every datagram and forwards it
to `zyproxy -type=sflow`; the client uploads to the ingest stand-in, and the records read back
with bvfcat must be one per flow sample, each equal to its packet of the capture. tshark reads
the relayed datagrams for the count of flow samples and their frame lengths. A second client
with -sflow_drop_egress gets crafted datagrams holding an egress sample. Exits 77 (skipped) when
a tool cannot run on this machine.

Usage: client_test.py ZYPROXY BVFCAT FAKE_SERVICE_PY"""
import base64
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from waits import free_port_pair  # noqa: E402

SKIP = 77
ZYPROXY = BVFCAT = FAKE = None

try:
    from scapy.all import ICMP, IP, TCP, UDP, Dot1Q, Ether, IPv6, Raw, raw, wrpcap
except ImportError:
    print("SKIP: python3-scapy is not installed")
    sys.exit(SKIP)

MAC = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
COLUMNS = {"APP": 3, "dscp": 11, "ecn": 12, "device_sample_rate": 13}


def capture_packets():
    """Every packet has a 5-tuple of its own, so that a record names its packet."""
    packets = []
    for i in range(12):
        packets.append(Ether(**MAC) / IP(src="10.0.0.%d" % (i + 1), dst="10.1.0.1", tos=0xB9)
                       / TCP(sport=1000 + i, dport=443, flags="PA") / Raw(b"x" * (100 + i)))
    for i in range(4):
        packets.append(Ether(**MAC) / IP(src="10.0.0.%d" % (90 + i), dst="10.1.0.2")
                       / ICMP(type=8, seq=i) / Raw(b"p" * 56))
    for i in range(6):
        packets.append(Ether(**MAC) / IPv6(src="2001:db8::1", dst="2001:db8::2")
                       / UDP(sport=53, dport=5300 + i) / Raw(b"y" * 60))
    for i in range(3):
        packets.append(Ether(**MAC) / Dot1Q(vlan=300) / IP(src="10.0.3.1", dst="10.1.3.1")
                       / UDP(sport=7000 + i, dport=9) / Raw(b"v" * 30))
    for n, p in enumerate(packets):
        p.time = 1700000000.0 + n * 0.01
    return packets


def mac_number(text):
    return int(text.replace(":", ""), 16)


def packet_key(p):
    if IP in p:
        src = int.from_bytes(socket.inet_aton(p[IP].src), "big")
        dst = int.from_bytes(socket.inet_aton(p[IP].dst), "big")
        proto = p[IP].proto
    else:
        src = base64.b64encode(socket.inet_pton(socket.AF_INET6, p[IPv6].src)).decode()
        dst = base64.b64encode(socket.inet_pton(socket.AF_INET6, p[IPv6].dst)).decode()
        proto = p[IPv6].nh
    if TCP in p:
        ports = (p[TCP].sport, p[TCP].dport)
    elif UDP in p:
        ports = (p[UDP].sport, p[UDP].dport)
    else:
        ports = (p[ICMP].type * 256 + p[ICMP].code,) * 2
    return (src, dst, proto) + ports


def record_key(r):
    if r["ipv4SrcAddr"] or r["ipv4DstAddr"]:
        return (r["ipv4SrcAddr"], r["ipv4DstAddr"], r["protocol"], r["l4SrcPort"],
                r["l4DstPort"])
    return (r["ipv6SrcAddr"], r["ipv6DstAddr"], r["protocol"], r["l4SrcPort"], r["l4DstPort"])


class Client:
    """The ingest stand-in and one client process uploading to it."""

    def __init__(self, workdir, name, extra=()):
        self.dir = workdir
        self.record = os.path.join(workdir, name + "-requests.jsonl")
        script = os.path.join(workdir, name + "-script.json")
        with open(script, "w") as f:
            f.write("{}")
        self.ingest = subprocess.Popen([sys.executable, FAKE, "ingest", "--script", script,
                                        "--record", self.record],
                                       stdout=subprocess.PIPE, text=True)
        line = self.ingest.stdout.readline()
        assert line.startswith("PORT "), line
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])
        # The flow port and the one above it, the client's HTTP port: both free, below the
        # ephemeral range, where no other test's connection takes them meanwhile.
        self.port = free_port_pair()
        self.log_path = os.path.join(workdir, name + "-client.log")
        self.log = open(self.log_path, "w")
        cols = ",".join("%s=%d" % kv for kv in COLUMNS.items())
        self.proc = subprocess.Popen(
            [ZYPROXY, "-type=sflow", "-host=127.0.0.1", "-port=%d" % self.port,
             "-client_id=7:edge:42", "-custom_cols=" + cols, "-sample_rate=1",
             "-servers=" + self.base, "-api_email=ops@example.com", "-api_token=tok",
             "-logstash=DISABLE", "-metrics=none", "-stdout", "-dump=100", "-healthcheck=off", *extra],
            stdout=self.log, stderr=subprocess.STDOUT)

    def wait_log(self, text, limit=20):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with open(self.log_path) as f:
                if text in f.read():
                    return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def send(self, datagrams):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for d in datagrams:
            s.sendto(d, ("127.0.0.1", self.port))
            time.sleep(0.001)
        s.close()

    def uploaded(self):
        records = []
        if not os.path.exists(self.record):
            return records
        with open(self.record) as f:
            for line in f:
                req = json.loads(line)
                if req["path"] != "/bvf":
                    continue
                body = base64.b64decode(req["body_b64"])
                p = subprocess.run([BVFCAT], input=body, capture_output=True, check=True)
                records += [json.loads(l) for l in p.stdout.decode().splitlines()]
        return records

    def wait_records(self, n, limit=20):
        deadline = time.monotonic() + limit
        records = self.uploaded()
        while len(records) < n and time.monotonic() < deadline:
            time.sleep(0.1)
            records = self.uploaded()
        return records

    def close(self):
        if self.ingest.poll() is not None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        self.ingest.terminate()
        self.ingest.wait()
        self.ingest.stdout.close()

    def text(self):
        with open(self.log_path) as f:
            return f.read()


class SflowClient(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sflow-client-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, name, extra=()):
        c = Client(self.dir, name, extra)
        self.addCleanup(c.close)
        self.assertTrue(c.wait_log("Running UDP Processor"), c.text())
        return c

    def pmacct_datagrams(self, packets):
        pcap = os.path.join(self.dir, "in.pcap")
        wrpcap(pcap, packets)
        relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        relay.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        relay.bind(("127.0.0.1", 0))
        conf = os.path.join(self.dir, "pmacctd.conf")
        with open(conf, "w") as f:
            f.write("daemonize: false\npcap_savefile: %s\nplugins: sfprobe\n"
                    "sfprobe_receiver: 127.0.0.1:%d\nsfprobe_agentip: 127.0.0.1\n"
                    "sampling_rate: 1\n" % (pcap, relay.getsockname()[1]))
        run = subprocess.run(["pmacctd", "-f", conf], capture_output=True, text=True, timeout=60)
        datagrams = []
        relay.settimeout(0.5)
        try:
            while True:
                datagrams.append(relay.recv(65535))
        except socket.timeout:
            pass
        relay.close()
        self.assertTrue(datagrams, "pmacctd sent nothing:\n" + run.stdout + run.stderr)
        return datagrams

    def tshark_flow_samples(self, datagrams):
        """Frame lengths of the flow samples' sampled headers, by tshark's sFlow dissector."""
        out = os.path.join(self.dir, "sflow.pcap")
        wrpcap(out, [Ether(**MAC) / IP(src="127.0.0.1", dst="127.0.0.1")
                     / UDP(sport=40000, dport=6343) / Raw(d) for d in datagrams])
        p = subprocess.run(["tshark", "-r", out, "-d", "udp.port==6343,sflow", "-T", "fields",
                            "-E", "occurrence=a", "-E", "aggregator=,",
                            "-e", "sflow_245.header.frame_length"],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        lengths = []
        for line in p.stdout.splitlines():
            lengths += [int(x) for x in line.split(",") if x]
        return lengths

    def test_pmacct_samples_arrive_as_their_packets(self):
        packets = capture_packets()
        datagrams = self.pmacct_datagrams(packets)
        frame_lengths = self.tshark_flow_samples(datagrams)
        # Sampling 1 in 1: one flow sample per packet.
        self.assertEqual(len(frame_lengths), len(packets))

        client = self.start("pmacct")
        client.send(datagrams)
        records = client.wait_records(len(frame_lengths))
        self.assertEqual(len(records), len(frame_lengths), client.text())

        by_key = {packet_key(p): p for p in packets}
        self.assertEqual(len(by_key), len(packets))
        self.assertEqual(sorted(r["inBytes"] for r in records), sorted(frame_lengths))
        seen = set()
        for r in records:
            key = record_key(r)
            with self.subTest(record=key):
                self.assertIn(key, by_key)
                seen.add(key)
                p = by_key[key]
                # sfprobe reports the frame with the 4 bytes of its FCS.
                self.assertEqual(r["inBytes"], len(p) + 4)
                self.assertEqual(r["inPkts"], 1)
                self.assertEqual(r["sampledPacketSize"], len(p) + 4)
                self.assertEqual(r["srcEthMac"], mac_number(p[Ether].src))
                self.assertEqual(r["dstEthMac"], mac_number(p[Ether].dst))
                self.assertEqual(r["vlanIn"], p[Dot1Q].vlan if Dot1Q in p else 0)
                self.assertEqual(r["tcpFlags"], int(p[TCP].flags) if TCP in p else 0)
                tos = p[IP].tos if IP in p else p[IPv6].tc
                self.assertEqual(r["tos"], tos)
                self.assertEqual(r["appProtocol"], 0xFFFFFFFF)
                self.assertEqual(r["deviceId"], 42)
                customs = {c["id"]: next(iter(c["value"].values())) for c in r["custom"]}
                if tos:
                    self.assertEqual((customs[11], customs[12]), (tos >> 2, tos & 3))
                else:
                    self.assertNotIn(11, customs)
                self.assertEqual(customs[13], 1)
        self.assertEqual(len(seen), len(packets))

    def test_drop_egress_keeps_the_other_samples(self):
        frame = raw(Ether(**MAC) / IP(src="10.9.0.1", dst="10.9.0.2") / UDP(sport=1, dport=2))

        def w(*values):
            return b"".join(struct.pack(">I", v) for v in values)

        def sample(source, seq):
            header = w(1, len(frame) + 4, 4, len(frame)) + frame + bytes(-len(frame) % 4)
            record = w(1, len(header)) + header
            body = w(seq, source, 1, 100, 0, 3, 4, 1) + record
            return w(1, len(body)) + body

        # Source 4 is the output port: an egress sample; source 3 the input port.
        d = (w(5, 1) + bytes([127, 0, 0, 1]) + w(0, 1, 100, 2) + sample(4, 1) + sample(3, 2))
        client = self.start("egress", ["-sflow_drop_egress"])
        client.send([d])
        self.assertTrue(client.wait_records(1), client.text())
        # An orderly stop uploads whatever is still queued: the egress sample made no record.
        client.close()
        self.assertEqual(client.proc.returncode, 0, client.text())
        records = client.uploaded()
        self.assertEqual([(r["inputPort"], r["ipv4SrcAddr"]) for r in records],
                         [(3, 0x0A090001)])
        self.assertIn("sflow dropping egress packets", client.text())


def main():
    global ZYPROXY, BVFCAT, FAKE
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    ZYPROXY, BVFCAT, FAKE = sys.argv[1:4]
    del sys.argv[1:4]
    for tool in ("pmacctd", "tshark"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            sys.exit(SKIP)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
