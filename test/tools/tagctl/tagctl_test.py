#!/usr/bin/env python3
"""Runs tagctl against the stand-in of the tagging service and checks what reaches the wire.

Usage: tagctl_test.py TAGCTL FAKE_SERVICE
"""
import base64
import gzip
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TAGCTL = None
FAKE = None
TOKEN = "t0ken-5ecret"
ENV = dict(os.environ, TARVEX_API_EMAIL="ops@example.com", TARVEX_API_TOKEN=TOKEN)
POPULATORS = "/api/internal/batch/customdimensions/tv_src_sap/populators"


class Stand:
    """One stand-in of the tagging service with its script and record files."""

    def __init__(self, script=None):
        self.dir = tempfile.TemporaryDirectory()
        self.script = os.path.join(self.dir.name, "script.json")
        self.record = os.path.join(self.dir.name, "requests.jsonl")
        self.set(script or {})
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKE, "tagging", "--script", self.script, "--record", self.record],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])

    def set(self, script):
        with open(self.script + ".tmp", "w") as f:
            json.dump(script, f)
        os.replace(self.script + ".tmp", self.script)

    def requests(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.dir.cleanup()


def body(req):
    return base64.b64decode(req["body_b64"])


def gunzipped(req):
    return base64.b64decode(req["gunzipped_b64"]).decode()


def tagctl(args, stdin="", timeout=60):
    return subprocess.run([TAGCTL] + args, input=stdin, capture_output=True, text=True,
                          env=ENV, timeout=timeout)


def batch(upserts, replace_all=False):
    return json.dumps({"replace_all": replace_all, "complete": True, "ttl_minutes": 360,
                       "upserts": upserts})


def header_names(req):
    return [k.lower() for k, _ in req["headers"]]


class TagCtl(unittest.TestCase):
    def setUp(self):
        self.stand = Stand()
        self.url = self.stand.base + POPULATORS

    def tearDown(self):
        self.stand.close()

    def send(self, stdin, *extra):
        p = tagctl(["send", "--url", self.url] + list(extra), stdin)
        self.assertNotIn(TOKEN, p.stdout + p.stderr)
        return p

    def test_one_upsert_byte_for_byte(self):
        criteria = {"direction": "src", "device_subtype": ["nokialayer2"], "int01": ["110"],
                    "device_name": ["r1"], "int00": ["3"]}
        start = time.monotonic()
        p = self.send(batch([{"value": "Cust <A&B>", "criteria": [criteria]}]),
                      "--sender", "Nokia L2 SAP Description Tagger,100:r1:110,host1")
        elapsed = time.monotonic() - start
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout,
                         "Batch GUID: G-1; Progress: 1 parts sent, 1/1 upserts, 0/0 deletes\n")
        self.assertGreaterEqual(elapsed, 1.0)
        reqs = self.stand.requests()
        self.assertEqual(len(reqs), 1)
        r = reqs[0]
        self.assertEqual((r["method"], r["path"]), ("POST", POPULATORS))
        self.assertEqual(
            gunzipped(r),
            '{"guid":"","replace_all":false,"ttl_minutes":360,"sender":{"service_name":'
            '"Nokia L2 SAP Description Tagger","service_instance":"100:r1:110","host_name":'
            '"host1"},"upserts":[{"value":"Cust \\u003cA\\u0026B\\u003e","criteria":[{"direction":'
            '"src","device_name":["r1"],"int00":["3"],"int01":["110"],"device_subtype":'
            '["nokialayer2"]}]}],"complete":true}')
        with tempfile.NamedTemporaryFile(suffix=".gz") as f:
            f.write(body(r))
            f.flush()
            self.assertEqual(subprocess.run(["gzip", "-t", f.name]).returncode, 0)
        # The six headers in their order, among those the transport adds; no Expect.
        ours = ["content-type", "content-encoding", "accept", "user-agent", "x-bv-auth-email",
                "x-bv-auth-api-token"]
        self.assertEqual([n for n in header_names(r) if n in ours], ours)
        self.assertNotIn("expect", header_names(r))
        h = {k.lower(): v for k, v in r["headers"]}
        self.assertEqual(h["content-type"], "application/json")
        self.assertEqual(h["content-encoding"], "gzip")
        self.assertEqual(h["accept"], "application/json")
        self.assertTrue(h["user-agent"].startswith("Tarvex: "), h["user-agent"])
        self.assertTrue(h["user-agent"].endswith(": /api/internal/batch/customdimensions"))
        self.assertEqual(h["x-bv-auth-email"], "ops@example.com")
        self.assertEqual(h["x-bv-auth-api-token"], TOKEN)
        self.assertEqual(int(h["content-length"]), len(body(r)))

    def test_batches_without_upserts(self):
        p = self.send(batch([], replace_all=True))
        self.assertEqual(p.returncode, 0, p.stderr)
        reqs = self.stand.requests()
        self.assertEqual(len(reqs), 1)
        self.assertEqual(len(gunzipped(reqs[0])), 77)
        p = self.send(batch([]))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout,
                         "Batch GUID: ; Progress: 0 parts sent, 0/0 upserts, 0/0 deletes\n")
        self.assertEqual(len(self.stand.requests()), 1)

    def test_values_equal_in_lower_case_merge(self):
        ups = [{"value": v, "criteria": [{"direction": d}]}
               for v, d in (("abc", "src"), ("ABC", "dst"), ("Abc", "either"))]
        p = self.send(batch(ups))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("1/1 upserts", p.stdout)
        self.assertIn('"upserts":[{"value":"Abc","criteria":[{"direction":"src"},'
                      '{"direction":"dst"},{"direction":"either"}]}]',
                      gunzipped(self.stand.requests()[0]))

    def test_three_parts_chained_and_paced(self):
        self.stand.set({"populators": [{"status": 200, "json": {"guid": "G-1"}},
                                       {"status": 200, "json": {"guid": "G-2"}}]})
        ups = [{"value": c * 150, "criteria": None} for c in "abc"]
        p = self.send(batch(ups), "--desired-size", "300")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout,
                         "Batch GUID: G-1; Progress: 3 parts sent, 3/3 upserts, 0/0 deletes\n")
        reqs = self.stand.requests()
        self.assertEqual(len(reqs), 3)
        bodies = [json.loads(gunzipped(r)) for r in reqs]
        self.assertEqual([b["guid"] for b in bodies], ["", "G-1", "G-1"])
        self.assertEqual([b["complete"] for b in bodies], [False, False, True])
        self.assertEqual(sorted(u["value"][0] for b in bodies for u in b["upserts"]),
                         ["a", "b", "c"])
        for earlier, later in zip(reqs, reqs[1:]):
            self.assertGreaterEqual(later["time"] - earlier["time"], 1.0)

    def test_guid_near_the_desired_size_still_ends(self):
        self.stand.set({"populators": [{"status": 200, "json": {"guid": "g" * 380}}]})
        # The first part takes one upsert; the others have a head longer than the desired size.
        p = self.send(batch([{"value": c * 150, "criteria": None} for c in "xyz"]),
                      "--desired-size", "400")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("3 parts sent, 3/3 upserts", p.stdout)

    def test_server_error(self):
        self.stand.set({"populators": [{"status": 500, "body": "boom"}]})
        p = self.send(batch([{"value": "v", "criteria": None}]))
        self.assertEqual(p.returncode, 1)
        size = len(body(self.stand.requests()[0]))
        self.assertEqual(
            p.stderr,
            "Error POSTing populators to %s (%d bytes) - [Batch GUID: ; Progress: 0 parts sent, "
            "0/1 upserts, 0/0 deletes] - underlying error: http error 500: boom\n" % (self.url, size))

    def test_redirect_is_an_error_and_goes_nowhere(self):
        other = Stand()
        try:
            self.stand.set({"populators": [{"status": 302, "body": "moved",
                                            "headers": {"Location": other.base + POPULATORS}}]})
            p = self.send(batch([{"value": "v", "criteria": None}]))
            self.assertEqual(p.returncode, 1)
            self.assertIn("underlying error: http error 302: moved", p.stderr)
            self.assertEqual(other.requests(), [])
        finally:
            other.close()

    def test_cancel_during_a_delayed_answer(self):
        self.stand.set({"populators": [{"status": 200, "json": {"guid": "G"},
                                        "delay_ms": 30000}]})
        proc = subprocess.Popen([TAGCTL, "send", "--url", self.url], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        proc.stdin.write(batch([{"value": "v", "criteria": None}]))
        proc.stdin.close()
        proc.stdin = None
        deadline = time.monotonic() + 30
        while not self.stand.requests() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(self.stand.requests()), 1)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(err.endswith("underlying error: context canceled\n"), err)

    def test_ensure(self):
        self.stand.set({"dimensions": {"status": 200, "json": {
            "customDimensions": [None, {"name": "tv_dst_sap"}]}}})
        p = tagctl(["ensure", "--api", self.stand.base, "tv_src_sap=Source SAP Description",
                    "tv_dst_sap=Destination SAP Description"])
        self.assertEqual((p.returncode, p.stdout), (0, "1\n"), p.stderr)
        self.assertNotIn(TOKEN, p.stdout + p.stderr)
        reqs = self.stand.requests()
        self.assertEqual([(r["method"], r["path"]) for r in reqs],
                         [("GET", "/api/internal/customdimensions"),
                          ("POST", "/api/internal/customdimension")])
        self.assertEqual(gunzipped(reqs[1]),
                         '{"id":0,"display_name":"Source SAP Description","name":"tv_src_sap",'
                         '"type":"string","is_bulk":true,"internal":true}')
        get = reqs[0]
        self.assertEqual(body(get), b"")
        self.assertNotIn("content-length", header_names(get))
        ours = ["content-type", "content-encoding", "accept", "user-agent", "x-bv-auth-email",
                "x-bv-auth-api-token"]
        self.assertEqual([n for n in header_names(get) if n in ours], ours)

    def test_ensure_with_a_dimension_already_in_use(self):
        self.stand.set({"create": [{"status": 409, "body": "name tv_a is already in use"},
                                   {"status": 200, "json": {}}]})
        p = tagctl(["ensure", "--api", self.stand.base, "tv_a=A", "tv_b=B"])
        self.assertEqual((p.returncode, p.stdout), (0, "1\n"), p.stderr)
        posts = [r for r in self.stand.requests() if r["method"] == "POST"]
        self.assertEqual([json.loads(gunzipped(r))["name"] for r in posts], ["tv_a", "tv_b"])


