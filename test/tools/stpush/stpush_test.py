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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "fakes"))
from waits import free_port, free_port_pair, wait_until  # noqa: E402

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


def free_tcp_port():
    # Below the ephemeral range: no other test's connection takes it before it is used.
    return free_port()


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
        env = dict(os.environ, ZYPROXY_TEST_HEALTH_WAIT_MS="0", ZYPROXY_TEST_FATAL_WAIT_MS="100")
        proc = subprocess.Popen([ZYPROXY, *args], stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        self.procs.append((proc, log))
        return proc

    def start_other(self, args, name):
        log = open(os.path.join(self.dir.name, name + ".log"), "w")
        proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.procs.append((proc, log))
        return proc

    def pause_after_send(self, proc):
        """How long to wait for a record after sending a payload to the proxy: the proxy looks at
        the first few payloads of a device before it starts the device's client, so until then
        the next one may follow at once."""
        return 3 if "Launching new agent" in self.text(proc) else 0.1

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
            ("junos", "INT00=20", "couldn't create dialout server: APP_PROTOCOL not set"),
        ]
        runs = []
        for target, cols, _ in cases:
            runs.append(self.start(self.client_args(free_port_pair(), target, cols),
                                   "refuse-" + target.replace(":", "_")))
        for proc, (target, _, want) in zip(runs, cases):
            with self.subTest(target=target):
                self.assertEqual(proc.wait(timeout=60), 10, self.text(proc))
                self.assertIn(want, self.text(proc))


def jti(*args):
    stpush("--jti", *args)


