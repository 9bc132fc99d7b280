#!/usr/bin/python3
"""The proxy as a capability of the host agent, end to end. `zyproxy` starts in proxy mode with
the agent's variables, against the web API stand-in; the supervisor stand-in calls the supervised
operations on the agent's socket, curl makes one call with the "ug-proxy" content subtype and
promtool reads the gathered families. The test and profiling services of the same socket are
called through the stand-in's module API (streaming calls, concurrent and cancelled recordings),
with google-pprof reading the CPU profiles.

Usage: capability_test.py ZYPROXY FAKES_DIR PROTOS_DIR [TEST...]"""
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import supervisor  # noqa: E402
from waits import free_port_pair, wait_until  # noqa: E402

ZYPROXY = FAKES = PROTOS = None
TOKEN = "agent-t0ken"
FLAG_TOKEN = "flag-s3cret"


class ProxyCase(unittest.TestCase):
    """The proxy as a capability, with the web API stand-in; tests start it themselves."""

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

    def start(self, env_changes=None, prefix=None, extra_args=()):
        port = free_port_pair()
        self.args = ["-host=127.0.0.1", "-port=%d" % port, "-base_port=%d" % free_port_pair(),
                     "-api=http://127.0.0.1:%d/api/internal" % self.api_port,
                     "-api_token=" + FLAG_TOKEN, "--api_token", FLAG_TOKEN,
                     "-servers=http://127.0.0.1:9", "-stdout", "-logstash=DISABLE",
                     "-metrics=none", "-api_email=ops@example.com"] + list(extra_args)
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


class Capability(ProxyCase):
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
        # The forwarder's own families: device counts, datagram outcomes and flow rates.
        for name in ("connected", "unregistered", "processed", "good", "failed", "in_count",
                     "in_total", "out_total"):
            self.assertTrue([l for l in families.splitlines() if l.startswith(name + "{")],
                            name + " missing from\n" + families)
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