# TagCriteria's fields in number order with their JSON keys and kinds, for an independent
# rendering of its compact text (the input of the criteria hash).
CRITERIA_FIELDS = (
    [("Direction", "direction", "text"), ("PortRanges", "port", "list"),
     ("Protocols", "protocol", "list"), ("ASNRanges", "asn", "list"),
     ("VLanRanges", "vlans", "list"), ("LastHopASNNames", "lasthop_as_name", "list"),
     ("NextHopASNRanges", "nexthop_asn", "list"), ("NextHopASNNames", "nexthop_as_name", "list"),
     ("BGPASPaths", "bgp_aspath", "list"), ("BGPCommunities", "bgp_community", "list"),
     ("TCPFlags", "tcp_flags", "number"), ("IPAddresses", "addr", "list"),
     ("MACAddresses", "mac", "list"), ("CountryCodes", "country", "list"),
     ("SiteNameRegexes", "site", "list"), ("DeviceTypeRegexes", "device_type", "list"),
     ("InterfaceNameRegexes", "interface_name", "list"),
     ("DeviceNameRegexes", "device_name", "list"), ("NextHopIPAddresses", "nexthop", "list")]
    + [("Str%02d" % i, "str%02d" % i, "flex") for i in range(17)]
    + [("Int640%d" % i, "int64_0%d" % i, "list") for i in range(5)]
    + [("AppProtocol", "app_protocol", "list")]
    + [("Int0%d" % i, "int0%d" % i, "list") for i in range(6)]
    + [("Inet0%d" % i, "inet_0%d" % i, "list") for i in range(5)]
    + [("Str%02d" % i, "str%02d" % i, "flex") for i in range(17, 33)]
    + [("DeviceSubtypeRegexes", "device_subtype", "list")])


