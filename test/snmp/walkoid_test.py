#!/usr/bin/python3
"""The device client's SNMP set-up and walk ladder end to end (`snmppoll walkoid`), against
agents on 127.0.0.1:161, the port the client always polls. To own that port the test reruns
itself in a network namespace of its own (`unshare -n`), where only its loopback exists.

- snmpd (through a relay on port 161 that keeps every datagram): the rows equal those of
  net-snmp's snmpbulkwalk; the set-up lines name the version and the settings; tshark reads
  the max-repetitions that reach the wire (300 goes out as 44, 256 as the engine's 50).
- a scapy agent that ignores GETBULK and answers GETNEXT: one warning with the operator
  command line, then "SNMP retry 1 ... succeeded".
- no output line holds the community or a pass phrase.

Usage: walkoid_test.py PATH_TO_SNMPPOLL"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snmplib  # noqa: E402
from snmplib import COMMUNITY  # noqa: E402

TOOL = None
SYSTEM = "1.3.6.1.2.1.1"
V3_USER = "zyops"
AUTH_PASS = "authpass-Zq81x"
PRIV_PASS = "privpass-Wm42y"
SECRETS = [COMMUNITY, AUTH_PASS, PRIV_PASS]
V3_JSON = json.dumps({"UserName": V3_USER, "AuthenticationProtocol": "SHA",
                      "AuthenticationPassphrase": AUTH_PASS, "PrivacyProtocol": "AES",
                      "PrivacyPassphrase": PRIV_PASS})
VOLATILE = {"Counter32", "Counter64", "TimeTicks"}


class Snmpd:
    """snmpd on a free loopback port serving the system group to one v2c community and one
    SHA/AES v3 user."""

    CONF = """view sys included .1.3.6.1.2.1.1
