#!/usr/bin/env python3
"""Runs flowlimit on small inputs and checks the lines that matter against literal expectations."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def run(args, text):
    p = subprocess.run([TOOL] + args, input=text, capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(f"exit {p.returncode}: {p.stderr}")
    return p.stdout.splitlines()


IPFIX = ("000a003c 00000064 00000005 00000001"
         "0002 0010 0100 0002 0008 0004 000c 0004"
         "0100 001c c0000201 c0000202 c0000203 c0000204 c0000205 c0000206")


def pcap_of(payloads, port=4739):
    """A capture of UDP datagrams (IPv4 over Ethernet) carrying the payloads."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for i, p in enumerate(payloads):
        udp = struct.pack(">HHHH", port, port, 8 + len(p), 0) + p
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                         bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])) + udp
        frame = b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip
        out += struct.pack("<IIII", i, 0, len(frame), len(frame)) + frame
    return out


class FlowLimit(unittest.TestCase):
    def test_split_messages_decode_in_tshark(self):
        lines = run([], IPFIX + "\n")
        payloads = [bytes.fromhex(l.split("data=")[1]) for l in lines if l.startswith("  sub ")]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "split.pcap")
            with open(path, "wb") as f:
                f.write(pcap_of(payloads))
            text = subprocess.run(["tshark", "-r", path, "-d", "udp.port==4739,cflow", "-V"],
                                  capture_output=True, text=True, timeout=60).stdout
        self.assertNotIn("Malformed", text)
        self.assertIn("Template Id: 256", text)
        self.assertEqual([l.strip() for l in text.splitlines() if "SrcAddr:" in l],
                         ["SrcAddr: 192.0.2.1", "SrcAddr: 192.0.2.3", "SrcAddr: 192.0.2.5"])

    def test_ipfix_split_and_pacing(self):
        lines = run([], IPFIX + "\n")
        self.assertIn("type ipfix, 100 fps, interval 15000 ms, quota 1500", lines)
        subs = [l for l in lines if l.startswith("  sub ")]
        self.assertEqual(len(subs), 2)
        self.assertTrue(subs[0].startswith("  sub flows=0 rule=ALWAYS len=32 data=000a0020"), subs[0])
        self.assertTrue(subs[1].startswith("  sub flows=3 rule=AS_PERMITTED len=44 data=000a002c"),
                        subs[1])
        out = [l for l in lines if " out " in l]
        # Two items in a 15 s interval: one every 5 s, the control message with the first.
        self.assertEqual(out, [
            "20000 out control discarded=0 total=3 "
            "bytes=545256580000000100000000000000000000000000000003",
            "20000 out datagram weight=0 len=32",
            "25000 out datagram weight=3 len=44",
        ])

    def test_four_datagrams_paced_three_seconds_apart(self):
        v5 = ["0005 %04x" % n + "00" * (20 + 48 * n) for n in (1, 2, 3, 4)]
        lines = run(["-fps=100"], "\n".join(v5) + "\n")
        out = [l for l in lines if " out " in l]
        self.assertEqual(out, [
            "18000 out control discarded=0 total=10 "
            "bytes=54525658000000010000000000000000000000000000000a",
            "18000 out datagram weight=1 len=72",
            "21000 out datagram weight=2 len=120",
            "24000 out datagram weight=3 len=168",
            "27000 out datagram weight=4 len=216",
        ])

    def test_overload_and_times(self):
        # One flow a second over 15 s: a quota of 15; three datagrams of 10 flows keep one.
        v5 = "0005 000a" + "00" * (20 + 480)
        lines = run(["-fps=1", "-seed=7"], f"{v5}\n@1000 {v5}\n@2000 {v5}\n@40000\n")
        self.assertIn("15000 interval end: musts=0 winners=1 held_flows=10 discarded_flows=20 "
                      "next_quota=15", lines)
        self.assertIn("22500 out control discarded=20 total=30 "
                      "bytes=54525658000000010000000000000014000000000000001e", lines)
        self.assertIn("22500 out datagram weight=10 len=504", lines)

    def test_bad_input(self):
        p = subprocess.run([TOOL], input="zz\n", capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn("line 1: not hexadecimal", p.stderr)
        p = subprocess.run([TOOL, "-bogus=1"], input="", capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
