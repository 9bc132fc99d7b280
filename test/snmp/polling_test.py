#!/usr/bin/python3
"""SNMP polling of the program end to end, inside a network namespace of the test's own
(`unshare -n`) with agents on 127.0.0.1:161:

- `-test_snmp` against snmpd (a fixed system group, lo and a dummy d0): one "JSON: " line with
  every interface and the system group; `-snmp_max_cycle 1`; a silent port; no credentials; a
  scapy-built agent that answers late with a walk that never ends, stopped at the deadline.
- a NetFlow v5 client with `-snmp_ip`: the first metadata cycle about one second after start
  downloads the web API stand-in's interfaces and uploads the difference with the system group;
  `-snmp_low`; an invalid `-snmp_v3` leaves the client running without SNMP; SIGTERM while polling.
- `-device_subtype=nokialayer2` against snmpsim's Nokia device: the SAP descriptions reach the
  tagging stand-in as populators of tv_src_sap and tv_dst_sap.

Usage: polling_test.py ZYPROXY FAKE_SERVICE"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snmplib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from waits import free_port_pair, wait_until  # noqa: E402

ZYPROXY = None
FAKE = None
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
SECRET = "tok-5ecret-never-logged"
PASS_PHRASE = "pass-phrase-never-logged"
SNMPD_CONF = """rocommunity {community} 127.0.0.1
sysdescr zyproxy polling test agent
syscontact ops@example.com
sysname poll-agent
syslocation rack 9
sysobjectid .1.3.6.1.4.1.8072.3.2.10
sysservices 72
"""
SYSTEM_GROUP = {"sys_name": "poll-agent", "sys_descr": "zyproxy polling test agent",
                "sys_object_id": ".1.3.6.1.4.1.8072.3.2.10", "sys_contact": "ops@example.com",
                "sys_location": "rack 9", "sys_services": 72}


def parse_lines(text):
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            out.append({"m": line})
    return out


class Fake:
    """One stand-in of test/fakes/fake_service.py with its script and its record of requests."""

    def __init__(self, kind, workdir, script):
        self.script_path = os.path.join(workdir, kind + "-script.json")
        self.record = os.path.join(workdir, kind + "-requests.jsonl")
        with open(self.script_path, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen([sys.executable, FAKE, kind, "--script", self.script_path,
                                      "--record", self.record], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


def header(req, name):
    for k, v in req["headers"]:
        if k.lower() == name.lower():
            return v
    return None


class Agent:
    """snmpd on 127.0.0.1:161 of the namespace."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="snmpd-poll-")
        conf = os.path.join(self.dir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(SNMPD_CONF.format(community=snmplib.COMMUNITY))
        env = snmplib.net_snmp_env()
        env["SNMP_PERSISTENT_DIR"] = os.path.join(self.dir, "persist")
        self.log = open(os.path.join(self.dir, "snmpd.log"), "w")
        self.proc = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", conf, "udp:127.0.0.1:161"],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        ready = wait_until(lambda: self.proc.poll() is None and subprocess.run(
            ["snmpget", "-v2c", "-c", snmplib.COMMUNITY, "-t", "0.3", "-r", "0",
             "127.0.0.1:161", ".1.3.6.1.2.1.1.5.0"], capture_output=True,
            env=env).returncode == 0, 15)
        if not ready:
            self.__exit__()
            raise RuntimeError("snmpd did not start")
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def links():
    return {l["ifname"]: str(l["ifindex"]) for l in json.loads(subprocess.run(
        ["ip", "-j", "link", "show"], capture_output=True, text=True, check=True).stdout)}


def run_check(*args, timeout=120, env=None):
    r = subprocess.run([ZYPROXY, "-type=v5", "-test_snmp", "-snmp_ip=127.0.0.1",
                        "-client_id=5:router1:1234",
                        "-api_email=ops@example.com", "-api_token=" + SECRET,
                        "-logstash=DISABLE", "-metrics=none", "-stdout",
                        "-snmp_timeout_seconds=1"] + list(args),
                       capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, **(env or {})))
    logs = parse_lines(r.stdout + r.stderr)
    return r, logs


def json_lines(logs):
    return [e["m"][len("JSON: "):] for e in logs if e.get("m", "").startswith("JSON: ")]


