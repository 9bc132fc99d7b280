#!/usr/bin/python3
"""snmppoll against responders built with scapy that do what a real agent won't: answer late,
answer with a foreign or a zero request id, repeat or cycle names in a walk, send an IPAddress
of five octets. Expected outcomes come from the engine's rules for matching answers and for
walks; the answers themselves are scapy's encoding.

Usage: responder_test.py PATH_TO_SNMPPOLL"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from snmplib import COMMUNITY, DatagramAgent  # noqa: E402

try:
    from scapy.asn1.asn1 import ASN1_OID, ASN1_STRING
    from scapy.layers.snmp import SNMP, SNMPresponse, SNMPvarbind
except ImportError:
    print("FAIL: python3-scapy is not installed")
    sys.exit(1)

TOOL = None
ROOT = "1.3.6.1.2.1.2.2.1.2"
A, B, OUT = ROOT + ".1", ROOT + ".2", "1.3.6.1.2.1.2.2.1.3.1"


def response(request_id, varbinds, community=COMMUNITY):
    vbl = [SNMPvarbind(oid=ASN1_OID(oid), value=ASN1_STRING(value)) for oid, value in varbinds]
    return bytes(SNMP(version=1, community=community,
                      PDU=SNMPresponse(id=request_id, varbindlist=vbl)))


class Responder(DatagramAgent):
    """Answers each request through `answer(n, request_id, asked_oid)`, n counting from 0;
    None means stay silent."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        super().__init__()

    def handle(self, data, addr):
        pkt = SNMP(data)
        rid = int(pkt.PDU.id.val)
        asked = pkt.PDU.varbindlist[0].oid.val
        self.requests.append((rid, asked))
        out = self.answer(len(self.requests) - 1, rid, asked, self.requests)
        for d in out or []:
            self.sock.sendto(d, addr)


def five_octet_ip(rid):
    raw = bytearray(response(rid, [(A, b"abcde")]))
    at = raw.rfind(b"\x04\x05abcde")
    raw[at] = 0x40
    return bytes(raw)


def cycle(limit):
    # A, B, A, B, ... and, from request `limit` on, a name past the subtree.
    def answer(n, rid, asked, _):
        if n >= limit:
            return [response(rid, [(OUT, b"x")])]
        return [response(rid, [(B if n % 2 else A, b"x")])]
    return answer


CASES = [
    # name, command args, answer function, exit code, stdout names, stderr text, requests
    ("late answer to attempt 1 is taken",
     ["get", "-retries", "1", "-timeout", "0.6", A],
     lambda n, rid, asked, reqs: None if n == 0 else [response(reqs[0][0], [(A, b"lo")])],
     0, [A], None, 2),
    ("foreign request id dropped",
     ["get", "-retries", "0", "-timeout", "0.5", A],
     lambda n, rid, asked, reqs: [response(rid + 1000, [(A, b"lo")])],
     1, [], "Request timeout (after 0 retries)", 1),
    ("request id 0 taken",
     ["get", "-retries", "0", "-timeout", "2", A],
     lambda n, rid, asked, reqs: [response(0, [(A, b"lo")])],
     0, [A], None, 1),
    ("walk that repeats the asked OID",
     ["walk", "-timeout", "2", ROOT],
     lambda n, rid, asked, reqs: [response(rid, [(A if n == 0 else asked, b"x")])],
     1, [A], "OID not increasing: ." + A, 2),
    ("walk that cycles",
     ["walk", "-timeout", "2", ROOT], cycle(1000),
     1, [A, B], "OID not increasing: ." + A, 3),
    ("walk that cycles, checks off",
     ["walk", "-timeout", "2", "-no_check", ROOT], cycle(6),
     0, [A, B, A, B, A, B], "BulkWalk completed in 7 requests", 7),
    ("IPAddress of five octets dropped",
     ["get", "-retries", "0", "-timeout", "0.5", A],
     lambda n, rid, asked, reqs: [five_octet_ip(rid)],
     1, [], "Request timeout (after 0 retries)", 1),
]