class TestAndProfilingServices(ProxyCase):
    """The test and profiling services on the capability socket."""

    def setUp(self):
        super().setUp()
        self.start(extra_args=["-region=US"])
        self.gen = tempfile.TemporaryDirectory()
        self.sup = supervisor.Supervisor(PROTOS, self.sock, self.gen.name)

    def tearDown(self):
        self.sup.close()
        self.gen.cleanup()
        super().tearDown()

    def test_test_service(self):
        sup = self.sup
        for text, want_code in (("hello", 0), ("terrorist", 8), ("Error", 0), ("", 0)):
            with self.subTest(text=text):
                code, details, reply = sup.echo(text)
                self.assertEqual(code, want_code, details)
                if want_code == 0:
                    self.assertEqual(reply.message, text)
                    self.assertEqual(len(reply.metadata), 0)
                else:
                    self.assertEqual(details, text)
                    self.assertIsNone(reply)
        self.assertEqual(sup.misbehave()[:2], (12, "method Misbehave not implemented"))
        # The streams the client writes are refused before the client has sent anything.
        self.assertEqual(sup.client_stream(), (12, "method ClientStream not implemented", 0))
        self.assertEqual(sup.bidi_stream(), (12, "method BidiStream not implemented", 0))
        self.assertEqual(sup.server_stream(), (12, "method ServerStream not implemented", 0))

        received = [l["message"] for l in self.lines("echo request received")]
        self.assertEqual(sorted(received), ["", "Error", "hello"], self.text())
        self.assertEqual([l["message"] for l in self.lines("returning error on echo request")],
                         ["terrorist"])

        # protobuf's own JSON writer as a second reader of the schema.
        from google.protobuf import json_format
        resp = sup.dummy.EchoResponse(message="m")
        resp.metadata["k"].values.append("v")
        self.assertEqual(json.loads(json_format.MessageToJson(resp)),
                         {"message": "m", "metadata": {"k": {"values": ["v"]}}})

        # curl as a second peer with the "ug-proxy" content subtype.
        for text, status in (("hello", "0"), ("terrorist", "8")):
            with self.subTest(curl=text):
                body, headers = self.curl("tarvex.zyagent.proxy.v202312.ZydummyService/Echo",
                                          sup.dummy.EchoRequest(message=text).SerializeToString())
                self.assertIn("grpc-status: " + status, headers)
                if status == "0":
                    self.assertEqual(body[0], 0)
                    self.assertEqual(int.from_bytes(body[1:5], "big"), len(body) - 5)
                    reply = sup.dummy.EchoResponse.FromString(body[5:])
                    self.assertEqual(reply.message, "hello")
                    self.assertEqual(len(reply.metadata), 0)
                else:
                    self.assertIn("grpc-message: terrorist", headers)

    def curl(self, path, message):
        d = self.dir.name
        with open(os.path.join(d, "req"), "wb") as f:
            f.write(b"\x00" + len(message).to_bytes(4, "big") + message)
        p = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "--unix-socket", self.sock,
                            "-H", "content-type: application/grpc+ug-proxy", "-H", "te: trailers",
                            "--data-binary", "@" + os.path.join(d, "req"),
                            "-D", os.path.join(d, "headers"), "-o", os.path.join(d, "body"),
                            "http://localhost/" + path], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(d, "headers")) as f:
            headers = f.read().lower()
        with open(os.path.join(d, "body"), "rb") as f:
            return f.read(), headers

    def gperf_profile(self, data):
        """Walks a gperftools CPU profile by its documented layout: the header words 0, 3, 0,
        period (µs), 0; records of count, depth and depth addresses; the trailer 0, 1, 0; then
        the text of /proc/self/maps. Returns (samples, maps text)."""
        n = len(data) // 8
        words = struct.unpack("<%dQ" % n, data[:n * 8])
        self.assertEqual(words[:5], (0, 3, 0, 10000, 0))
        i, samples = 5, 0
        while True:
            self.assertLess(i + 2, n, "no trailer")
            count, depth = words[i], words[i + 1]
            if count == 0 and depth == 1 and words[i + 2] == 0:
                break
            self.assertGreater(depth, 0)
            samples += count
            i += 2 + depth
        maps = data[(i + 3) * 8:].decode()
        self.assertIn(" r-xp ", maps)
        return samples, maps

    def pprof_reads(self, data):
        path = os.path.join(self.dir.name, "cpu.prof")
        with open(path, "wb") as f:
            f.write(data)
        # --raw writes the symbols it found for the profile's addresses, then the profile.
        p = subprocess.run(["google-pprof", "--raw", ZYPROXY, path], capture_output=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith(b"--- symbol\nbinary=" + ZYPROXY.encode()),
                        p.stdout[:200])
        self.assertIn(b"\n--- profile\n", p.stdout)
        return p.stdout

    def test_cmdline_and_named_profiles(self):
        sup = self.sup
        code, details, reply = sup.cmdline()
        self.assertEqual(code, 0, details)
        masked = []
        for i, a in enumerate(self.args):
            if a.startswith("-api_token="):
                masked.append("-api_token=*****")
            elif i > 0 and self.args[i - 1] == "--api_token":
                masked.append("*****")
            else:
                masked.append(a)
        self.assertEqual(reply.command.split("\0"), [ZYPROXY] + masked)
        self.assertIn("\0-region=US", reply.command)
        self.assertFalse(reply.command.endswith("\0"))
        self.assertNotIn(FLAG_TOKEN, reply.command)

        self.assertEqual(sup.lookup("nope")[:2], (5, "profile not found"))
        code, details, reply = sup.profiles()
        self.assertEqual(code, 0, details)
        names = [p.name for p in reply.profiles]
        self.assertEqual(names, sorted(names))
        self.assertIn("heap", names)
        self.assertIn("threads", names)
        # The proxy runs many tasks; their number moves as gRPC starts and ends its own.
        self.assertGreater({p.name: p.count for p in reply.profiles}["threads"], 1)
        for name in names:
            for debug in (0, 1):
                for gc in (False, True):
                    with self.subTest(name=name, debug=debug, gc=gc):
                        code, details, reply = sup.lookup(name, debug, gc)
                        self.assertEqual(code, 0, details)
                        self.assertTrue(reply.data)
        self.assertTrue(sup.lookup("heap", 0)[2].data.startswith(b"<malloc version="))
        self.assertTrue(sup.lookup("threads", 1)[2].data.startswith(b"threads: "))

    def test_cpu_profile(self):
        sup = self.sup
        t0 = time.monotonic()
        code, details, reply = sup.cpu(1.5)
        took = time.monotonic() - t0
        self.assertEqual(code, 0, details)
        self.assertGreaterEqual(took, 1.0)
        samples, maps = self.gperf_profile(reply.data)
        self.assertIn(os.path.realpath(ZYPROXY), maps)
        print("CPUProfile 1.5 s took %.3f s, %d bytes, %d samples" % (took, len(reply.data),
                                                                      samples))
        t0 = time.monotonic()
        code, details, reply = sup.cpu(0.5)
        print("CPUProfile 0.5 s took %.3f s" % (time.monotonic() - t0))
        self.assertEqual(code, 0, details)
        self.assertEqual(self.gperf_profile(reply.data)[0], 0)
        # google-pprof as the second reader (symbolizing a sampled profile of the sanitizer
        # build takes minutes; the profiler's own test has it read one with samples).
        self.pprof_reads(reply.data)

        # A second profile while one runs is refused; the first one, cancelled, frees the
        # profiler at once for the next (long before its default 30 s).
        first = self.contended(lambda: sup.cpu(None, future=True), lambda: sup.cpu(0.5),
                               "Could not enable CPU profiling: ")
        first.cancel()
        t0 = time.monotonic()
        self.assertTrue(wait_until(lambda: sup.cpu(0.5)[0] == 0, 10))
        print("CPUProfile free again %.3f s after the cancel" % (time.monotonic() - t0))

    def contended(self, start_long, start_short, want):
        """Starts a long recording and a short one until the short one is refused; returns the
        long call (a long call that lost the race to a short one is started again)."""
        for _ in range(5):
            long_call = start_long()
            refused = None
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not long_call.done():
                code, details, _ = start_short()
                if code == 13:
                    refused = details
                    break
                time.sleep(0.01)
            if refused is not None:
                self.assertTrue(refused.startswith(want), refused)
                return long_call
            long_call.cancel()
        self.fail("no concurrent recording was refused")

    def test_trace(self):
        sup = self.sup
        t0 = time.monotonic()
        code, details, reply = sup.trace(None)
        took = time.monotonic() - t0
        self.assertEqual(code, 0, details)
        self.assertGreaterEqual(took, 1.0)
        self.assertLess(took, 25)  # the default of 1 s, not the CPU profile's 30 s
        first = reply.data.split(b"\n", 1)[0].decode()
        self.assertTrue(first.startswith("zyproxy trace v1 pid=%d " % self.proc.pid), first)
        tids = {l.split()[1] for l in reply.data.decode().splitlines()[1:]}
        self.assertIn(str(self.proc.pid), tids)
        print("Trace {} took %.3f s, %d bytes" % (took, len(reply.data)))

        long_trace = self.contended(lambda: sup.trace(20, future=True), lambda: sup.trace(0.5),
                                    "Could not enable tracing: ")
        long_trace.cancel()
        self.assertTrue(wait_until(lambda: sup.trace(0.5)[0] == 0, 10))
        self.assertFalse(self.lines("capability server exited with error"))


def main():
    global ZYPROXY, FAKES, PROTOS
    if len(sys.argv) < 4:
        print(__doc__)
        sys.exit(2)
    ZYPROXY, FAKES, PROTOS = sys.argv[1:4]
    del sys.argv[1:4]
    for tool in ("promtool", "curl", "setpriv", "protoc", "google-pprof"):
        if shutil.which(tool) is None:
            print("missing tool: " + tool)
            sys.exit(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
