#!/usr/bin/python3
"""Sampled headers built with scapy, wrapped in sFlow v5 datagrams written here, through the
client's sFlow decoder: `flowdecode sflow-parse` shows the sample layers the parser fills and
`flowdecode sflow` the records (BVF JSON) the decoder makes. Expected values come from scapy's
own fields. Exits 77 (skipped) when scapy is missing.

Usage: crafted_test.py PATH_TO_FLOWDECODE"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
TOOL = None
ENTERPRISE = 54321  # the decoder's enterprise number for its extensible columns

try:
    from scapy.all import ICMP, IP, TCP, UDP, Ether, Raw, raw
    from scapy.contrib.mpls import MPLS
    from scapy.contrib.roce import BTH
    from scapy.layers.vxlan import VXLAN
except ImportError:
    print("SKIP: python3-scapy is not installed")
    sys.exit(SKIP)

MAC = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")


def w(*values):
    return b"".join(struct.pack(">I", v) for v in values)


def padded(b):
    return b + bytes(-len(b) % 4)


def tlv(tag, body):
    return w(tag, len(body)) + body


def header_record(frame, frame_length=None):
    """Flow record 1: an Ethernet sampled header."""
    frame = bytes(frame)
    body = w(1, frame_length or len(frame) + 4, 4, len(frame)) + padded(frame)
    return tlv(1, body)


def flow_sample(records, source=3, inp=3, out=4, rate=10):
    body = w(1, source, rate, 1000, 0, inp, out, len(records)) + b"".join(records)
    return tlv(1, body)


def datagram(samples):
    return w(5, 1) + bytes([127, 0, 0, 1]) + w(0, 1, 1000, len(samples)) + b"".join(samples)


def ip_number(text):
    return int.from_bytes(bytes(int(x) for x in text.split(".")), "big")


def mac_number(text):
    return int(text.replace(":", ""), 16)


class Crafted(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_tool(self, command, datagrams, *options, ok=True):
        files = []
        for i, d in enumerate(datagrams):
            path = os.path.join(self.dir.name, "%s%d.bin" % (command, i))
            with open(path, "wb") as f:
                f.write(d)
            files.append(path)
        p = subprocess.run([TOOL, command, *options, *files], capture_output=True, text=True)
        if ok:
            self.assertEqual(p.returncode, 0, p.stderr)
        return [json.loads(line) for line in p.stdout.splitlines()], p

    def parse(self, frame):
        out, _ = self.run_tool("sflow-parse", [datagram([flow_sample([header_record(frame)])])])
        self.assertEqual(len(out), 1)
        self.assertNotIn("error", out[0])
        self.assertEqual(len(out[0]["samples"]), 1)
        return out[0]["samples"][0]

    def records(self, frame, *options, **sample):
        out, _ = self.run_tool("sflow", [datagram([flow_sample([header_record(frame)], **sample)])],
                               *options)
        return out

    @staticmethod
    def customs(record):
        return {c["id"]: next(iter(c["value"].values())) for c in record["custom"]}

    def test_icmp_echo_ports(self):
        icmp = ICMP(type=8, code=0)
        frame = Ether(**MAC) / IP(src="192.0.2.1", dst="198.51.100.1") / icmp / b"ping"
        (r,) = self.records(frame)
        want = icmp.type * 256 + icmp.code
        self.assertEqual((r["l4SrcPort"], r["l4DstPort"]), (want, want))
        self.assertEqual(want, 2048)
        self.assertEqual(r["protocol"], 1)

    def test_mpls_four_labels(self):
        ip = IP(src="192.0.2.10", dst="198.51.100.20") / TCP(sport=1234, dport=179)
        labels = [MPLS(label=16 + i, cos=i, s=0, ttl=64 - i) for i in range(3)]
        frame = Ether(type=0x8847, **MAC) / labels[0] / labels[1] / labels[2] / \
            MPLS(label=99, s=1, ttl=60) / ip
        s = self.parse(frame)
        self.assertEqual(s["mpls_labels"], [int.from_bytes(raw(l)[:4], "big") for l in labels])
        self.assertEqual((s["src"], s["dst"]), ("192.0.2.10", "198.51.100.20"))
        (r,) = self.records(frame)
        self.assertEqual(r["ipv4SrcAddr"], ip_number("192.0.2.10"))
        self.assertEqual(r["ipv4DstAddr"], ip_number("198.51.100.20"))
        self.assertEqual((r["l4SrcPort"], r["l4DstPort"]), (1234, 179))

    def test_vxlan_in_vxlan_fills_both_layers(self):
        inner = Ether(src="02:00:00:00:0b:01", dst="02:00:00:00:0b:02") / \
            IP(src="10.2.0.1", dst="10.2.0.2", tos=0x10, ttl=33) / TCP(sport=5555, dport=22, flags="S")
        middle = Ether(src="02:00:00:00:0a:01", dst="02:00:00:00:0a:02") / \
            IP(src="10.1.0.1", dst="10.1.0.2", ttl=44) / UDP(sport=50001, dport=4789) / \
            VXLAN(vni=200) / inner
        frame = Ether(**MAC) / IP(src="192.0.2.1", dst="192.0.2.2") / \
            UDP(sport=50000, dport=4789) / VXLAN(vni=100) / middle
        s = self.parse(frame)
        layers = s["layers"]
        self.assertEqual(len(layers), 3)
        self.assertEqual([l["vxlan_vni"] for l in layers], [100, 200, 0])
        self.assertEqual([(l["src"], l["dst"]) for l in layers],
                         [("192.0.2.1", "192.0.2.2"), ("10.1.0.1", "10.1.0.2"),
                          ("10.2.0.1", "10.2.0.2")])
        self.assertEqual((layers[2]["protocol"], layers[2]["src_port"], layers[2]["dst_port"]),
                         (6, 5555, 22))

        # The inner-packet layout puts both inner packets into columns; the record stays outer.
        columns = {n: 100 + n for n in range(5, 28)}
        ext = [{"enterprise": ENTERPRISE, "element_id": n, "custom_column": "C%d" % n,
                "dimension_label": "c%d" % n, "original_type": "unsigned32", "metadata": {}}
               for n in columns]
        names = ",".join("C%d=%d" % (n, i) for n, i in columns.items())
        (r,) = self.records(frame, "-columns", names, "-extensible", json.dumps(ext))
        self.assertEqual(r["ipv4SrcAddr"], ip_number("192.0.2.1"))
        c = self.customs(r)

        def addr(text):
            return [4] + [int(x) for x in text.split(".")] + [0] * 12

        def decoded(v):
            return list(__import__("base64").b64decode(v)) if isinstance(v, str) else v

        self.assertEqual(c[columns[5]], 100)
        self.assertEqual(c[columns[6]], mac_number("02:00:00:00:0a:01"))
        self.assertEqual(decoded(c[columns[8]]), addr("10.1.0.1"))
        self.assertEqual(c[columns[12]], 44)
        self.assertEqual(c[columns[15]], 4789)
        self.assertEqual(c[columns[16]], 200)
        self.assertEqual(c[columns[17]], mac_number("02:00:00:00:0b:01"))
        self.assertEqual(decoded(c[columns[20]]), addr("10.2.0.2"))
        self.assertEqual(c[columns[21]], 0x10)
        self.assertEqual(c[columns[22]], 0x02)
        self.assertEqual(c[columns[23]], 33)
        self.assertEqual(c[columns[24]], 6)
        self.assertEqual((c[columns[25]], c[columns[26]]), (5555, 22))
        self.assertNotIn(columns[27], c)

    def test_rocev2_unreliable_datagram(self):
        bth = BTH(opcode=0x64, pkey=0xFFFF, dqpn=0x1234, psn=0x5678)
        deth = bytes.fromhex("11111111") + b"\x00" + (0xABCDEF).to_bytes(3, "big")
        frame = Ether(**MAC) / IP(src="10.0.0.1", dst="10.0.0.2") / \
            UDP(sport=50000, dport=4791) / bth / Raw(deth)
        s = self.parse(frame)
        self.assertEqual(s["rocev2"]["opcode"], bth.opcode)
        self.assertEqual(s["rocev2"]["src_qp"], 0xABCDEF)
        self.assertEqual(s["rocev2"]["dst_qp"], bth.dqpn)
        self.assertEqual(s["rocev2"]["psn"], bth.psn)
        self.assertEqual(s["rocev2"]["pkey"], bth.pkey)

    def test_tos_gives_dscp_and_ecn(self):
        frame = Ether(**MAC) / IP(src="10.0.0.1", dst="10.0.0.2", tos=0xB9) / UDP(sport=1, dport=2)
        (r,) = self.records(frame)
        c = self.customs(r)
        self.assertEqual(r["tos"], 0xB9)
        self.assertEqual((c[1], c[2]), (46, 1))  # dscp=1, ecn=2 in the default columns
        self.assertEqual(c[6], 10)  # device_sample_rate
        self.assertEqual(r["sampleRate"], 10)
        self.assertEqual(r["inBytes"], len(frame) + 4)

    def test_drop_egress(self):
        frame = Ether(**MAC) / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=1, dport=2)
        d = datagram([flow_sample([header_record(frame)], source=4, inp=3, out=4),
                      flow_sample([header_record(frame)], source=3, inp=3, out=4)])
        kept, _ = self.run_tool("sflow", [d])
        self.assertEqual(len(kept), 2)
        dropped, p = self.run_tool("sflow", [d], "-drop_egress")
        self.assertEqual([r["inputPort"] for r in dropped], [3])
        self.assertIn("sflow dropping egress packets", p.stderr)

    def test_bad_datagram_gives_nothing(self):
        frame = Ether(**MAC) / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=1, dport=2)
        sample = flow_sample([header_record(frame)])
        d = datagram([sample, sample])
        d = d[:24] + w(3) + d[28:]  # declares 3 samples, holds 2
        out, p = self.run_tool("sflow", [d], ok=False)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(out, [])
        self.assertIn("unexpected end of datagram after sample 2 of 3", p.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
