#!/usr/bin/python3
"""Real IPFIX exports: an exporter turns a generated packet capture into IPFIX datagrams sent to a
loopback port; flowdecode must decode every datagram without error and give the same field values
as tshark's dissector shows for the same datagrams.

Usage: real_exports_test.py PATH_TO_FLOWDECODE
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

from scapy.all import IP, TCP, UDP, ICMP, IPv6, Ether, Raw, wrpcap  # python3-scapy

TOOL = None

# Element id -> tshark field, for the elements compared record by record.
ELEMENTS = {
    1: "cflow.octets",
    2: "cflow.packets",
    4: "cflow.protocol",
    5: "cflow.tos",
    6: "cflow.tcpflags",
    7: "cflow.srcport",
    8: "cflow.srcaddr",
    10: "cflow.inputint",
    11: "cflow.dstport",
    12: "cflow.dstaddr",
    14: "cflow.outputint",
    21: "cflow.timeend",
    22: "cflow.timestart",
    27: "cflow.srcaddrv6",
    28: "cflow.dstaddrv6",
    60: "cflow.ip_version",
    61: "cflow.direction",
    136: "cflow.flow_end_reason",
}
HEADER = {"export_time": "cflow.exporttime", "sequence_number": "cflow.sequence",
          "observation_domain_id": "cflow.od_id"}


def traffic(path):
    """A small capture: TCP and UDP over IPv4, ICMP, and UDP over IPv6, several flows."""
    t = 1700000000.0
    pkts = []
    for i in range(6):
        flags = "S" if i == 0 else ("FA" if i == 5 else "PA")
        pkts.append(Ether() / IP(src="10.0.0.1", dst="10.0.0.2", tos=0x20) /
                    TCP(sport=40000, dport=443, flags=flags) / Raw(b"x" * (100 * i)))
    for i in range(3):
        pkts.append(Ether() / IP(src="192.0.2.7", dst="198.51.100.9") /
                    UDP(sport=5353 + i, dport=53) / Raw(b"q" * (20 + i)))
    pkts.append(Ether() / IP(src="203.0.113.5", dst="10.0.0.1") / ICMP(type=8) / Raw(b"p" * 56))
    for i in range(2):
        pkts.append(Ether() / IPv6(src="2001:db8::1", dst="2001:db8:ffff::2") /
                    UDP(sport=1000, dport=2000 + i) / Raw(b"v6" * (i + 1)))
    for n, p in enumerate(pkts):
        p.time = t + n * 0.25
    wrpcap(path, pkts)


def receive_export(command, sock, cwd, timeout=20):
    """Runs the exporter in `cwd` to completion and returns the datagrams that reached `sock`."""
    proc = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    datagrams = []
    deadline = time.monotonic() + timeout
    sock.settimeout(0.2)
    quiet_after_exit = None
    while time.monotonic() < deadline:
        try:
            datagrams.append(sock.recv(65535))
            continue
        except socket.timeout:
            pass
        if proc.poll() is not None:
            # Gather what is still in flight after the exporter ended.
            quiet_after_exit = (quiet_after_exit or 0) + 1
            if quiet_after_exit >= 3:
                break
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    with proc.stderr:
        return datagrams, proc.stderr.read().decode(errors="replace")


def capture(path, datagrams, port):
    wrpcap(path, [Ether() / IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=40001, dport=port) /
                  Raw(d) for d in datagrams])


def flowdecode_values(path, port):
    """Per datagram: header values and, per element, the values of its records in order."""
    p = subprocess.run([TOOL, "pcap", "-port", str(port), path], capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    out = []
    for line in p.stdout.splitlines():
        j = json.loads(line)
        if "error" in j:
            raise AssertionError("flowdecode: " + j["error"])
        m = j["message"]
        values = {name: [str(m["header"][key])] for key, name in HEADER.items()}
        records = 0
        for s in m["data_sets"]:
            for r in s["records"]:
                records += 1
                for f in r["fields"]:
                    name = ELEMENTS.get(f["id"]) if f["enterprise"] == 0 else None
                    if name is not None:
                        values.setdefault(name, []).append(str(f["value"]["value"]))
        out.append((values, records, len(m["options_data_sets"])))
    return out


def tshark_values(path, port):
    fields = sorted(set(ELEMENTS.values()) | set(HEADER.values()))
    args = ["tshark", "-r", path, "-d", f"udp.port=={port},cflow", "-T", "fields",
            "-E", "occurrence=a", "-E", "aggregator=|"]
    for f in fields:
        args += ["-e", f]
    p = subprocess.run(args, capture_output=True, text=True, env={**os.environ, "HOME": "/tmp"})
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    out = []
    for line in p.stdout.splitlines():
        values = {}
        for name, cell in zip(fields, line.split("\t")):
            if cell == "":
                continue
            items = cell.split("|")
            if name in ("cflow.tcpflags", "cflow.tos"):
                items = [str(int(x, 0)) for x in items]
            elif name in ("cflow.timestart", "cflow.timeend"):
                # Uptimes in milliseconds, shown as seconds.
                items = [str(round(float(x) * 1000)) for x in items]
            values[name] = items
        out.append(values)
    return out


class RealExports(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ipfix-export-")
        self.traffic = os.path.join(self.dir, "traffic.pcap")
        traffic(self.traffic)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def tearDown(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def check(self, datagrams, min_records, err=""):
        self.assertTrue(datagrams, "the exporter sent nothing: " + err)
        export = os.path.join(self.dir, "export.pcap")
        capture(export, datagrams, self.port)
        ours = flowdecode_values(export, self.port)
        theirs = tshark_values(export, self.port)
        self.assertEqual(len(ours), len(datagrams))
        self.assertEqual(len(theirs), len(datagrams))
        total = 0
        for i, ((values, records, _), reference) in enumerate(zip(ours, theirs)):
            with self.subTest(datagram=i):
                self.assertEqual(values, reference)
            total += records
        self.assertGreaterEqual(total, min_records)
        return ours

    def test_softflowd(self):
        if shutil.which("softflowd") is None or shutil.which("tshark") is None:
            self.skipTest("softflowd or tshark is not installed (scripts/deps.d/ipfix.txt)")
        # softflowd keeps only the first 15 characters of the capture's path: give it a short
        # relative one.
        command = ["softflowd", "-r", os.path.basename(self.traffic), "-n",
                   f"127.0.0.1:{self.port}", "-v", "10", "-d", "-6", "-p", "pid", "-c", "ctl"]
        datagrams, err = receive_export(command, self.sock, self.dir)
        ours = self.check(datagrams, min_records=4, err=err)
        # softflowd also reports its metering process as options data.
        self.assertTrue(any(options for _, _, options in ours), err)

    def test_pmacct(self):
        if shutil.which("pmacctd") is None or shutil.which("tshark") is None:
            self.skipTest("pmacctd or tshark is not installed (scripts/deps.d/ipfix.txt)")
        config = os.path.join(self.dir, "pmacctd.conf")
        with open(config, "w") as f:
            f.write(f"""daemonize: false
pcap_savefile: {self.traffic}
pcap_savefile_wait: false
plugins: nfprobe
nfprobe_receiver: 127.0.0.1:{self.port}
nfprobe_version: 10
aggregate: src_host, dst_host, src_port, dst_port, proto, tos
""")
        datagrams, err = receive_export(["pmacctd", "-f", config], self.sock, self.dir)
        self.check(datagrams, min_records=4, err=err)


def main():
    global TOOL
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