def compact_criteria(c):
    out = "&TagCriteria{"
    for name, key, kind in CRITERIA_FIELDS:
        v = c.get(key)
        if kind == "text":
            text = v or ""
        elif kind == "number":
            text = str(v or 0)
        elif kind == "list":
            text = "[" + " ".join(str(e) for e in (v or [])) + "]"
        else:
            text = "[]FlexStringCriteria{" + "".join(
                "FlexStringCriteria{Action:%s,Value:%s,}," % (e["action"], e["value"])
                for e in (v or [])) + "}"
        out += "%s:%s," % (name, text)
    return out + "}"


def criteria(args, value):
    p = tagctl(["criteria"] + args, json.dumps(value))
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


class CriteriaCli(unittest.TestCase):
    def test_ranges(self):
        cases = [
            ("asn", [" 7 ", "10-5", "1-2-3", "3-x", ""], [[7, 7]],
             "Invalid ASN range: '10-5'; Invalid ASN range: '1-2-3'; Invalid ASN: 'x'; "
             "Invalid ASN: ''"),
            ("vlan", ["5-x"], [], "invalid VLAN: 0; invalid VLAN range: start (5) is greater "
             "than end (0)"),
            ("vlan", ["4000-5000", "5000", "7"], [[7, 7]],
             "invalid VLAN: 5000; invalid VLAN: 5000"),
            ("port", ["9-3", "70000"], [[70000, 70000]],
             "invalid port range: start (9) is greater than end (3)"),
            ("protocol", [6, 17, 300], [6, 17], "invalid protocol: 300 is not between 0-255"),
        ]
        for kind, given, ranges, message in cases:
            self.assertEqual(criteria(["ranges", kind], given),
                             {"ranges": ranges, "message": message}, (kind, given))
        flex = [(["1", "a"], "Invalid input"),
                (["1-2-3"], "Too many parts to range string: 1-2-3"),
                (["x-1"], "Invalid start"), (["1-x"], "Invalid end"),
                (["9-3"], "Start is greater than End")]
        for given, error in flex:
            self.assertEqual(criteria(["ranges", "flex32"], given),
                             {"ranges": None, "error": error}, given)
        self.assertEqual(criteria(["ranges", "flex64"], [" 3 - 9 ", "18446744073709551615"]),
                         {"ranges": [[3, 9], [18446744073709551615, 18446744073709551615]],
                          "error": ""})

    def test_normalize(self):
        got = criteria(["normalize"], {
            "port": ["80", "20-21", "x", "70000"],
            "addr": ["10.0.0.1", "2001:db8::1", "10.0.0.0/8", "bogus"],
            "protocol": [17, 6, 300, 6],
            "str00": [{"action": "Prefix", "value": "B"}, {"action": "exact", "value": "a"}],
            "str17": [{"action": "Prefix", "value": "B"}, {"action": "exact", "value": "a"}]})
        self.assertEqual(got, {
            "direction": "EITHER", "port": ["20-21", "80", "70000"],
            "addr": ["10.0.0.0/8", "10.0.0.1/32", "2001:db8::1/128", "bogus"],
            "protocol": [6, 6, 17],
            "str00": [{"action": "exact", "value": "a"}, {"action": "prefix", "value": "b"}],
            "str17": [{"action": "Prefix", "value": "B"}, {"action": "exact", "value": "a"}]})

    def test_hash_is_md5_of_the_normalised_compact_text(self):
        a = {"direction": "src", "country": ["us", "de"],
             "str00": [{"action": "prefix", "value": "B"}, {"action": "EXACT", "value": "a"}]}
        b = {"direction": "SRC", "country": ["de", "us"],
             "str00": [{"action": "exact", "value": "a"}, {"action": "prefix", "value": "b"}]}
        ha, hb = criteria(["hash"], a), criteria(["hash"], b)
        self.assertEqual(ha["hash"], hb["hash"])
        want = dict(b, direction="SRC")
        self.assertEqual(ha["hash"], hashlib.md5(compact_criteria(want).encode()).hexdigest())
        self.assertEqual(len(compact_criteria({})), 1489)
        flex = [{"action": "exact", "value": "a"}, {"action": "prefix", "value": "b"}]
        h17 = [criteria(["hash"], {"str17": order})["hash"] for order in (flex, flex[::-1])]
        self.assertNotEqual(h17[0], h17[1])

    def test_validate(self):
        cases = [
            ({"direction": "src"}, False, {"": "Missing criteria"}),
            ({"direction": "src"}, True,
             {"": "Missing criteria", "direction": "Must be '' or 'either' for tags"}),
            ({"port": ["1"] * 101}, False, {"port": "Too many port ranges: found 101, allowed: 100"}),
            ({"port": ["x"], "protocol": [6]}, False, {"port": "invalid port: x"}),
            ({"tcp_flags": 300}, False, {"tcp_flags": "invalid tcp flags: must be 0-255"}),
            ({"vlans": ["5000"]}, False, {"vlans": "invalid VLAN: 5000"}),
            ({"vlans": ["4095"], "direction": "either"}, True, {}),
        ]
        for given, tag, errors in cases:
            args = ["validate"] + ([] if tag else ["--populator"])
            self.assertEqual(criteria(args, given), {"ok": not errors, "errors": errors}, given)

    def test_update(self):
        cases = [
            ({"protocol": [6, "17"]}, {}, {"protocol": [6, 17]}),
            ({"protocol": [1000000]}, {"protocol": "Must be an array of non-negative integers"},
             {"protocol": [9]}),
            ({"tcp_flags": 256}, {"tcp_flags": "Must be an integer between 0-255"}, {}),
            ({"direction": 5}, {"direction": "Must be a string"}, {}),
            ({"port": ["1", 2]}, {"port": "Must be an array of strings"}, {}),
            ({"port": []}, {}, {"port": None}),
        ]
        for fields, errors, changed in cases:
            start = {"port": ["80"], "protocol": [9]}
            got = criteria(["update"], {"criteria": start, "fields": fields})
            want = dict({"direction": ""}, **start)
            want.update(changed)
            want = {k: v for k, v in want.items() if v is not None}
            self.assertEqual(got, {"ok": not errors, "errors": errors, "criteria": want}, fields)


if __name__ == "__main__":
    TAGCTL, FAKE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
