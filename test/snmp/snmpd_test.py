#!/usr/bin/python3
"""snmppoll against a real snmpd: GET of the system group, GETNEXT and GETBULK walks of the
interfaces table and of the empty root give the OIDs, types and values that net-snmp's own
snmpget and snmpbulkwalk read; a walk of a leaf sends GETNEXT then GET; tshark finds every
datagram of the engine well formed; the community shows in no output, debug lines included.

Usage: snmpd_test.py PATH_TO_SNMPPOLL"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snmplib  # noqa: E402
from snmplib import COMMUNITY  # noqa: E402

TOOL = None
# Values that move between two reads of the same agent.
VOLATILE = {"Counter32", "Counter64", "TimeTicks"}


class SnmpdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = snmplib.Snmpd().__enter__()
        cls.relay = snmplib.Relay(cls.agent.port)
        cls.outputs = []

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        cls.agent.__exit__(None, None, None)

    def poll(self, *args, debug=False, ok=True):
        cmd = [TOOL, args[0], "-target", f"127.0.0.1:{self.relay.port}", "-v", "2c", "-c",
               COMMUNITY, "-timeout", "3", "-retries", "1"]
        if debug:
            cmd.append("-debug")
        r = subprocess.run(cmd + list(args[1:]), capture_output=True, text=True, timeout=60)
        self.outputs.append(r.stdout + r.stderr)
        if ok:
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return r

    def net_snmp(self, tool, *args):
        r = subprocess.run([tool, "-v2c", "-c", COMMUNITY, "-On", "-Oe", "-Ox",
                            f"127.0.0.1:{self.agent.port}"] + list(args),
                           capture_output=True, text=True, timeout=60, env=snmplib.net_snmp_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        return snmplib.parse_net_snmp(r.stdout)

    def assertSameRows(self, ours, theirs):
        self.assertGreater(len(theirs), 0, "net-snmp read nothing: nothing compared")
        self.assertEqual([r[:2] for r in ours], [r[:2] for r in theirs])
        for a, b in zip(ours, theirs):
            if a[1] not in VOLATILE:
                self.assertEqual(a, b)

    def test_get_system_group(self):
        oids = [f".1.3.6.1.2.1.1.{i}.0" for i in range(1, 8)]
        ours = snmplib.parse_snmppoll(self.poll("get", *oids).stdout)
        self.assertSameRows(ours, self.net_snmp("snmpget", *oids))
        self.assertEqual(ours[0], (oids[0], "OctetString", b"zyproxy test agent".hex()))
        self.assertEqual(ours[6], (oids[6], "Integer", "72"))

    def test_walks_match_net_snmp(self):
        for root, want_root in ((".1.3.6.1.2.1.2.2", ".1.3.6.1.2.1.2.2"), ("", ".1.3.6.1.2.1")):
            theirs = self.net_snmp("snmpbulkwalk", want_root)
            for command in ("walk", "bulkwalk"):
                with self.subTest(command=command, root=root):
                    args = [command] + ([root] if root else [])
                    ours = snmplib.parse_snmppoll(self.poll(*args).stdout)
                    self.assertSameRows(ours, theirs)

    def test_leaf_walk_sends_getnext_then_get(self):
        self.relay.reset()
        r = self.poll("walk", ".1.3.6.1.2.1.1.3.0")
        self.assertEqual([row[:2] for row in snmplib.parse_snmppoll(r.stdout)],
                         [(".1.3.6.1.2.1.1.3.0", "TimeTicks")])
        self.assertIn("BulkWalk completed in 2 requests", r.stderr)
        rows, malformed = snmplib.tshark_fields(self.relay.sent, ["snmp.data", "snmp.name"])
        self.assertEqual(malformed, 0)
        # PDU choices: 1 get-next-request, 0 get-request.
        self.assertEqual(rows, [["1", "1.3.6.1.2.1.1.3.0"], ["0", "1.3.6.1.2.1.1.3.0"]])

    def test_engine_datagrams_are_well_formed(self):
        self.relay.reset()
        self.poll("bulkwalk", "-max_repetitions", "200", ".1.3.6.1.2.1.2")
        self.poll("get", *[f".1.3.6.1.2.1.1.{i}.0" for i in range(1, 8)])
        self.poll("getnext", ".1.3.6.1.2.1.1")
        sent = list(self.relay.sent)
        self.assertGreaterEqual(len(sent), 3)
        rows, malformed = snmplib.tshark_fields(
            sent, ["snmp.version", "snmp.data", "snmp.max_repetitions"])
        self.assertEqual(malformed, 0)
        self.assertEqual(len(rows), len(sent))
        # tshark read every datagram as SNMP (an undissectable one would show as plain data).
        self.assertEqual([r[0] for r in rows], ["1"] * len(sent))
        self.assertEqual(rows[0], ["1", "5", "200"])  # v2c GETBULK asking for 200
        self.assertEqual([r[1] for r in rows[-2:]], ["0", "1"])

    def test_tcp_and_ipv6_targets(self):
        oid = ".1.3.6.1.2.1.1.5.0"
        want = [(oid, "OctetString", b"test-agent".hex())]
        for extra in (["-target", f"127.0.0.1:{self.agent.port}", "-tcp"],
                      ["-target", f"[::1]:{self.agent.port}"]):
            with self.subTest(extra=extra):
                r = self.poll("get", *extra, oid)
                self.assertEqual(snmplib.parse_snmppoll(r.stdout), want)

    def test_zz_debug_and_no_community_anywhere(self):
        r = self.poll("bulkwalk", ".1.3.6.1.2.1.1", debug=True)
        self.assertIn("Parsed community *****", r.stderr)
        self.assertIn('Community:"*****"', r.stderr)
        for text in self.outputs:
            self.assertNotIn(COMMUNITY, text)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
