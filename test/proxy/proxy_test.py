#!/usr/bin/python3
"""The proxy end to end. softflowd reads a capture written here and exports NetFlow v9 to
`zyproxy` in proxy mode on 127.0.0.1. The proxy asks the web API stand-in for the device that
sends from 127.0.0.1, starts a client process of its own executable for it ("-type=v9" on the
base port) and forwards the datagrams; the client uploads to the ingest stand-in, and the records
read back with bvfcat must be the capture's flows as tshark reads them. The health port lists the
device and an unregistered source; the HTTP port answers "/hc"; the daily flags line hides the
token; SIGTERM stops the clients (exit 60) and the proxy (exit 0), and leaves no client behind
that was stopped; a base port held by another socket is passed over.

Usage: proxy_test.py ZYPROXY BVFCAT FAKE_SERVICE_PY"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from waits import free_port, free_port_pair, wait_until  # noqa: E402

ZYPROXY = BVFCAT = FAKE = None
T0 = 1700000000.0
SECRET = "tok-5ecr3t"


def ip_number(text):
    return int.from_bytes(socket.inet_aton(text), "big")


def write_capture(path):
    from scapy.all import ICMP, IP, TCP, UDP, Ether, wrpcap
    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    timed = [
        (0.0, IP(src="10.1.0.100", dst="10.2.0.100") / UDP(sport=999, dport=999) / b"lead"),
        (0.5, IP(src="10.1.0.1", dst="10.2.0.1") / TCP(sport=40001, dport=8080, flags="S")),
        (1.0, IP(src="10.1.0.1", dst="10.2.0.1") / TCP(sport=40001, dport=8080, flags="PA") / (b"x" * 100)),
        (1.25, IP(src="10.1.0.2", dst="10.2.0.2") / UDP(sport=40002, dport=5353) / (b"y" * 20)),
        (1.75, IP(src="10.1.0.2", dst="10.2.0.2") / UDP(sport=40002, dport=5353) / (b"y" * 40)),
        (2.0, IP(src="10.1.0.3", dst="10.2.0.3") / ICMP(type=8, code=0) / b"ping"),
    ]
    packets = []
    for offset, ip in timed:
        p = eth / ip
        p.time = T0 + offset
        packets.append(p)
    wrpcap(path, packets)


def tshark_flows(path):
    """(src, dst, proto, sport, dport) -> packets and bytes, as tshark reads the capture."""
    fields = ["ip.src", "ip.dst", "ip.proto", "ip.len", "tcp.srcport", "tcp.dstport",
              "udp.srcport", "udp.dstport", "icmp.type", "icmp.code"]
    cmd = ["tshark", "-r", path, "-T", "fields", "-E", "separator=,", "-E", "occurrence=f"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    flows = {}
    for line in out.splitlines():
        src, dst, proto, length, tsp, tdp, usp, udp_, itype, icode = line.split(",")
        proto = int(proto)
        if proto == 6:
            sport, dport = int(tsp), int(tdp)
        elif proto == 17:
            sport, dport = int(usp), int(udp_)
        else:
            # ICMP: type and code in both port fields, as the exporter writes them.
            sport = dport = int(itype) << 8 | int(icode)
        key = (ip_number(src), ip_number(dst), proto, sport, dport)
        f = flows.setdefault(key, {"pkts": 0, "bytes": 0})
        f["pkts"] += 1
        f["bytes"] += int(length)
    return flows


def clients_of(pid):
    """The ids of the client processes (a "-type=" argument) whose parent is `pid`."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if int(fields[1]) == pid and any(a.startswith(b"-type=") for a in args):
            out.append(int(name))
    return out