rocommunity {community} 127.0.0.1 -V sys
createUser {user} SHA "{auth}" AES "{priv}"
rouser {user} priv -V sys
sysdescr zyproxy walk test
sysname walk-agent
syslocation rack 9
"""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="snmpd-walkoid-")
        conf = os.path.join(self.dir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(self.CONF.format(community=COMMUNITY, user=V3_USER, auth=AUTH_PASS,
                                     priv=PRIV_PASS))
        env = snmplib.net_snmp_env()
        env["SNMP_PERSISTENT_DIR"] = os.path.join(self.dir, "persist")
        self.port = snmplib.free_udp_port()
        self.log = open(os.path.join(self.dir, "snmpd.log"), "w")
        self.proc = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", conf,
                                      f"udp:127.0.0.1:{self.port}"],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            r = subprocess.run(["snmpget", "-v2c", "-c", COMMUNITY, "-t", "0.3", "-r", "0",
                                f"127.0.0.1:{self.port}", ".1.3.6.1.2.1.1.5.0"],
                               capture_output=True, env=snmplib.net_snmp_env())
            if r.returncode == 0:
                return self
        self.__exit__()
        raise RuntimeError("snmpd did not start")

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Relay161:
    """Forwards datagrams between 127.0.0.1:161 and the agent, keeping those sent to the agent."""

    def __init__(self, agent_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 161))
        self.sock.settimeout(0.1)
        self.up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.up.connect(("127.0.0.1", agent_port))
        self.up.settimeout(0.1)
        self.sent = []
        self.client = None
        self.stop = False
        self.threads = [threading.Thread(target=self._down, daemon=True),
                        threading.Thread(target=self._upstream, daemon=True)]
        for t in self.threads:
            t.start()

    def _down(self):
        while not self.stop:
            try:
                data, self.client = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.sent.append(data)
            self.up.send(data)

    def _upstream(self):
        while not self.stop:
            try:
                data = self.up.recv(65535)
            except (socket.timeout, ConnectionRefusedError):
                continue
            if self.client:
                self.sock.sendto(data, self.client)

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join(5)
        self.sock.close()
        self.up.close()


def walkoid(*args, timeout=120):
    r = subprocess.run([TOOL, "walkoid", "-snmp_ip", "127.0.0.1"] + list(args),
                       capture_output=True, text=True, timeout=timeout)
    logs = []
    for line in r.stderr.splitlines():
        try:
            logs.append(json.loads(line))
        except ValueError:
            logs.append({"m": line})
    return r, logs


def messages(logs):
    return [e.get("m", "") for e in logs]


class WalkOidTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Snmpd().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.agent.__exit__()

    def assertNoSecrets(self, r):
        for s in SECRETS:
            self.assertNotIn(s, r.stdout + r.stderr)

    def net_snmp_rows(self, *auth):
        r = subprocess.run(["snmpbulkwalk"] + list(auth) + ["-On", "-Oe", "-Ox",
                           f"127.0.0.1:{self.agent.port}", SYSTEM],
                           capture_output=True, text=True, timeout=60,
                           env=snmplib.net_snmp_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = snmplib.parse_net_snmp(r.stdout)
        self.assertGreater(len(rows), 3, "net-snmp read nothing: nothing compared")
        return rows

    def assertSameRows(self, ours, theirs):
        self.assertEqual([r[:2] for r in ours], [r[:2] for r in theirs])
        for a, b in zip(ours, theirs):
            if a[1] not in VOLATILE:
                self.assertEqual(a, b)

    def walk_through_relay(self, *args):
        relay = Relay161(self.agent.port)
        try:
            r, logs = walkoid(*args)
        finally:
            relay.close()
        return r, logs, relay.sent

    def test_v2c(self):
        r, logs, sent = self.walk_through_relay("-snmp_community", COMMUNITY, SYSTEM)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertSameRows(snmplib.parse_snmppoll(r.stdout),
                            self.net_snmp_rows("-v2c", "-c", COMMUNITY))
        m = messages(logs)
        self.assertIn("Running with SNMP v2c", m)
        self.assertIn("running with SNMP settings - retries 0, timeout 5 secs, max repetitions "
                      "50, non repeaters 0, max oids 60", m)
        self.assertFalse([x for x in m if "SNMP retry" in x], m)
        fields, malformed = snmplib.tshark_fields(sent, ["snmp.max_repetitions"])
        self.assertEqual(malformed, 0)
        self.assertTrue(fields and all(f == ["50"] for f in fields), fields)
        self.assertNoSecrets(r)

    def test_v3(self):
        r, logs, sent = self.walk_through_relay("-snmp_v3", V3_JSON, SYSTEM)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertSameRows(snmplib.parse_snmppoll(r.stdout),
                            self.net_snmp_rows("-v3", "-l", "authPriv", "-u", V3_USER, "-a",
                                               "SHA", "-A", AUTH_PASS, "-x", "AES", "-X",
                                               PRIV_PASS))
        m = messages(logs)
        self.assertIn("Running with SNMP v3", m)
        self.assertIn("running with SNMP settings - retries 0, timeout 5 secs, max repetitions "
                      "50, non repeaters 0, max oids 60", m)
        self.assertGreater(len(sent), 1)
        self.assertNoSecrets(r)

    def test_max_repetitions_on_the_wire(self):
        # The setting keeps its low 8 bits; 0 leaves the engine's own 50.
        for setting, wire, encoded in (("300", "44", b"\x02\x01\x2c"),
                                       ("256", "50", b"\x02\x01\x32")):
            with self.subTest(setting=setting):
                r, logs, sent = self.walk_through_relay(
                    "-snmp_community", COMMUNITY, "-snmp_max_repetitions", setting, SYSTEM)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertGreater(len(sent), 0)
                fields, malformed = snmplib.tshark_fields(sent, ["snmp.max_repetitions"])
                self.assertEqual(malformed, 0)
                self.assertEqual([f[0] for f in fields], [wire] * len(sent))
                # non-repeaters 0, then max-repetitions, as INTEGERs of one octet
                for d in sent:
                    self.assertIn(b"\x02\x01\x00" + encoded, d)

    def test_setup_errors(self):
        for args, want in ((["-snmp_v3", "{}", SYSTEM],
                            "SNMP credentials (community/v3) and server IP must be set"),
                           (["-snmp_v3", '{"UserName":"u","PrivacyPassphrase":"' + PRIV_PASS +
                             '"', SYSTEM], "invalid v3 config passed: ")):
            with self.subTest(want=want):
                r, _ = walkoid(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(want, r.stderr)
                self.assertNoSecrets(r)


class BulkIgnoringAgent(snmplib.DatagramAgent):
    """Answers GETNEXT on 127.0.0.1:161 with one row of the column and then a name past it;
    never answers GETBULK."""

    def __init__(self, root):
        from scapy.asn1.asn1 import ASN1_OID, ASN1_STRING
        from scapy.layers.snmp import SNMP, SNMPresponse, SNMPvarbind
        self.SNMP, self.SNMPresponse, self.SNMPvarbind = SNMP, SNMPresponse, SNMPvarbind
        self.ASN1_OID, self.ASN1_STRING = ASN1_OID, ASN1_STRING
        self.root = root
        self.kinds = []
        super().__init__("127.0.0.1", 161)

    def handle(self, data, addr):
        pkt = self.SNMP(data)
        kind = type(pkt.PDU).__name__
        self.kinds.append(kind)
        if kind != "SNMPnext":
            return
        asked = pkt.PDU.varbindlist[0].oid.val
        name = self.root + ".1" if asked == self.root else "1.3.6.1.2.1.2.1.0"
        vb = self.SNMPvarbind(oid=self.ASN1_OID(name), value=self.ASN1_STRING(b"row"))
        self.sock.sendto(bytes(self.SNMP(version=1, community=COMMUNITY,
                                         PDU=self.SNMPresponse(id=pkt.PDU.id.val,
                                                               varbindlist=[vb]))), addr)


class BulkIgnoredTest(unittest.TestCase):
    def test_plain_walk_after_bulk_fails(self):
        root = "1.3.6.1.2.1.1.1"
        agent = BulkIgnoringAgent(root)
        try:
            r, logs = walkoid("-snmp_community", COMMUNITY, root)
        finally:
            agent.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["." + root + ".1", "OctetString", "row"])
        warnings = [e for e in logs if e.get("l") == "warn"]
        self.assertEqual(len(warnings), 1, r.stderr)
        self.assertTrue(warnings[0]["m"].startswith("SNMP retry 0, walk type snmpbulkwalk, "),
                        warnings[0]["m"])
        self.assertTrue(warnings[0]["m"].endswith(
            f"snmpbulkwalk -v2c -c <community> 127.0.0.1 {root} -t5 -r0 -Cr50"),
            warnings[0]["m"])
        self.assertIn(f"SNMP retry 1 on OID {root} succeeded", messages(logs))
        self.assertEqual(agent.kinds[0], "SNMPbulk")
        self.assertIn("SNMPnext", agent.kinds)
        for s in SECRETS:
            self.assertNotIn(s, r.stdout + r.stderr)


def child(tool):
    global TOOL
    TOOL = tool
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    try:
        import scapy.layers.snmp  # noqa: F401
    except ImportError:
        print("FAIL: python3-scapy is not installed")
        return 1
    prog = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if prog.result.wasSuccessful() else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return child(sys.argv[2])
    tool = sys.argv[1]
    if shutil.which("unshare") is None:
        print("FAIL: unshare is not installed")
        return 1
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("FAIL: cannot make a network namespace: " + probe.stderr.strip())
        return 1
    r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--child",
                        os.path.abspath(tool)], timeout=600)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