def physical(port, base):
    """Physical entries 5 and 6 whose counters derive from base (see check below)."""
    jti("physical", "--udp", "127.0.0.1:%d" % port, "--entry", "5:xe-0/0/5", "--entry",
        "6:xe-0/0/6", "--set", "ingress_stats.if_uc_pkts=%d" % base,
        "--set", "ingress_stats.if_octets=%d" % (10 * base),
        "--set", "ingress_stats.if_mc_pkts=%d" % (base // 2),
        "--set", "egress_stats.if_bc_pkts=%d" % (base // 4),
        "--set", "ingress_errors.if_errors=%d" % (base // 8))


def logical(port, pkts, ucast, mcast):
    jti("logical", "--udp", "127.0.0.1:%d" % port, "--entry", "9:ge-0/0/0.9",
        "--set", "ingress_stats.if_packets=%d" % pkts, "--set", "ingress_stats.if_octets=1",
        "--set", "ingress_stats.if_ucast_packets=%d" % ucast,
        "--set", "ingress_stats.if_mcast_packets=%d" % mcast)


class Junos(Base):
    def started(self, target, name):
        port = free_port_pair()
        proc = self.start(self.client_args(port, target), name)
        self.assertTrue(wait_until(lambda: "Ready to go. Listening for v5" in self.text(proc)),
                        self.text(proc))
        return port, proc

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, self.text(proc))

    def test_physical_and_logical_records(self):
        port, proc = self.started("junos", "junos")
        messages = []
        for base in (1600, 1760):
            n = len(self.uploaded())
            physical(port, base)
            self.assertTrue(wait_until(lambda: len(self.uploaded()) >= n + 2), self.text(proc))
            messages.append(sorted(self.uploaded()[n:], key=lambda r: r["inputPort"]))
        # Two records per message, one per interface.
        self.assertEqual([[r["inputPort"] for r in m] for m in messages], [[5, 6], [5, 6]])
        second = messages[1][0]
        # Deltas: unicast 160, octets 1600, multicast 80, out broadcast 40, in errors 20; none
        # multiplied by -sample_metric=10.
        self.assertEqual(int(second["inPkts"]), 160)
        self.assertEqual(int(second["inBytes"]), 1600)
        want = dict(ALL_ZERO)
        want.update({100: ("uint64Val", 1600), 101: ("uint64Val", 160), 108: ("uint64Val", 80),
                     107: ("uint64Val", 40), 20: ("uint32Val", 20)})
        self.assertEqual(customs(second), want)
        self.assertIn("Running ST dialout server on junos", self.text(proc))

        for pkts, ucast, mcast in ((1000, 900, 60), (1100, 990, 65)):
            n = len(self.uploaded())
            logical(port, pkts, ucast, mcast)
            self.assertTrue(wait_until(lambda: len(self.uploaded()) >= n + 1), self.text(proc))
        last = self.uploaded()[-1]
        self.assertEqual(last["inputPort"], 9)
        self.assertEqual(int(last["inPkts"]), 90)
        c = customs(last)
        self.assertEqual(c[109], ("uint64Val", 5))
        self.assertEqual(c[101], ("uint64Val", 900))
        for absent in (20, 21, 104, 105):
            self.assertNotIn(absent, c)
        for r in self.uploaded():
            self.assertEqual(int(r["deviceId"]), 42)
        self.stop(proc)

    def test_payloads_that_give_nothing(self):
        port, proc = self.started("junos", "junos-bad")
        # sensor_name "s" alone: system_id is required.
        stpush("--udp", "127.0.0.1:%d" % port, "--raw-hex", "220173")
        jti("queue", "--udp", "127.0.0.1:%d" % port)
        jti("ext6", "--udp", "127.0.0.1:%d" % port)
        self.assertTrue(wait_until(lambda: "Missing proto for this extension: field 6"
                                   in self.text(proc)), self.text(proc))
        text = self.text(proc)
        # The first undecodable payload is logged; the later ones within the interval are held
        # back (their count goes with the next such line), so the ext6 payload's own
        # "Cannot parse raw proto: no extension we can use" line is not among them.
        self.assertIn("Cannot parse raw proto: cannot decode TelemetryStream: missing required "
                      "fields: system_id", text)
        self.assertEqual(text.count("Cannot parse raw proto"), 1, text)
        # An entry without an ifIndex gives nothing either; one with an index still does.
        jti("physical", "--udp", "127.0.0.1:%d" % port, "--entry", ":xe-0/0/1",
            "--entry", "3:xe-0/0/3")
        self.assertTrue(wait_until(lambda: len(self.uploaded()) >= 1), self.text(proc))
        time.sleep(0.5)
        self.assertEqual([r["inputPort"] for r in self.uploaded()], [3])
        self.assertIn(r'Skipping interface \"xe-0/0/1\": no snmp_if_index', self.text(proc))
        self.stop(proc)

    def test_auto(self):
        port, proc = self.started("auto", "auto-cisco")
        stpush("--udp", "127.0.0.1:%d" % port, "--raw-hex", "deadbe")
        stpush("--udp", "127.0.0.1:%d" % port, "--iface", "Gi0/0/0/0",
               "--set", "packets-received=1")
        self.assertTrue(wait_until(lambda: len(self.uploaded()) >= 1), self.text(proc))
        text = self.text(proc)
        self.assertIn("Invalid proto type: unknown", text)
        self.assertIn("Running as Cisco ST Listener", text)
        self.assertEqual(self.uploaded()[0]["inputPort"], 7)
        self.stop(proc)

        port, proc = self.started("auto", "auto-junos")
        physical(port, 1)
        self.assertTrue(wait_until(lambda: len(self.uploaded()) >= 3), self.text(proc))
        self.assertIn("Running as Junos Dialout ST Listener", self.text(proc))
        self.stop(proc)

        # Stopped before any payload.
        _, proc = self.started("generateInterfaces:auto", "auto-idle")
        self.stop(proc)

    def test_datagrams_through_the_proxy(self):
        port = free_port_pair()
        base_port = free_port_pair()
        st_port = free_port_pair()
        proc = self.start([
            "-host=127.0.0.1", "-port=%d" % port, "-base_port=%d" % base_port,
            "-api=%s/api/internal" % self.api_base, "-tag_url=" + self.api_base + ID_PATH,
            "-api_email=ops@example.com", "-api_token=tok", "-servers=" + self.servers,
            "-st_udp_bind=127.0.0.1:%d" % st_port, "-st_dialout_listener=junos",
            "-sampleInterval=1000", "-stdout", "-logstash=DISABLE", "-metrics=none"], "proxy")
        self.assertTrue(wait_until(lambda: "Zyproxy Proxy Ready to go" in self.text(proc)),
                        self.text(proc))
        # The first datagrams also start the device's client: send until records arrive.
        ok = wait_until(lambda: (jti("physical", "--dgram", "127.0.0.1:%d" % st_port, "--entry",
                                     "5:xe-0/0/5", "--set", "ingress_stats.if_uc_pkts=7")
                                 or wait_until(lambda: len(self.uploaded()) > 0,
                                               self.pause_after_send(proc))), 60)
        self.assertTrue(ok, self.text(proc))
        self.assertEqual(self.uploaded()[0]["inputPort"], 5)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, self.text(proc))


def socat_push(port, text):
    r = subprocess.run(["socat", "-u", "STDIN", "TCP:127.0.0.1:%d" % port], input=text.encode(),
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr


class Tsdb(Base):
    def tsdb_client(self, tsdb_port, name):
        port = free_port_pair()
        args = [a for a in self.client_args(port, "") if not a.startswith("-st_dialout")]
        args = [a.replace("-type=v5", "-type=zyflow") for a in args]
        proc = self.start(args + ["-tsdb_udr=127.0.0.1:%d" % tsdb_port, "-snmp_ip=10.9.9.9"],
                          name)
        return proc

    def test_lines_to_records(self):
        tsdb_port = free_tcp_port()
        proc = self.tsdb_client(tsdb_port, "tsdb")
        self.assertTrue(wait_until(
            lambda: "Listener bound on 127.0.0.1:%d" % tsdb_port in self.text(proc)),
            self.text(proc))

        def counter(ts, type_, value):
            return ("put eos.intfcounter.counter %d %d host=127.0.0.1 intf=Ethernet1 type=%s "
                    "direction=in\n" % (ts, value, type_))
        lines = "put eos.intfport.eth.portid 1000 3 host=127.0.0.1 intf=Ethernet1\n"
        lines += counter(1000, "Ucast", 5) + counter(1000, "Octets", 5)
        lines += counter(1010, "Ucast", 6) + counter(1010, "Octets", 6)
        lines += counter(1030, "Ucast", 8) + counter(1030, "Octets", 8)
        lines += ("put eos.intfcounter.counter 1 1 host=a intf=Ethernet1/1\n"
                  "put x 1 1 a=b\n"
                  "put eos.intfcounter.counter 1 1 a=b\n"
                  "put eos.corecpu.cpu.utilization 1 1 host=a\n"
                  # A last line without a line feed is not used: it would give a third record.
                  + counter(5000, "Ucast", 9).rstrip("\n"))
        socat_push(tsdb_port, lines)
        self.assertTrue(wait_until(lambda: len(self.uploaded()) >= 2), self.text(proc))
        time.sleep(0.5)
        # In the order of their deltas: the records may leave the client in either order.
        records = sorted(self.uploaded(), key=lambda r: customs(r).get(101, ("", 0))[1])
        self.assertEqual(len(records), 2)
        for r in records:
            self.assertEqual((r["inputPort"], r["outputPort"]), (3, 3))
            self.assertEqual(r["protocol"], 30)
            self.assertEqual(int(r["deviceId"]), 42)
        self.assertEqual(customs(records[0]), {1: ("uint32Val", 6), 100: ("uint64Val", 0),
                                               101: ("uint64Val", 0)})
        # At -sample_metric=10: unicast 5 then 8 gives 30, octets 5 then 8 gives 3.
        self.assertEqual(customs(records[1]), {1: ("uint32Val", 6), 100: ("uint64Val", 3),
                                               101: ("uint64Val", 30)})
        self.assertEqual(int(records[1]["inPkts"]), 30)
        self.assertEqual(int(records[1]["inBytes"]), 3)
        text = self.text(proc)
        self.assertIn("Parsing error: invalid format in, put eos.intfcounter.counter 1 1 host=a "
                      "intf=Ethernet1/1", text)
        # The lines that follow within 10 s are held back: one line a kind an interval.
        self.assertNotIn("Parsing error: invalid metric x in, put x 1 1 a=b", text)
        self.assertNotIn("Parsing error: invalid host tag", text)
        self.assertNotIn("cpu.utilization", text)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, self.text(proc))
        text = self.text(proc)
        self.assertIn("Stopping listener", text)
        self.assertIn("Stopping decoder", text)

    def test_collectd_write_tsdb(self):
        tsdb_port = free_tcp_port()
        proc = self.tsdb_client(tsdb_port, "tsdb-collectd")
        self.assertTrue(wait_until(
            lambda: "Listener bound on 127.0.0.1:%d" % tsdb_port in self.text(proc)),
            self.text(proc))
        conf = os.path.join(self.dir.name, "collectd.conf")
        with open(conf, "w") as f:
            f.write('Interval 1\nBaseDir "%s"\nPIDFile "%s/collectd.pid"\n'
                    'PluginDir "/usr/lib/collectd"\nTypesDB "/usr/share/collectd/types.db"\n'
                    'LoadPlugin load\nLoadPlugin write_tsdb\n<Plugin write_tsdb>\n'
                    '  <Node "n">\n    Host "127.0.0.1"\n    Port "%d"\n  </Node>\n'
                    '</Plugin>\n' % (self.dir.name, self.dir.name, tsdb_port))
        collectd = self.start_other(["collectd", "-f", "-C", conf], "collectd")
        try:
            # Its values have fractions, which the line pattern refuses.
            self.assertTrue(wait_until(
                lambda: "Parsing error: invalid format in, put load.load." in self.text(proc)),
                self.text(proc) + self.text(collectd))
        finally:
            collectd.terminate()
            collectd.wait(timeout=30)
        # The listener stays up: lines of our own still give a record.
        socat_push(tsdb_port, "put eos.intfport.eth.portid 1000 3 host=127.0.0.1 intf=Et1\n"
                   "put eos.intfcounter.counter 1000 5 host=127.0.0.1 intf=Et1 type=Ucast "
                   "direction=in\n")
        self.assertTrue(wait_until(lambda: len(self.uploaded()) >= 1), self.text(proc))
        self.assertEqual(self.uploaded()[0]["inputPort"], 3)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, self.text(proc))

    def test_port_in_use(self):
        tsdb_port = free_tcp_port()
        holder = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1" % tsdb_port,
                                   "STDOUT"], stdout=subprocess.DEVNULL)
        try:
            # socat without fork ends after one connection, so its listening socket is found
            # in the socket table instead of by connecting.
            self.assertTrue(wait_until(lambda: ":%04X " % tsdb_port in open(
                "/proc/net/tcp").read()))
            proc = self.tsdb_client(tsdb_port, "tsdb-busy")
            self.assertEqual(proc.wait(timeout=60), 70, self.text(proc))
            self.assertIn("failed setting up tsdb listener: ", self.text(proc))
        finally:
            holder.kill()
            holder.wait()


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
        def push(pkts, mcast):
            stpush("--tcp", "127.0.0.1:%d" % st_port, "--iface", "gi0/0/0/0",
                   "--set", "packets-received=%d" % pkts, "--set", "multicast-packets-sent=%d" % mcast)

        def try_push(pkts, mcast):
            # The ready line comes before the proxy's listeners are bound: a refused connection
            # is tried again.
            try:
                push(pkts, mcast)
            except AssertionError:
                return False
            return True

        # The first payload also starts the device's client: send it until a record arrives.
        ok = wait_until(lambda: try_push(100, 50) and wait_until(lambda: self.uploaded(),
                                                                 self.pause_after_send(proc)), 60)
        self.assertTrue(ok, self.text(proc))
        # Then the second sample once. Repeated first samples give records with zero deltas, and
        # one of them may still be on its way: the second sample's record is the one that moved.
        n = len(self.uploaded())
        push(105, 53)
        second = wait_until(lambda: next(
            (r for r in self.uploaded()[n:] if int(r["inPkts"]) != 0), None), 30)
        self.assertIsNotNone(second, self.text(proc))
        self.assertEqual(customs(self.uploaded()[0]), ALL_ZERO)
        self.assertEqual(int(second["inPkts"]), 5)
        self.assertEqual(customs(second)[101], ("uint64Val", 50))
        self.assertEqual(customs(second)[106], ("uint64Val", 3))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0, self.text(proc))


if __name__ == "__main__":
    unittest.main()
