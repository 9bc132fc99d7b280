#!/usr/bin/python3
"""The proxy as a capability reaching the web API through the agent HTTP client, end to end.

The whole test runs in network and mount namespaces of its own (it starts itself again under
`unshare`): only a loopback interface, and an /etc/resolv.conf that points at a DNS server on
127.0.0.1 which answers, refuses or never answers. The web API stand-in listens over https on
127.0.0.2 with a certificate for "api.test" from a CA of the test, which the agent's shared
directory holds; the proxy reaches "api.test" through TARVEX_RELIABLE_DNS_EXTRA_HOSTS.

Usage: reliable_test.py ZYPROXY FAKES_DIR"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from waits import free_port_pair, wait_until  # noqa: E402

ZYPROXY = FAKES = None


def run(*cmd):
    subprocess.run(list(cmd), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class SilentDns:
    """Takes DNS queries on 127.0.0.1:53 and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))

    def stop(self):
        self.sock.close()


class Dnsmasq:
    """dnsmasq on 127.0.0.1:53 answering from its own records only (none: it refuses)."""

    def __init__(self, records, log):
        self.proc = subprocess.Popen(
            ["/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
             "--group=root", "--pid-file=", "--log-queries", "--log-facility=" + log]
            + ["--host-record=%s" % r for r in records])
        self.log = log
        def started():
            if not os.path.exists(log):
                return False
            with open(log) as f:
                return "started" in f.read()
        assert wait_until(started, 10)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Reliable(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.shared = os.path.join(d, "shared")
        os.mkdir(self.shared)
        ext = os.path.join(d, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:api.test\nbasicConstraints=CA:FALSE\n")
        key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes".split()
        run("openssl", "req", "-x509", *key, "-days", "2", "-subj", "/CN=zy-test-ca",
            "-keyout", d + "/ca.key", "-out", d + "/ca.crt")
        run("openssl", "req", *key, "-subj", "/CN=api.test", "-keyout", d + "/server.key",
            "-out", d + "/server.csr")
        run("openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt",
            "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", ext,
            "-out", d + "/server.crt")
        script = os.path.join(d, "webapi.json")
        with open(script, "w") as f:
            json.dump({"identity": {"company_id": "42", "zyproxy_device_id": "9",
                                    "zyproxy_device_name": "edge"}, "devices": []}, f)
        self.record = os.path.join(d, "webapi.jsonl")
        self.api = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_service.py"),
                                     "webapi", "--script", script, "--record", self.record,
                                     "--listen", "127.0.0.2", "--tls-cert", d + "/server.crt",
                                     "--tls-key", d + "/server.key"],
                                    stdout=subprocess.PIPE, text=True)
        line = self.api.stdout.readline()
        assert line.startswith("PORT "), line
        self.api_port = int(line.split()[1])
        self.proc = None
        self.peers = []

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.log.close()
        for p in self.peers:
            p.stop()
        self.api.terminate()
        self.api.wait()
        self.api.stdout.close()
        if os.environ.get("KEEP") and self.proc:
            print(self.text())
        self.dir.cleanup()

    def with_ca(self):
        with open(os.path.join(self.dir.name, "ca.crt")) as src, \
                open(os.path.join(self.shared, "ca.crt"), "w") as dst:
            dst.write(src.read())

    def start(self, env_changes=None):
        port = free_port_pair()
        args = ["-host=127.0.0.1", "-port=%d" % port, "-base_port=%d" % free_port_pair(),
                "-api=https://api.test:%d/api/internal" % self.api_port,
                "-servers=https://api.test:9", "-stdout", "-logstash=DISABLE", "-metrics=none",
                "-api_email=ops@example.com", "-api_token=t0ken"]
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and not k.startswith("TARVEX_")}
        env.update({"TARVEX_AGENT_ID": "a1", "TARVEX_API_EMAIL": "ops@example.com",
                    "TARVEX_API_TOKEN": "t0ken",
                    "TARVEX_SERVER_SOCKET_PATH": os.path.join(self.dir.name, "cap.sock"),
                    "TARVEX_CAPABILITY_NAME": "zyproxy", "TARVEX_CAPABILITY_VERSION": "v1.2.3",
                    "TARVEX_COMPANY_ID": "42", "TARVEX_REGION": "",
                    "TARVEX_AGENT_SHARED_CONFIG_PATH": self.shared,
                    "TARVEX_RELIABLE_DNS_EXTRA_HOSTS": "api.test:127.0.0.2",
                    "TARVEX_RELIABLE_DNS_INITIAL_REFRESH_TIMEOUT": "2s",
                    "ZYPROXY_TEST_HEALTH_WAIT_MS": "0"})
        env.update(env_changes or {})
        self.log_path = os.path.join(self.dir.name, "proxy.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([ZYPROXY] + args, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def messages(self, message):
        out = []
        for line in self.text().splitlines():
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if j.get("m") == message:
                out.append(j)
        return out

    def requests(self):
        with open(self.record) as f:
            return [json.loads(l) for l in f if l.strip()]

    def user_agents(self):
        out = []
        for r in self.requests():
            out += [v for k, v in r["headers"] if k.lower() == "user-agent"]
        return out

    def ready(self):
        return wait_until(lambda: "Zyproxy Proxy Ready to go" in self.text()
                          or self.proc.poll() is not None, 60) and \
            "Zyproxy Proxy Ready to go" in self.text()

    def check_agent_client(self):
        """The web-API requests reached the stand-in; each keeps the registry's own User-Agent,
        and none carries the agent client's default one."""
        agents = self.user_agents()
        self.assertTrue(agents, self.text())
        self.assertTrue(all(a.endswith(" AGENT") for a in agents), agents)
        self.assertNotIn("capability/v0.0.0 (linux; amd64)", agents)

    def test_mapped_web_api_under_each_resolver(self):
        # Answering, refusing and silent resolvers: the proxy's web-API requests reach the
        # stand-in, through the map when the resolver does not help.
        self.with_ca()
        for mode in ("answering", "refusing", "silent"):
            with self.subTest(mode=mode):
                if mode == "silent":
                    dns = SilentDns()
                else:
                    records = ["api.test,127.0.0.2"] if mode == "answering" else []
                    dns = Dnsmasq(records, os.path.join(self.dir.name, "dns-%s.log" % mode))
                try:
                    self.start()
                    self.assertTrue(self.ready(), self.text())
                    self.check_agent_client()
                    self.assertEqual(
                        len(self.messages("ReliableHostMap(tarvex) starting refresh loop")), 1)
                    refreshed = self.messages("ReliableHostMap(tarvex) refreshed")
                    self.assertTrue(refreshed, self.text())
                    self.assertIn("elapsed_ms", refreshed[0])
                    self.assertEqual(len(self.messages("Added 1 extra hosts from config")), 1)
                    if mode != "answering":
                        self.assertIn("ReliableDialer(tarvex) dialing api.test:%d, trying "
                                      "127.0.0.2:%d" % (self.api_port, self.api_port),
                                      self.text())
                finally:
                    if self.proc.poll() is None:
                        os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
                    self.log.close()
                    self.proc = None
                    dns.stop()
                    with open(self.record, "w"):
                        pass

    def test_without_the_shared_ca_the_server_is_not_trusted(self):
        self.peers.append(Dnsmasq([], os.path.join(self.dir.name, "dns.log")))
        self.start()
        self.assertTrue(wait_until(lambda: self.proc.poll() is not None, 60), self.text())
        self.assertNotEqual(self.proc.returncode, 0)
        self.assertTrue(self.messages("read file err"), self.text())
        self.assertIn("certificate", self.text())
        self.assertEqual(self.requests(), [])

    def test_disabled_map_dials_plainly(self):
        self.with_ca()
        self.peers.append(Dnsmasq(["api.test,127.0.0.2"], os.path.join(self.dir.name, "dns.log")))
        self.start({"TARVEX_RELIABLE_DNS_ENABLED": "false"})
        self.assertTrue(self.ready(), self.text())
        self.check_agent_client()
        self.assertNotIn("ReliableHostMap(tarvex)", self.text())

    def test_https_proxy_with_credentials(self):
        self.with_ca()
        # tinyproxy resolves api.test itself, through the namespace's resolver.
        self.peers.append(Dnsmasq(["api.test,127.0.0.2"], os.path.join(self.dir.name, "dns.log")))
        port = free_port_pair()
        plog = os.path.join(self.dir.name, "tinyproxy.log")
        conf = os.path.join(self.dir.name, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write('Port %d\nListen 127.0.0.1\nTimeout 30\nLogFile "%s"\nLogLevel Info\n'
                    "MaxClients 20\nBasicAuth zyuser s3cr3t\n" % (port, plog))
        tp = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", conf],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        class Stop:
            def stop(self):
                tp.terminate()
                tp.wait()
        self.peers.append(Stop())

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        self.assertTrue(wait_until(listening, 10))
        proxy = "http://zyuser:s3cr3t@127.0.0.1:%d" % port
        self.start({"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy})
        self.assertTrue(self.ready(), self.text())
        self.check_agent_client()
        self.assertIn("CONNECT api.test:%d" % self.api_port, open(plog).read())
        start = wait_until(lambda: self.messages("starting capability server"), 30)
        self.assertTrue(start, self.text())
        self.assertEqual(start[0]["HTTPS_PROXY"], "http://zyuser:*****@127.0.0.1:%d" % port)
        self.assertNotIn("s3cr3t", self.text())


def main():
    global ZYPROXY, FAKES
    if os.environ.get("ZY_RELIABLE_NS") != "1":
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True,
                               text=True)
        if probe.returncode != 0:
            print("SKIP: cannot make network and mount namespaces (root is needed): "
                  + probe.stderr.strip())
            sys.exit(77)
        # Again, alone in new network and mount namespaces.
        env = dict(os.environ, ZY_RELIABLE_NS="1")
        r = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                            sys.executable] + sys.argv, env=env)
        sys.exit(r.returncode)
    run("ip", "link", "set", "lo", "up")
    conf_dir = tempfile.mkdtemp()
    resolv = os.path.join(conf_dir, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    run("mount", "--bind", resolv, "/etc/resolv.conf")
    ZYPROXY, FAKES = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()


if __name__ == "__main__":
    main()
