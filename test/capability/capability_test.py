#!/usr/bin/python3
"""The proxy as a capability of the host agent, end to end. `zyproxy` starts in proxy mode with
the agent's variables, against the web API stand-in; the supervisor stand-in calls the supervised
operations on the agent's socket, curl makes one call with the "ug-proxy" content subtype and
promtool reads the gathered families.

Usage: capability_test.py ZYPROXY FAKES_DIR PROTOS_DIR"""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from waits import free_port_pair, wait_until  # noqa: E402

ZYPROXY = FAKES = PROTOS = None
TOKEN = "agent-t0ken"
FLAG_TOKEN = "flag-s3cret"


class Capability(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        script = os.path.join(d, "webapi.json")
        with open(script, "w") as f:
            json.dump({"identity": {"company_id": "5", "zyproxy_device_id": "9",
                                    "zyproxy_device_name": "edge"}, "devices": []}, f)
        self.api = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_service.py"),
                                     "webapi", "--script", script,
                                     "--record", os.path.join(d, "webapi.jsonl")],
                                    stdout=subprocess.PIPE, text=True)
        line = self.api.stdout.readline()
        assert line.startswith("PORT "), line
        self.api_port = int(line.split()[1])
        self.sock = os.path.join(d, "cap.sock")
        self.proc = None

    def start(self, env_changes=None, prefix=None):
        port = free_port_pair()
        self.args = ["-host=127.0.0.1", "-port=%d" % port, "-base_port=%d" % free_port_pair(),
                     "-api=http://127.0.0.1:%d/api/internal" % self.api_port,
                     "-api_token=" + FLAG_TOKEN, "--api_token", FLAG_TOKEN,
                     "-servers=http://127.0.0.1:9", "-stdout", "-logstash=DISABLE",
                     "-metrics=none", "-api_email=ops@example.com"]
        env = dict(os.environ)
        env.update({"TARVEX_AGENT_ID": "agent-1", "TARVEX_API_EMAIL": "ops@example.com",
                    "TARVEX_API_TOKEN": TOKEN, "TARVEX_SERVER_SOCKET_PATH": self.sock,
                    "TARVEX_CAPABILITY_NAME": "flowrelay", "TARVEX_CAPABILITY_VERSION": "1.2.3",
                    "TARVEX_COMPANY_ID": "5", "TARVEX_REGION": "",
                    "ZYPROXY_TEST_HEALTH_WAIT_MS": "0",
                    # The built-in host names are not this test's business: no lookups of them
                    # through whatever resolver the machine has.
                    "TARVEX_RELIABLE_DNS_ENABLED": "false"})
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "https_proxy", "http_proxy"):
            env.pop(k, None)
        for k, v in (env_changes or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        self.log_path = os.path.join(self.dir.name, "proxy.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen((prefix or []) + [ZYPROXY] + self.args, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.assertTrue(wait_until(lambda: "Zyproxy Proxy Ready to go" in self.text(), 30),
                        self.text())

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.log.close()
        self.api.terminate()
        self.api.wait()
        self.api.stdout.close()
        if os.environ.get("KEEP") and self.proc:
            print(self.text())
        self.dir.cleanup()

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def lines(self, message=None):
        out = []
        for line in self.text().splitlines():
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if message is None or j.get("m") == message:
                out.append(j)
        return out

    def supervisor(self, *calls, extra=()):
        p = subprocess.run([sys.executable, os.path.join(FAKES, "supervisor.py"),
                            "--protos", PROTOS, "--socket", self.sock] + list(extra) + list(calls),
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return [json.loads(l) for l in p.stdout.splitlines()]

    def is_socket(self):
        try:
            return stat.S_ISSOCK(os.lstat(self.sock).st_mode)
        except FileNotFoundError:
            return False

    def test_state_metrics_bundle_and_sigterm(self):
        # Started with an empty bounding set: no capability at all.
        self.start(prefix=["setpriv", "--bounding-set=-all"])
        start = wait_until(lambda: self.lines("starting capability server"), 30)
        self.assertTrue(start, self.text())
        rec = start[0]
        self.assertEqual(rec["token"], "*****")
        self.assertEqual(rec["agent_id"], "agent-1")
        self.assertEqual(rec["capability"], "flowrelay")
        self.assertEqual(rec["linux_capabilities"], "=")
        self.assertIn("-api_token=*****", rec["args"])
        i = rec["args"].index("--api_token")
        self.assertEqual(rec["args"][i + 1], "*****")
        for secret in (TOKEN, FLAG_TOKEN):
            self.assertNotIn(secret, self.text())

        state, text, bundle = self.supervisor("state", "metrics-text", "bundle")
        self.assertEqual(state["code"], 0, state)
        s = state["reply"]["state"]
        self.assertEqual(s["status"], "HEALTH_OK")
        self.assertEqual(s["privileges"], "=")
        self.assertNotIn("component_state", s)
        self.assertNotIn("errors", s)
        version = s["metadata"]["version"]
        for key in ("repository", "branch", "service", "version", "number", "commit", "date",
                    "platform", "distro"):
            self.assertIn(key, version)
        self.assertEqual(len(version), 10)
        self.assertTrue(all(isinstance(v, str) for v in version.values()), version)

        self.assertEqual(text["code"], 0, text)
        families = text["text"]
        labelled = [l for l in families.splitlines() if l.startswith("process_open_fds{")]
        self.assertEqual(labelled, [l for l in labelled if
                                    'agent_id="agent-1"' in l and 'company_id="5"' in l and
                                    'capability="flowrelay"' in l and
                                    'capability_version="1.2.3"' in l and
                                    'service="flowrelay"' in l], families)
        self.assertTrue(labelled, families)
        check = subprocess.run(["promtool", "check", "metrics"], input=families,
                               capture_output=True, text=True, timeout=60)
        # 0: clean; 3: read, with naming advice only.
        self.assertIn(check.returncode, (0, 3), check.stdout + check.stderr)

        self.assertEqual(bundle["code"], 12)
        self.assertEqual(bundle["details"], "not implemented")
        self.assertTrue(self.lines("received reload config bundle"), self.text())

        # A second peer: curl over HTTP/2 with the "ug-proxy" content subtype.
        d = self.dir.name
        with open(os.path.join(d, "req"), "wb") as f:
            f.write(b"\x00\x00\x00\x00\x00")  # one uncompressed frame of an empty message
        p = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "--unix-socket", self.sock,
                            "-H", "content-type: application/grpc+ug-proxy", "-H", "te: trailers",
                            "--data-binary", "@" + os.path.join(d, "req"),
                            "-D", os.path.join(d, "headers"), "-o", os.path.join(d, "body"),
                            "http://localhost/tarvex.zyagent.v202312.SupervisedService/"
                            "CapabilityState"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(d, "headers")) as f:
            headers = f.read().lower()
        self.assertIn("grpc-status: 0", headers)
        with open(os.path.join(d, "body"), "rb") as f:
            body = f.read()
        self.assertEqual(body[0], 0)
        self.assertEqual(int.from_bytes(body[1:5], "big"), len(body) - 5)
        sys.path.insert(0, FAKES)
        import supervisor
        with tempfile.TemporaryDirectory() as gen:
            pb = supervisor.generate(PROTOS, gen)
            reply = pb.CapabilityStateResponse.FromString(body[5:])
        self.assertEqual(reply.state.status, 1)
        self.assertEqual(reply.state.privileges, "=")
        self.assertEqual(len(reply.state.metadata.fields["version"].struct_value.fields), 10)

        self.assertTrue(self.is_socket())
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.text())
        self.assertFalse(os.path.lexists(self.sock), self.text())
        self.assertFalse(self.lines("capability server exited with error"), self.text())

    def test_reload(self):
        self.start()
        self.assertTrue(wait_until(self.is_socket, 30), self.text())
        pid = ["--from-pid", str(self.proc.pid)]
        same = self.supervisor("reload", "reload", extra=pid)
        self.assertEqual([c["code"] for c in same], [0, 0])
        lower = self.supervisor("reload", extra=pid + ["--set", "https_proxy=http://u:p@h:1"])[0]
        self.assertEqual(lower["code"], 0)
        self.assertEqual(len(self.lines("found zero relevant updates in reload config request")), 3,
                         self.text())
        self.assertIsNone(self.proc.poll())
        state = self.supervisor("state")[0]
        self.assertNotEqual(state["reply"]["state"]["privileges"], "")

        changed = self.supervisor("reload", "reload", extra=pid + ["--set", "TARVEX_REGION=fra1"])
        self.assertEqual([c["code"] for c in changed], [0, 0])
        self.assertEqual(self.proc.wait(timeout=60), 0, self.text())
        upd = self.lines("environment variable updated")
        self.assertEqual(upd[0]["var_name"], "TARVEX_REGION")
        self.assertEqual(upd[0]["startup_value"], "")
        self.assertEqual(upd[0]["updated_value"], "fra1")
        self.assertTrue(self.lines("found updates in reload config request"))
        trig = self.lines("shutdown triggered")
        self.assertEqual(trig[0]["reason"], "updated capability config")
        self.assertEqual(trig[0]["l"], "warn")
        # The second request finds the first still waiting ("shutdown already triggered") or,
        # when the main loop took it already, asks again; either way the proxy exits once.
        self.assertEqual(len(self.lines("shutdown triggered")) +
                         len(self.lines("shutdown already triggered")), 2, self.text())
        self.assertTrue(self.lines("proxy process shutting down"))
        self.assertFalse(os.path.lexists(self.sock))

    def test_reload_without_runtime_restarts(self):
        self.start()
        self.assertEqual(self.supervisor("reload-empty")[0]["code"], 0)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.text())
        self.assertTrue(self.lines("args added or deleted"), self.text())

    def test_no_token_no_server(self):
        self.start({"TARVEX_API_TOKEN": ""})
        time.sleep(1)
        self.assertFalse(os.path.lexists(self.sock))
        self.assertFalse(self.lines("starting capability server"))
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=60), 0, self.text())

    def test_socket_path_problems(self):
        cases = [
            ("unset", lambda: None, "missing TARVEX_SERVER_SOCKET_PATH"),
            ("directory", lambda: os.mkdir(self.sock), "failed to reset socket file: remove "),
            ("regular file", lambda: open(self.sock, "w").close(),
             "failed to reset socket file: remove "),
        ]
        for name, prepare, want in cases:
            with self.subTest(case=name):
                prepare()
                self.start({"TARVEX_SERVER_SOCKET_PATH": None} if name == "unset" else None)
                failed = wait_until(lambda: self.lines("capability server attempt failed"), 30)
                self.assertTrue(failed, self.text())
                self.assertIn(want, failed[0]["error"])
                self.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.proc.wait(timeout=60), 0, self.text())
                if name == "directory":
                    self.assertTrue(os.path.isdir(self.sock))
                    os.rmdir(self.sock)
                elif name == "regular file":
                    self.assertTrue(os.path.isfile(self.sock))
                    os.remove(self.sock)
                errs = self.lines("capability server exited with error")
                self.assertEqual(len(errs), 1, self.text())
                self.log.close()
                self.proc = None

        # A stale socket of an earlier run is replaced.
        s = socket.socket(socket.AF_UNIX)
        s.bind(self.sock)
        s.close()
        self.start()
        self.assertEqual(self.supervisor("state")[0]["code"], 0, self.text())


def main():
    global ZYPROXY, FAKES, PROTOS
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    ZYPROXY, FAKES, PROTOS = sys.argv[1:4]
    del sys.argv[1:4]
    for tool in ("promtool", "curl", "setpriv", "protoc"):
        if shutil.which(tool) is None:
            print("missing tool: " + tool)
            sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