class LateEndlessAgent(snmplib.DatagramAgent):
    """A scapy-built agent on `host`:161 that answers every request correctly but `late` seconds
    after it, and whose walks never end: a GETNEXT or GETBULK is answered with the rows after the
    one asked for (<asked column>.9999.1, .2, ...)."""

    def __init__(self, late, host="127.0.0.2"):
        from scapy.asn1.asn1 import ASN1_OID, ASN1_STRING
        from scapy.layers.snmp import SNMP, SNMPresponse, SNMPvarbind
        self.SNMP, self.SNMPresponse, self.SNMPvarbind = SNMP, SNMPresponse, SNMPvarbind
        self.ASN1_OID, self.ASN1_STRING = ASN1_OID, ASN1_STRING
        self.late = late
        self.kinds = []
        super().__init__(host, 161)

    def rows(self, asked, n):
        column, mark, at = asked.partition(".9999.")
        at = int(at) if mark else 0
        return [(f"{column}.9999.{at + i}", b"x") for i in range(1, n + 1)]

    def handle(self, data, addr):
        pkt = self.SNMP(data)
        kind = type(pkt.PDU).__name__
        self.kinds.append(kind)
        asked = [vb.oid.val for vb in pkt.PDU.varbindlist]
        if kind == "SNMPget":
            rows = [(oid, b"x") for oid in asked]
        elif kind == "SNMPbulk":
            rows = self.rows(asked[0], int(pkt.PDU.max_repetitions.val))
        else:
            rows = self.rows(asked[0], 1)
        vbl = [self.SNMPvarbind(oid=self.ASN1_OID(oid), value=self.ASN1_STRING(value))
               for oid, value in rows]
        answer = bytes(self.SNMP(version=pkt.version.val, community=pkt.community.val,
                                 PDU=self.SNMPresponse(id=pkt.PDU.id.val, varbindlist=vbl)))
        time.sleep(self.late)
        self.sock.sendto(answer, addr)


class CheckTest(unittest.TestCase):
    """-test_snmp."""

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.agent.__exit__()

    def test_device_data_of_lo_and_d0(self):
        r, logs = run_check("-snmp_community=" + snmplib.COMMUNITY)
        self.assertEqual(r.returncode, 0, r.stdout)
        found = json_lines(logs)
        self.assertEqual(len(found), 1, r.stdout)
        data = json.loads(found[0])
        idx = links()
        self.assertEqual(data["manufacturer"], "zyproxy polling test agent")
        ifs = data["interface_data"]
        self.assertEqual(sorted(ifs), sorted(idx.values()))
        keys = {"address", "netmask", "alias_address", "index", "speed", "desc", "alias", "type",
                "top_nexthop_asns", "vrf_name", "vrf_desc", "vrf_rd", "vrf_ext_rd", "vrf_rt",
                "vrf_rts", "extra_info"}
        for name in ("lo", "d0"):
            self.assertEqual(set(ifs[idx[name]]), keys)
            self.assertEqual(ifs[idx[name]]["desc"], name)
        self.assertEqual(data["interface_data_delete"], {})
        self.assertEqual(data["device_metrics_metadata"], SYSTEM_GROUP)

        r, logs = run_check("-snmp_community=" + snmplib.COMMUNITY, "-snmp_max_cycle=1")
        data = json.loads(json_lines(logs)[0])
        self.assertEqual(list(data["interface_data"]), ["1"])  # the shortest, lowest id
        self.assertNotIn(SECRET, r.stdout + r.stderr)

    def test_failures_end_well(self):
        # A port nobody answers on: the walk ladder gives up (its pause is a minute).
        r, logs = run_check("-snmp_community=" + snmplib.COMMUNITY, "-snmp_ip=127.0.0.2",
                            timeout=150)
        self.assertEqual(r.returncode, 0, r.stdout)
        found = json_lines(logs)
        self.assertEqual(len(found), 1, r.stdout)
        self.assertTrue(json.loads(found[0])["error"].startswith(
            "Init Issue polling SNMP Interface: "), found[0])
        self.assertIn("Failed SNMP Test", [e.get("m") for e in logs])

        r, logs = run_check()
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual([json.loads(j) for j in json_lines(logs)], [{
            "error": "Init Issue starting SNMP server -- SNMP credentials (community/v3) and "
                     "server IP must be set"}])
        self.assertIn("Failed SNMP Test", [e.get("m") for e in logs])

    def test_late_endless_agent_ends_at_the_deadline(self):
        # Every answer half a second late, within the one-second time-out, and a walk without
        # end: without the test poll's deadline (3 s here, 5 minutes without the override) the
        # run would go on for hours.
        agent = LateEndlessAgent(0.5)
        try:
            r, logs = run_check("-snmp_community=" + snmplib.COMMUNITY, "-snmp_ip=127.0.0.2",
                                env={"ZYPROXY_TEST_SNMP_DEADLINE_MS": "3000"}, timeout=60)
        finally:
            agent.close()
        self.assertEqual(r.returncode, 0, r.stdout)
        error = "Init Issue polling SNMP Interface: SNMP test poll stopped at its deadline of 3s"
        self.assertEqual([json.loads(j) for j in json_lines(logs)], [{"error": error}], r.stdout)
        failed = [e for e in logs if e.get("m") == "Failed SNMP Test"]
        self.assertEqual([(e.get("l"), e.get("error")) for e in failed], [("error", error)])
        self.assertNotIn("SNMP metadata poll stopped", r.stdout)
        # The walk was answered, late, until the deadline cut it.
        self.assertGreater(agent.kinds.count("SNMPbulk"), 1, agent.kinds)
        self.assertNotIn(snmplib.COMMUNITY, r.stdout + r.stderr)