def process_state(pid):
    """The state letter of process `pid` ("T" stopped, "Z" zombie), or None when there is none."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def start_fake(kind, workdir, script):
    script_path = os.path.join(workdir, kind + "-script.json")
    record = os.path.join(workdir, kind + "-requests.jsonl")
    with open(script_path, "w") as f:
        json.dump(script, f)
    proc = subprocess.Popen([sys.executable, FAKE, kind, "--script", script_path, "--record", record],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1]), record


def requests(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [json.loads(line) for line in f]


def ask(port, text, limit=15):
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(text.encode())
        out = b""
        while True:
            d = s.recv(65536)
            if not d:
                return out.decode()
            out += d


class Proxy(unittest.TestCase):
    # Flags a test adds to the proxy's command line.
    EXTRA_ARGS = {"test_bootstrap_starts_the_client_before_any_flow": ["-bootstrap_devices=1234"],
                  "test_sigterm_leaves_no_stopped_client_behind": ["-bootstrap_devices=1234"],
                  "test_a_base_port_held_elsewhere_is_passed_over": ["-bootstrap_devices=1234"]}
    # Tests that find the base port held by a socket of their own before the proxy starts.
    HOLD_BASE_PORT = {"test_a_base_port_held_elsewhere_is_passed_over"}

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.pcap = os.path.join(d, "flows.pcap")
        write_capture(self.pcap)
        self.flows = tshark_flows(self.pcap)
        device = {"id": "1234", "company_id": "5", "device_name": "router1",
                  "sending_ips": ["127.0.0.1"], "max_flow_rate": 100000,
                  "device_sample_rate": "1", "custom_columns": "APP=3"}
        self.api, api_port, self.api_record = start_fake("webapi", d, {
            "identity": {"company_id": "5", "zyproxy_device_id": "9",
                         "zyproxy_device_name": "edge"},
            "devices": [device]})
        self.ingest, ingest_port, self.ingest_record = start_fake("ingest", d, {})
        self.port = free_port_pair()
        self.base_port = free_port_pair()
        self.http_port = free_port()
        self.holder = None
        if self._testMethodName in self.HOLD_BASE_PORT:
            self.holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.holder.bind(("127.0.0.1", self.base_port))
        self.log_path = os.path.join(d, "proxy.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, ZYPROXY_TEST_HEALTH_WAIT_MS="0")
        self.proc = subprocess.Popen(
            [ZYPROXY, "-host=127.0.0.1", "-port=%d" % self.port,
             "-base_port=%d" % self.base_port,
             "-api=http://127.0.0.1:%d/api/internal" % api_port,
             "-api_email=ops@example.com", "-api_token=" + SECRET,
             "-servers=http://127.0.0.1:%d" % ingest_port,
             "-http=127.0.0.1:%d" % self.http_port, "-sampleInterval=1000", "-stdout",
             "-logstash=DISABLE", "-metrics=none"]
            + self.EXTRA_ARGS.get(self._testMethodName, []),
            stdout=self.log, stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def tearDown(self):
        # The whole group: a client that outlived its proxy goes as well.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        if self.holder:
            self.holder.close()
        self.log.close()
        for p in (self.api, self.ingest):
            p.terminate()
            p.wait()
            p.stdout.close()
        if os.environ.get("KEEP"):
            print(self.text())
        self.dir.cleanup()

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def lines(self):
        out = []
        for line in self.text().splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def uploaded(self):
        records = []
        for req in requests(self.ingest_record):
            if req["path"] != "/bvf":
                continue
            # The proxy's own host metrics go to the same path as influx text.
            if ["Content-Type", "application/influx"] in req["headers"]:
                continue
            body = base64.b64decode(req["body_b64"])
            p = subprocess.run([BVFCAT], input=body, capture_output=True, check=True)
            records += [json.loads(l) for l in p.stdout.decode().splitlines()]
        return records

    def test_softflowd_through_the_proxy(self):
        self.assertTrue(wait_until(lambda: "Zyproxy Proxy Ready to go" in self.text(), 30),
                        self.text())
        self.assertTrue(wait_until(lambda: "zyproxy bound on" in self.text(), 30), self.text())
        # HTTP port.
        http = wait_until(lambda: self.http_get("/hc"), 15)
        self.assertEqual(http, "GOOD\ningest-proxy\n")

        subprocess.run(["softflowd", "-r", self.pcap, "-n", "127.0.0.1:%d" % self.port,
                        "-v", "9", "-d", "-a", "-c", "none",
                        "-p", os.path.join(self.dir.name, "softflowd.pid")],
                       capture_output=True, check=True, timeout=30)

        # The registry was asked for the source, and a client was started for it.
        self.assertTrue(wait_until(lambda: any(
            r["path"] == "/api/internal/device/127.0.0.1" for r in requests(self.api_record))),
            self.text())
        started = wait_until(lambda: [l for l in self.lines()
                                      if l.get("m", "").startswith("Launching new agent for")], 30)
        self.assertTrue(started, self.text())
        self.assertIn("5:router1:1234 (port %d)" % self.base_port, started[0]["m"])
        # The client runs as "-type=v9" on the base port.
        ready = "Ready to go. Listening for v9 on 127.0.0.1:%d;" % self.base_port
        self.assertTrue(wait_until(lambda: ready in self.text(), 30), self.text())

        # The capture's flows reach the ingest stand-in.
        want = len(self.flows)
        records = wait_until(lambda: (lambda r: r if len(r) >= want else None)(self.uploaded()), 60)
        self.assertTrue(records, self.text())
        got = {}
        for r in records:
            key = (r["ipv4SrcAddr"], r["ipv4DstAddr"], r["protocol"], r["l4SrcPort"], r["l4DstPort"])
            got[key] = (r["inPkts"], r["inBytes"])
        for key, f in self.flows.items():
            with self.subTest(flow=key):
                self.assertIn(key, got)
                self.assertEqual(got[key], (f["pkts"], f["bytes"]))

        # An unregistered source.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.2", 0))
        s.sendto(b"\x00\x09" + b"\x00" * 30, ("127.0.0.1", self.port))
        s.close()
        status = wait_until(lambda: (lambda t: t if "1 Unregistered Devices" in t else None)(
            ask(self.port + 1, "status\n")), 30)
        self.assertTrue(status, self.text())
        self.assertIn("\n1 Connected Devices\n* 5:router1:1234 -> pid: ", status)
        self.assertIn("Flow: netflow.v9", status)
        self.assertRegex(status, r"\* Unregistered: 127\.0\.0\.2\. Added \d{4}-\d\d-\d\d ")

        # The daily flags line hides the token.
        flags = [l for l in self.lines() if l.get("prefix") == "[HC][flags]"]
        self.assertTrue(flags)
        self.assertIn("-api_token=*****", flags[0]["m"])
        self.assertNotIn(SECRET, flags[0]["m"])

        # SIGTERM: the proxy closes its senders, the client stops with 60, the proxy exits 0.
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.text())
        text = self.text()
        self.assertIn("shutdown triggered", text)
        self.assertIn("proxy process shutting down", text)
        exits = [l for l in self.lines() if l.get("m") == "client exited"]
        self.assertTrue(exits, text)
        self.assertEqual(exits[0].get("exit_code"), 60)

    def test_bootstrap_starts_the_client_before_any_flow(self):
        self.assertTrue(wait_until(lambda: "API checked: 1 devices found" in self.text(), 30),
                        self.text())
        # The keep-alive comes from the device's sending address, so its client starts with no
        # flow sent at all.
        started = wait_until(lambda: [l for l in self.lines()
                                      if l.get("m", "").startswith("Launching new agent for")], 30)
        self.assertTrue(started, self.text())
        self.assertIn("5:router1:1234 (port %d)" % self.base_port, started[0]["m"])
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.text())

    def test_sigterm_leaves_no_stopped_client_behind(self):
        self.assertTrue(wait_until(lambda: "Ready to go. Listening for" in self.text(), 30),
                        self.text())
        clients = clients_of(self.proc.pid)
        self.assertEqual(len(clients), 1, self.text())
        client = clients[0]
        os.kill(client, signal.SIGSTOP)
        self.assertTrue(wait_until(lambda: process_state(client) == "T", 10))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.text())
        # Gone, not merely dying: the proxy reaped it before it exited.
        self.assertIsNone(process_state(client), self.text())
        self.assertIn("client process still running at stop, killing it", self.text())

    def test_a_base_port_held_elsewhere_is_passed_over(self):
        started = wait_until(lambda: [l for l in self.lines()
                                      if l.get("m", "").startswith("Launching new agent for")], 30)
        self.assertTrue(started, self.text())
        port = int(re.search(r"\(port (\d+)\)", started[0]["m"]).group(1))
        self.assertNotEqual(port, self.base_port)
        self.assertEqual((port - self.base_port) % 2, 0)
        ready = re.compile(r"Ready to go\. Listening for \S+ on 127\.0\.0\.1:%d;" % port)
        self.assertTrue(wait_until(lambda: ready.search(self.text()), 30), self.text())
        self.assertTrue(wait_until(lambda: "New sender connected" in self.text(), 30), self.text())
        self.assertTrue([l for l in self.lines()
                         if l.get("m") == "Passed over client ports in use on the system"])
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.text())

    def http_get(self, path):
        try:
            reply = ask(self.http_port, "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path, 5)
        except OSError:
            return None
        return reply.split("\r\n\r\n", 1)[1] if reply.startswith("HTTP/1.1 200") else None


def main():
    global ZYPROXY, BVFCAT, FAKE
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    ZYPROXY, BVFCAT, FAKE = sys.argv[1:4]
    del sys.argv[1:4]
    for tool in ("softflowd", "tshark"):
        if shutil.which(tool) is None:
            print("missing tool: " + tool)
            sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
