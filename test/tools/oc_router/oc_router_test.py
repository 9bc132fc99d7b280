#!/usr/bin/python3
"""The OpenConfig subscriber end to end: a client process whose -st_v1 names oc_router.py logs in
and subscribes over mutual TLS, and ends or redials as the router's answers say.

Usage: oc_router_test.py ZYPROXY PROTO_DIR
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "fakes"))
from waits import free_port, wait_until  # noqa: E402

ZYPROXY, PROTOS = sys.argv[1:3]
del sys.argv[1:3]
HERE = os.path.dirname(os.path.abspath(__file__))
ROUTER = os.path.join(HERE, "oc_router.py")
MKCERTS = os.path.join(HERE, "mkcerts.sh")

PATHS = sorted([
    ["/interfaces/interface/state/ifindex", 300000],
    ["/interfaces/interface/state/description", 300000],
    ["/interfaces/interface/subinterfaces/subinterface/state/ifindex", 300000],
    ["/interfaces/interface/subinterfaces/subinterface/state/description", 300000],
    ["/interfaces/interface/subinterfaces/subinterface/ipv4/addresses/address/state", 300000],
    ["/interfaces/interface/subinterfaces/subinterface/ipv6/addresses/address/state", 300000],
    ["/interfaces/interface/state/counters", 30000],
    ["/interfaces/interface/subinterfaces/subinterface/state/counters", 30000],
])


class OcRouter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory()
        subprocess.run([MKCERTS, cls.certs.name], check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.procs = []

    def tearDown(self):
        for proc, log in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            if log:
                log.close()
        self.dir.cleanup()

    def router(self, script, tls=True):
        path = os.path.join(self.dir.name, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.record = os.path.join(self.dir.name, "router.jsonl")
        args = [sys.executable, ROUTER, "--protos", PROTOS, "--script", path,
                "--record", self.record]
        if tls:
            args += ["--tls", self.certs.name]
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.procs.append((proc, None))
        line = proc.stdout.readline()
        self.assertTrue(line.startswith("PORT "), line)
        return int(line.split()[1])

    def calls(self, rpc):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [c for c in map(json.loads, f) if c["rpc"] == rpc]

    def client(self, router_port, password="p"):
        st = {"dest": "127.0.0.1:%d" % router_port, "username": "u", "password": password,
              "caCertFile": os.path.join(self.certs.name, "ca.crt"),
              "clientCertFile": os.path.join(self.certs.name, "client.crt"),
              "clientKeyFile": os.path.join(self.certs.name, "client.key")}
        self.log = os.path.join(self.dir.name, "client.log")
        log = open(self.log, "w")
        args = ["-type=v5", "-host=127.0.0.1", "-port=%d" % free_port(),
                "-client_id=100:r1:110", "-custom_cols=APP_PROTOCOL=1,INT64_00=100",
                "-sample_rate=1", "-servers=http://127.0.0.1:9", "-api_email=ops@example.com",
                "-api_token=tok", "-logstash=DISABLE", "-metrics=none", "-stdout",
                "-log_level=debug", "-st_v1=" + json.dumps(st)]
        proc = subprocess.Popen([ZYPROXY, *args], stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.procs.append((proc, log))
        return proc

    def text(self):
        with open(self.log) as f:
            return f.read()

    def lines(self, text):
        return [l for l in self.text().splitlines() if text in l]

    def test_login_and_subscription_over_mutual_tls(self):
        port = self.router({"streams": [{"sync": True, "messages": [
            {"systemId": "router-1", "kv": [{"key": "state/ifindex", "uintValue": "1"}]}]}]})
        self.client(port)
        self.assertTrue(wait_until(lambda: self.calls("telemetrySubscribe")), self.text())
        self.assertEqual(self.calls("LoginCheck"), [
            {"rpc": "LoginCheck", "user_name": "u", "password": "p", "client_id": "100:r1:110"}])
        sub, = self.calls("telemetrySubscribe")
        self.assertEqual(sorted(sub["paths"]), PATHS)
        self.assertEqual(sub["others"], [])
        connected = self.lines("Connected 100:r1:110 to 127.0.0.1:%d" % port)
        self.assertEqual(len(connected), 1, self.text())
        self.assertIn('"component":"ST"', connected[0])
        # The password never reaches the log.
        self.assertNotIn('"p"', self.text())

    def test_without_password_no_login(self):
        port = self.router({})
        # The settings parser wants a password; a blank one means the client does not start
        # the subscriber at all.
        self.client(port, password="")
        self.assertTrue(wait_until(lambda: self.lines("STv1: Error parsing ST configuration")),
                        self.text())
        time.sleep(0.5)
        self.assertEqual(self.calls("LoginCheck"), [])
        self.assertEqual(self.calls("telemetrySubscribe"), [])

    def test_how_the_router_answers_decides_what_follows(self):
        cases = [
            ("login refused", {"login": False}, "loginCheckJunos failed", 1, 0),
            ("authorization failed",
             {"streams": [{"end": {"code": 16, "message": "Authorization failed"}}]},
             "Authorization failed", 1, 1),
        ]
        for name, script, text, logins, subs in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                port = self.router(script)
                self.client(port)
                self.assertTrue(wait_until(lambda: self.lines("Subscribe loop exited")),
                                self.text())
                self.assertTrue(self.lines(text), self.text())
                self.assertEqual(len(self.calls("LoginCheck")), logins)
                self.assertEqual(len(self.calls("telemetrySubscribe")), subs)
                self.assertFalse(self.lines("Dial error"), self.text())
        with self.subTest("other status and clean end redial after a pause"):
            self.tearDown()
            self.setUp()
            port = self.router({"streams": [{"end": {"code": 14, "message": "busy"}},
                                            {"end": "ok"}]})
            self.client(port)
            self.assertTrue(wait_until(lambda: len(self.calls("telemetrySubscribe")) >= 3),
                            self.text())
            self.assertEqual(len(self.calls("LoginCheck")), 3)
            self.assertTrue(self.lines(
                'Telemetry stream of 100:r1:110 ended: rpc error: code = Unavailable desc = '
                '\\"busy\\", without data; dialling again in 1s'), self.text())
            self.assertFalse(self.lines("Subscribe loop exited"), self.text())

    def test_a_message_that_does_not_parse_costs_only_itself(self):
        # An interface name with a byte that is not UTF-8, then good counters on the same stream.
        def counter(name, value):
            return {"systemId": "router-1", "kv": [
                {"key": "/interfaces/interface[name='%s']/state/counters/in-octets" % name,
                 "uintValue": str(value)}]}
        port = self.router({"streams": [{"sync": True, "pace": 0.2, "messages": [
            counter("xe-\udcff", 5)] + [counter("xe-0/0/1", 7)] * 5}]})
        self.client(port)
        self.assertTrue(wait_until(lambda: self.lines(
            'Interface \\"xe-0/0/1\\"(0): counter in-octets: value: 7'), 30), self.text())
        self.assertTrue(self.lines('Interface \\"xe-\\\\xff\\"(0): counter in-octets: value: 5'),
                        self.text())
        self.assertEqual(len(self.calls("telemetrySubscribe")), 1)


if __name__ == "__main__":
    unittest.main()