class Client:
    """A NetFlow v5 client process with SNMP polling."""

    def __init__(self, workdir, api_port, ingest_port, *extra):
        self.port = free_port_pair()
        self.log_path = os.path.join(workdir, "client-%d.log" % self.port)
        self.log = open(self.log_path, "w")
        tag_url = ("http://127.0.0.1:%d/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags"
                   % api_port)
        self.proc = subprocess.Popen(
            [ZYPROXY, "-type=v5", "-host=127.0.0.1", "-port=%d" % self.port,
             "-client_id=5:router1:1234",
             "-custom_cols=APP_PROTOCOL=1,INT00=10,INT01=11,INT64_00=20,INT64_01=21,STR00=30",
             "-sample_rate=1", "-servers=http://127.0.0.1:%d" % ingest_port,
             "-api_email=ops@example.com", "-api_token=" + SECRET, "-tag_url=" + tag_url,
             "-snmp_ip=127.0.0.1", "-snmp_timeout_seconds=2", "-logstash=DISABLE",
             "-metrics=none", "-stdout", "-dump=200"] + list(extra),
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def messages(self):
        return [e.get("m", "") for e in parse_lines(self.text())]

    def has(self, text):
        return any(text in m for m in self.messages())

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.agent.__exit__()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        # The web API's form of an interface the device does not have.
        stale = {"snmp_id": "77", "interface_description": "gone0", "snmp_alias": ""}
        self.api = Fake("webapi", self.dir.name, {"routes": [
            {"method": "GET", "path": "/api/internal/device/1234/interfaces",
             "responses": [{"status": 200, "json": [stale]}]},
            {"method": "PUT", "path": "/api/internal/company/5/device/1234/tags/snmp",
             "responses": [{"status": 200, "json": {"added": 2, "removed": 1}}]}]})
        self.ingest = Fake("ingest", self.dir.name, {})
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.stop()
            if os.environ.get("KEEP"):
                print(c.text())
        self.api.close()
        self.ingest.close()
        self.dir.cleanup()

    def client(self, *extra):
        c = Client(self.dir.name, self.api.port, self.ingest.port, "-snmp_community=" +
                   snmplib.COMMUNITY, *extra)
        self.clients.append(c)
        return c

    def test_first_cycle_uploads_the_difference(self):
        started = time.monotonic()
        c = self.client()
        start_line = ("starting SNMP poll with initial 800ms-1.2s and 1h0m0s-3h0m0s delay, "
                      "then every 3h0m0s")
        self.assertTrue(wait_until(lambda: c.has(start_line), 60), c.text())
        self.assertTrue(c.has("SNMP -- running on high polling rate"), c.text())
        put = wait_until(lambda: [r for r in self.api.requests() if r["method"] == "PUT"], 60)
        self.assertTrue(put, c.text())
        first_put = time.monotonic() - started
        reqs = self.api.requests()
        self.assertEqual([(r["method"], r["path"]) for r in reqs[:2]], [
            ("GET", "/api/internal/device/1234/interfaces"),
            ("PUT", "/api/internal/company/5/device/1234/tags/snmp")])
        put = reqs[1]
        self.assertEqual(header(put, "X-BV-Auth-Email"), "ops@example.com")
        self.assertEqual(header(put, "X-BV-Auth-API-Token"), SECRET)
        self.assertEqual(header(put, "Content-Type"), "application/json")
        body = json.loads(base64.b64decode(put["body_b64"]))
        idx = links()
        self.assertEqual(sorted(body["interface_data"]), sorted(idx.values()))
        self.assertEqual(list(body["interface_data_delete"]), ["77"])
        self.assertEqual(body["device_metrics_metadata"], SYSTEM_GROUP)
        self.assertTrue(wait_until(lambda: c.has("SNMP: Uploaded Info. Count: Sent %d, Added 2, "
                                                 "Removed 1" % len(idx)), 30), c.text())
        self.assertNotIn(SECRET, c.text())
        print("client start to first PUT: %.2f s" % first_put, file=sys.stderr)

        # SIGTERM while polling ends the client promptly with 0.
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.proc.wait(30), 0, c.text())

    def test_low_rate(self):
        c = self.client("-snmp_low")
        self.assertTrue(wait_until(lambda: c.has(
            "starting SNMP poll with initial 800ms-1.2s and 1h0m0s-6h0m0s delay, then every "
            "6h0m0s"), 60), c.text())
        self.assertTrue(c.has("SNMP -- running on low polling rate"), c.text())
        # By the first upload both loops would have started: the counter loop did not.
        self.assertTrue(wait_until(lambda: c.has("SNMP: Uploaded Info. Count: Sent "), 60),
                        c.text())
        self.assertFalse(c.has("snmpCounterPoll: First poll will be at"), c.text())

    def test_invalid_v3_disables_snmp(self):
        v3 = json.dumps({"UserName": "u", "AuthenticationProtocol": "md5",
                         "AuthenticationPassphrase": PASS_PHRASE, "PrivacyProtocol": "NoPriv"})
        c = Client(self.dir.name, self.api.port, self.ingest.port, "-snmp_v3=" + v3)
        self.clients.append(c)
        self.assertTrue(wait_until(lambda: c.has("SNMP disabled"), 60), c.text())
        [line] = [l for l in c.text().splitlines() if '"SNMP disabled"' in l]
        self.assertIn("failed to initialize SNMP Polling: invalid v3 config provided: "
                      "SecurityParameters.AuthenticationProtocol is required", line)
        # The client still takes and uploads flows.
        self.assertTrue(wait_until(lambda: c.has("Running UDP Processor"), 30), c.text())
        packet = bytes.fromhex("0005000100000001" + "00000000" * 2 + "00000000" * 2 +
                               "0a000001" "0a000002" "00000000" "00010002" "00000001" "00000040"
                               "00000000" "00000000" "04d2" "0050" "00" "00" "06" "00" "0000"
                               "0000" "18" "18" "0000")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(packet, ("127.0.0.1", c.port))
        self.assertTrue(wait_until(lambda: [r for r in self.ingest.requests()
                                            if r["path"] == "/bvf"], 30), c.text())
        self.assertNotIn(PASS_PHRASE, c.text())