class ResponderTest(unittest.TestCase):
    def test_cases(self):
        for name, args, answer, code, names, err, requests in CASES:
            with self.subTest(name):
                r = Responder(answer)
                try:
                    cmd = [TOOL, args[0], "-target", f"127.0.0.1:{r.port}", "-v", "2c", "-c",
                           COMMUNITY] + args[1:]
                    p = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
                finally:
                    r.close()
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertEqual([line.split(" ")[0] for line in p.stdout.splitlines()],
                                 ["." + n for n in names])
                if err:
                    self.assertIn(err, p.stderr)
                self.assertEqual(len(r.requests), requests)
                # Every attempt carries an id of its own.
                ids = [rid for rid, _ in r.requests]
                self.assertEqual(len(set(ids)), len(ids))
                self.assertNotIn(COMMUNITY, p.stdout + p.stderr)

    def test_silent_agent_retries(self):
        # Waits of 0.1, 0.2, 0.4 and 0.8 s: four datagrams, four ids, then the timeout text.
        for retries, want_requests, want_err, min_elapsed in (
                ("3", 4, "Request timeout (after 3 retries)", 1.5),
                ("-1", 1, "Request timeout (after 0 retries)", 0.1)):
            with self.subTest(retries=retries):
                r = Responder(lambda n, rid, asked, reqs: None)
                try:
                    start = time.monotonic()
                    p = subprocess.run([TOOL, "get", "-target", f"127.0.0.1:{r.port}", "-c",
                                        COMMUNITY, "-retries", retries, "-timeout", "0.1",
                                        "-exponential", A],
                                       capture_output=True, text=True, timeout=30)
                    elapsed = time.monotonic() - start
                    time.sleep(0.3)  # a late datagram would still be counted
                finally:
                    r.close()
                self.assertEqual(p.returncode, 1)
                self.assertIn(want_err, p.stderr)
                self.assertEqual(len(r.requests), want_requests)
                self.assertEqual(len({rid for rid, _ in r.requests}), want_requests)
                self.assertGreaterEqual(elapsed, min_elapsed)

    def test_bulkwalk_without_end_stops_at_its_bound(self):
        # Every answer brings as many rows as asked for, each name one past the last and each
        # value 1 KiB, without end. The walk stops once the names and values it handed on would
        # pass 64 MiB, having printed every row up to there.
        value = b"v" * 1024

        def answer(n, rid, asked, _):
            at = int(asked.rsplit(".", 1)[1]) if asked.startswith(ROOT + ".") else 0
            return [response(rid, [(f"{ROOT}.{at + i}", value) for i in range(1, 51)])]

        r = Responder(answer)
        try:
            p = subprocess.run([TOOL, "bulkwalk", "-target", f"127.0.0.1:{r.port}", "-v", "2c",
                                "-c", COMMUNITY, "-timeout", "5", "-max_repetitions", "50",
                                ROOT], capture_output=True, timeout=240)
        finally:
            r.close()
        self.assertEqual(p.returncode, 1, p.stderr[-2000:])
        self.assertIn(b"walk of ." + ROOT.encode() + b" stopped at its bound of 67108864 bytes",
                      p.stderr)
        names = [line.split(b" ")[0].decode() for line in p.stdout.splitlines()]
        self.assertEqual(names, [f".{ROOT}.{i}" for i in range(1, len(names) + 1)])
        held = sum(len(n) + len(value) for n in names)
        following = len(f".{ROOT}.{len(names) + 1}") + len(value)
        self.assertLessEqual(held, 64 << 20)
        self.assertGreater(held + following, 64 << 20)
        # Each request asks on from the last row before it; the answer that brought the row past
        # the bound was the last.
        self.assertEqual(len(r.requests), (len(names) + 1 + 49) // 50)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
