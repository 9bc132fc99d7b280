#!/usr/bin/python3
"""Dial-out telemetry end to end: a client process (and a proxy with its client) takes Cisco MDT
messages pushed by stpush.py, looks the interfaces up at the web API stand-in and uploads
interface counter records to the ingest stand-in, read back with bvfcat.

Usage: stpush_test.py ZYPROXY BVFCAT FAKE_SERVICE PROTO_DIR
"""

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ZYPROXY, BVFCAT, FAKE, PROTOS = sys.argv[1:5]
del sys.argv[1:5]
STPUSH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stpush.py")

# Column ids of the device: APP_PROTOCOL, the two error columns and the ten INT64 ones.
COLS = "APP_PROTOCOL=1,INT00=20,INT01=21," + ",".join("INT64_0%d=%d" % (i, 100 + i)
                                                        for i in range(10))
ALL_ZERO = {1: ("uint32Val", 6), 20: ("uint32Val", 0), 21: ("uint32Val", 0)}
ALL_ZERO.update({100 + i: ("uint64Val", 0) for i in range(10)})
INTERFACES = [{"snmp_id": "7", "interface_description": "Gi0/0/0/0"}]
ID_PATH = "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags"


def free_port_pair():
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        p = s.getsockname()[1]
        s.close()
        if p % 2 or p > 60000:
            continue
        ok = True
        for port in (p, p + 1):
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                t = socket.socket(socket.AF_INET, kind)
                try:
                    t.bind(("127.0.0.1", port))
                except OSError:
                    ok = False
                t.close()
        if ok:
            return p
    raise RuntimeError("no free port pair")


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def start_fake(kind, workdir, script):
    script_path = os.path.join(workdir, kind + "-script.json")
    record = os.path.join(workdir, kind + "-requests.jsonl")
    with open(script_path, "w") as f:
        json.dump(script, f)
    proc = subprocess.Popen([sys.executable, FAKE, kind, "--script", script_path,
                             "--record", record], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("PORT "), line
    return proc, int(line.split()[1]), record


def requests(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [json.loads(line) for line in f]


def wait_until(pred, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


def stpush(*args):
    r = subprocess.run([sys.executable, STPUSH, "--protos", PROTOS, *args],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def customs(record):
    out = {}
    for c in record.get("custom") or []:
        (kind, value), = c["value"].items()
        out[c["id"]] = (kind, int(value))
    return out


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.api, api_port, self.api_record = start_fake("webapi", d, {"routes": [
            {"method": "GET", "path": "/api/internal/device/42/interfaces",
             "responses": [{"status": 200, "json": INTERFACES}]},
            {"method": "GET", "path": "/api/internal/device/1234/interfaces",
             "responses": [{"status": 200, "json": INTERFACES}]},
            {"method": "PUT", "path": "*", "responses": [{"status": 200, "json": {}}]}],
            "identity": {"company_id": "5", "zyproxy_device_id": "9",
                         "zyproxy_device_name": "edge"},
            "devices": [{"id": "1234", "company_id": "5", "device_name": "router1",
                         "sending_ips": ["127.0.0.1"], "max_flow_rate": 100000,
                         "device_sample_rate": "1", "custom_columns": COLS}]})
        self.api_base = "http://127.0.0.1:%d" % api_port
        self.ingest, ingest_port, self.ingest_record = start_fake("ingest", d, {})
        self.servers = "http://127.0.0.1:%d" % ingest_port
        self.procs = []

    def tearDown(self):
        for proc, log in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            log.close()
            if os.environ.get("KEEP"):
                with open(log.name) as f:
                    print(f.read())
        for p in (self.api, self.ingest):
            p.terminate()
            p.wait()
            p.stdout.close()
        self.dir.cleanup()

    def start(self, args, name="zyproxy"):
        log = open(os.path.join(self.dir.name, name + ".log"), "w")
        env = dict(os.environ, ZYPROXY_TEST_HEALTH_WAIT_MS="0")
        proc = subprocess.Popen([ZYPROXY, *args], stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        self.procs.append((proc, log))
        return proc

    def text(self, proc):
        for p, log in self.procs:
            if p is proc:
                with open(log.name) as f:
                    return f.read()
        return ""

    def uploaded(self):
        records = []
        for req in requests(self.ingest_record):
            if req["path"] != "/bvf":
                continue
            if ["Content-Type", "application/influx"] in req["headers"]:
                continue
            body = base64.b64decode(req["body_b64"])
            p = subprocess.run([BVFCAT], input=body, capture_output=True, check=True)
            records += [json.loads(l) for l in p.stdout.decode().splitlines()]
        return [r for r in records if r.get("appProtocol") == 6]

    def client_args(self, port, target, cols=COLS):
        return ["-type=v5", "-host=127.0.0.1", "-port=%d" % port, "-client_id=7:edge:42",
                "-custom_cols=" + cols, "-sample_rate=1", "-sample_metric=10",
                "-servers=" + self.servers, "-tag_url=" + self.api_base + ID_PATH,
                "-api_email=ops@example.com", "-api_token=tok", "-logstash=DISABLE",
                "-metrics=none", "-stdout", "-dump=100", "-st_dialout_listener=" + target]

    def check_two_samples(self, records, per_sample):
        self.assertEqual(len(records), 2 * per_sample)
        first, second = records[0], records[per_sample]
        for r in records:
            self.assertEqual((r["inputPort"], r["outputPort"]), (7, 7))
            self.assertEqual(r["protocol"], 30)
            self.assertEqual(r["sampleRate"], 1)
            self.assertTrue(r["sampleAdj"])
        self.assertEqual(customs(first), ALL_ZERO)
        self.assertEqual(int(second["inPkts"]), 5)
        want = dict(ALL_ZERO)
        want[101] = ("uint64Val", 50)
        want[106] = ("uint64Val", 3)
        self.assertEqual(customs(second), want)


class Client(Base):
    def test_records_in_each_encoding(self):
        for encoding, per_sample in (("kv", 1), ("gpb", 1), ("both", 2)):
            with self.subTest(encoding=encoding):
                port = free_port_pair()
                before = len(self.uploaded())
                proc = self.start(self.client_args(port, "ios"), "client-" + encoding)
                self.assertTrue(wait_until(
                    lambda: "Ready to go. Listening for v5" in self.text(proc)), self.text(proc))
                text = self.text(proc)
                self.assertIn("Running ST dialout server on ios", text)
                self.assertIn("Cisco MDI pulled down 1 interfaces", text)
                for pkts, mcast in ((100, 50), (105, 53)):
                    # One payload at a time, so that the two samples stay in order.
                    n = len(self.uploaded())
                    stpush("--udp", "127.0.0.1:%d" % port, "--encoding", encoding,
                           "--iface", "gi0/0/0/0", "--set", "packets-received=%d" % pkts,
                           "--set", "multicast-packets-sent=%d" % mcast)
                    self.assertTrue(wait_until(lambda: len(self.uploaded()) >= n + per_sample),
                                    self.text(proc))
                records = self.uploaded()[before:]
                self.check_two_samples(records, per_sample)
                for r in records:
                    self.assertEqual(int(r["deviceId"]), 42)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=60), 0, self.text(proc))

    def test_payloads_that_give_nothing(self):
        port = free_port_pair()
        proc = self.start(self.client_args(port, "ios"))
        self.assertTrue(wait_until(lambda: "Ready to go. Listening for v5" in self.text(proc)),
                        self.text(proc))
        stpush("--udp", "127.0.0.1:%d" % port, "--path", "X", "--iface", "Gi0/0/0/0",
               "--set", "packets-received=1")
        stpush("--udp", "127.0.0.1:%d" % port, "--raw-hex", "deadbe")
        stpush("--udp", "127.0.0.1:%d" % port, "--iface", "Gi1/1/1/1",
               "--set", "packets-received=1")
        self.assertTrue(wait_until(
            lambda: "Cisco MDT failed to decode: " in self.text(proc)), self.text(proc))
        text = self.text(proc)
        self.assertIn("Unknown Cisco MDT EncodingPath: X", text)
        self.assertIn("; 3 bytes: [de ad be]...", text)
        # A known interface after them still gives its record.
        stpush("--udp", "127.0.0.1:%d" % port, "--iface", "Gi0/0/0/0",
               "--set", "packets-received=1")
        self.assertTrue(wait_until(lambda: len(self.uploaded()) >= 1), self.text(proc))
        time.sleep(0.5)
        self.assertEqual(len(self.uploaded()), 1)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, self.text(proc))

    def test_settings_that_refuse_to_start(self):
        cases = [
            ("IOS", COLS,
             "couldn't create dialout server: Invalid dialout target: IOS. "
             "supported ones: junos|ios|auto"),
            ("generateInterfaces:", COLS,
             "couldn't create dialout server: Invalid dialout target: . "
             "supported ones: junos|ios|auto"),
            ("ios", "INT00=20", "couldn't create dialout server: APP_PROTOCOL not set"),
            ("junos", COLS, "not available yet"),
            ("auto", COLS, "not available yet"),
        ]
        runs = []
        for target, cols, _ in cases:
            runs.append(self.start(self.client_args(free_port_pair(), target, cols),
                                   "refuse-" + target.replace(":", "_")))
        for proc, (target, _, want) in zip(runs, cases):
            with self.subTest(target=target):
                self.assertEqual(proc.wait(timeout=60), 10, self.text(proc))
                self.assertIn(want, self.text(proc))


class Proxy(Base):
    def test_tcp_dialout_through_the_proxy(self):
        port = free_port_pair()
        base_port = free_port_pair()
        st_port = free_tcp_port()
        proc = self.start([
            "-host=127.0.0.1", "-port=%d" % port, "-base_port=%d" % base_port,
            "-api=%s/api/internal" % self.api_base, "-tag_url=" + self.api_base + ID_PATH,
            "-api_email=ops@example.com", "-api_token=tok", "-servers=" + self.servers,
            "-st_tcp_bind=127.0.0.1:%d" % st_port, "-st_dialout_listener=ios",
            "-sample_metric=10", "-sampleInterval=1000", "-stdout", "-logstash=DISABLE",
            "-metrics=none"], "proxy")
        self.assertTrue(wait_until(lambda: "Zyproxy Proxy Ready to go" in self.text(proc)),
                        self.text(proc))
        for pkts, mcast in ((100, 50), (105, 53)):
            n = len(self.uploaded())
            # The first payload also starts the device's client: send until a record arrives.
            ok = wait_until(lambda: (stpush("--tcp", "127.0.0.1:%d" % st_port, "--iface",
                                            "gi0/0/0/0", "--set", "packets-received=%d" % pkts,
                                            "--set", "multicast-packets-sent=%d" % mcast)
                                     or wait_until(lambda: len(self.uploaded()) > n, 3)), 60)
            self.assertTrue(ok, self.text(proc))
        records = self.uploaded()
        # Repeated first samples give records with zero deltas; the last is the second sample.
        self.assertEqual(customs(records[0]), ALL_ZERO)
        second = records[-1]
        self.assertEqual(int(second["inPkts"]), 5)
        self.assertEqual(customs(second)[101], ("uint64Val", 50))
        self.assertEqual(customs(second)[106], ("uint64Val", 3))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, self.text(proc))


if __name__ == "__main__":
    unittest.main()