class Snmpsim:
    """snmpsimd on 127.0.0.1:161 serving meta-nokia.snmprec under the community "nokia"."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="snmpsim-poll-")
        os.chmod(self.dir, 0o755)
        data = os.path.join(self.dir, "data")
        cache = os.path.join(self.dir, "cache")
        os.mkdir(data)
        os.mkdir(cache)
        os.chmod(data, 0o755)
        os.chmod(cache, 0o777)
        shutil.copy(os.path.join(DATA, "meta-nokia.snmprec"), os.path.join(data, "nokia.snmprec"))
        os.chmod(os.path.join(data, "nokia.snmprec"), 0o644)
        self.proc = subprocess.Popen(
            ["snmpsimd", f"--data-dir={data}", f"--cache-dir={cache}",
             "--agent-udpv4-endpoint=127.0.0.1:161", "--process-user=nobody",
             "--process-group=nogroup", f"--logging-method=file:{self.dir}/snmpsim.log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = wait_until(lambda: self.proc.poll() is None and subprocess.run(
            ["snmpget", "-v2c", "-c", "nokia", "-t", "0.5", "-r", "0", "127.0.0.1:161",
             ".1.3.6.1.2.1.1.5.0"], capture_output=True,
            env=snmplib.net_snmp_env()).returncode == 0, 60)
        if not ok:
            self.__exit__()
            raise RuntimeError("snmpsimd did not start")
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class NokiaSapTest(unittest.TestCase):
    def test_sap_descriptions_become_populators(self):
        with tempfile.TemporaryDirectory() as d, Snmpsim():
            # One stand-in serves the interfaces of the web API (routes) and the tagging service.
            api = Fake("tagging", d, {"routes": [
                {"method": "GET", "path": "/api/internal/device/1234/interfaces",
                 "responses": [{"status": 200, "json": []}]},
                {"method": "PUT", "path": "/api/internal/company/5/device/1234/tags/snmp",
                 "responses": [{"status": 200, "json": {"added": 1, "removed": 0}}]}],
                "dimensions": {"status": 200, "json": {"customDimensions": []}}})
            ingest = Fake("ingest", d, {})
            c = Client(d, api.port, ingest.port, "-snmp_community=nokia",
                       "-device_subtype=nokialayer2")
            try:
                pops = wait_until(lambda: len([r for r in api.requests()
                                               if r["path"].endswith("/populators")]) >= 2 and
                                  [r for r in api.requests() if r["path"].endswith("/populators")],
                                  120)
                self.assertTrue(pops, c.text())
            finally:
                c.stop()
                text = c.text()
                api.close()
                ingest.close()
            reqs = api.requests()
            paths = [(r["method"], r["path"]) for r in reqs]
            self.assertIn(("GET", "/api/internal/customdimensions"), paths)
            created = [json.loads(base64.b64decode(r["gunzipped_b64"])) for r in reqs
                       if r["path"] == "/api/internal/customdimension"]
            self.assertEqual(sorted(x.get("name") for x in created), ["tv_dst_sap", "tv_src_sap"])
            by_path = {r["path"]: json.loads(base64.b64decode(r["gunzipped_b64"]))
                       for r in pops}
            self.assertEqual(sorted(by_path), [
                "/api/internal/batch/customdimensions/tv_dst_sap/populators",
                "/api/internal/batch/customdimensions/tv_src_sap/populators"])
            for direction, port_key, vlan_key in (("src", "int00", "int02"),
                                                  ("dst", "int01", "int04")):
                batch = by_path["/api/internal/batch/customdimensions/tv_%s_sap/populators"
                                % direction]
                self.assertTrue(batch["complete"], batch)
                self.assertEqual(batch["ttl_minutes"], 360)
                self.assertEqual(batch["sender"]["service_name"], "Nokia L2 SAP Description Tagger")
                self.assertEqual(batch["sender"]["service_instance"], "5:router1:1234")
                [upsert] = [u for u in batch["upserts"] if u["value"] == "Customer A access"]
                [crit] = upsert["criteria"]
                self.assertEqual(crit["direction"], direction)
                self.assertEqual(crit["device_subtype"], ["nokialayer2"])
                self.assertEqual(crit["device_name"], ["router1"])
                self.assertEqual(crit[port_key], ["1610612736"])
                self.assertEqual(crit[vlan_key], ["100"])
            self.assertNotIn(SECRET, text)


def child(zyproxy, fake):
    global ZYPROXY, FAKE
    ZYPROXY, FAKE = zyproxy, fake
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if subprocess.run(["ip", "link", "add", "d0", "type", "dummy"],
                      capture_output=True).returncode != 0:
        subprocess.run(["ip", "link", "add", "d0", "type", "veth", "peer", "name", "d0p"],
                       check=True)
        subprocess.run(["ip", "link", "set", "d0p", "up"], check=True)
    subprocess.run(["ip", "link", "set", "d0", "up"], check=True)
    try:
        import scapy.layers.snmp  # noqa: F401
    except ImportError:
        print("FAIL: python3-scapy is not installed")
        return 1
    prog = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if prog.result.wasSuccessful() else 1


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3])
    for needed in ("unshare", "snmpsimd", "snmpd", "ip"):
        if shutil.which(needed) is None:
            print(f"FAIL: {needed} is not installed")
            return 1
    r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--child",
                        os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])], timeout=900)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
