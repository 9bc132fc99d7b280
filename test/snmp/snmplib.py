"""Shared pieces of the SNMP engine's peer tests: free ports, a snmpd with its own config, a UDP
relay that records the datagrams between snmppoll and an agent, the thread of a test's own UDP
agent, captures for tshark, and the parsing of snmppoll's and net-snmp's output into comparable
rows."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from waits import free_port  # noqa: E402

COMMUNITY = "zq7Comm-not-public"


def free_udp_port():
    # Below the ephemeral range: no other test's socket takes it before it is used.
    return free_port()


def net_snmp_env():
    env = dict(os.environ)
    env["MIBS"] = ""  # numeric OIDs only; no MIB files needed
    return env


class Snmpd:
    """snmpd on a free loopback port (UDP, TCP and UDP over ::1) with a fixed system group,
    serving the system and interfaces groups to one v2c community."""

    CONF = """view sysif included .1.3.6.1.2.1.1
view sysif included .1.3.6.1.2.1.2
rocommunity {community} 127.0.0.1 -V sysif
rocommunity6 {community} ::1 -V sysif
sysdescr zyproxy test agent
syscontact ops@example.com
sysname test-agent
syslocation rack 7
sysobjectid .1.3.6.1.4.1.8072.3.2.10
sysservices 72
"""

    def __init__(self, extra_conf=""):
        # More configuration lines (SNMPv3 users, say), appended to CONF.
        self.extra_conf = extra_conf

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="snmpd-")
        self.conf = os.path.join(self.dir, "snmpd.conf")
        with open(self.conf, "w") as f:
            f.write(self.CONF.format(community=COMMUNITY) + self.extra_conf)
        for _ in range(5):
            self.port = free_udp_port()
            if self._start():
                return self
            self._stop()
        raise RuntimeError("snmpd did not start")

    def _start(self):
        env = net_snmp_env()
        # Engine id and engine boots persist here across restarts.
        persist = os.path.join(self.dir, "persist")
        env["SNMP_PERSISTENT_DIR"] = persist
        # -C keeps snmpd off the machine's config files, the persistent one included; naming it
        # again keeps the engine id and counts the engine boots across restarts.
        confs = self.conf
        if os.path.exists(os.path.join(persist, "snmpd.conf")):
            confs += "," + os.path.join(persist, "snmpd.conf")
        self.log = open(os.path.join(self.dir, "snmpd.log"), "a")
        self.proc = subprocess.Popen(
            ["snmpd", "-f", "-Lo", "-C", "-c", confs,
             f"udp:127.0.0.1:{self.port},tcp:127.0.0.1:{self.port},udp6:[::1]:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        return self._wait_ready()

    def restart(self):
        """Stops snmpd and starts it again on the same port: the engine boots go up by one."""
        self._stop()
        if not self._start():
            raise RuntimeError("snmpd did not restart")

    def engine_id(self):
        r = subprocess.run(["snmpget", "-v2c", "-c", COMMUNITY, "-Ov", "-Ox", "-t", "2",
                            f"127.0.0.1:{self.port}", ".1.3.6.1.6.3.10.2.1.1.0"],
                           capture_output=True, text=True, env=net_snmp_env(), check=True)
        return bytes.fromhex(r.stdout.split(":", 1)[1].replace(" ", "").strip())

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            r = subprocess.run(["snmpget", "-v2c", "-c", COMMUNITY, "-t", "0.3", "-r", "0",
                                "-On", f"127.0.0.1:{self.port}", ".1.3.6.1.2.1.1.5.0"],
                               capture_output=True, text=True, env=net_snmp_env())
            if r.returncode == 0:
                return True
        return False

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def __exit__(self, *exc):
        self._stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Relay:
    """Forwards datagrams between one client and an agent, keeping each with its direction."""

    def __init__(self, agent_port, listen_port=0):
        self.agent = ("127.0.0.1", agent_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", listen_port))
        self.port = self.sock.getsockname()[1]
        self.up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.up.connect(self.agent)
        self.sent = []  # datagrams from the client
        self.received = []  # datagrams from the agent
        self.client = None
        self.stop = False
        self.threads = [threading.Thread(target=self._down, daemon=True),
                        threading.Thread(target=self._upstream, daemon=True)]
        for t in self.threads:
            t.start()

    def _down(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.client = addr
            self.sent.append(data)
            self.up.send(data)

    def _upstream(self):
        self.up.settimeout(0.2)
        while not self.stop:
            try:
                data = self.up.recv(65535)
            except (socket.timeout, ConnectionRefusedError):
                continue
            self.received.append(data)
            if self.client:
                self.sock.sendto(data, self.client)

    def reset(self):
        self.sent, self.received = [], []

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join(5)
        self.sock.close()
        self.up.close()


class DatagramAgent:
    """A UDP agent on (host, port) whose thread hands each datagram to `handle(data, addr)` until
    it is closed. A subclass sets what `handle` uses before calling this constructor."""

    def __init__(self, host="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.handle(data, addr)

    def handle(self, data, addr):
        raise NotImplementedError

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()


def tshark_fields(datagrams, fields, port=161):
    """Dissects datagrams sent to an agent with tshark; returns one list of field texts per
    packet, and the number of packets tshark marks malformed."""
    from scapy.all import IP, UDP, Raw, wrpcap
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "capture.pcap")
        wrpcap(path, [IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=40000, dport=port) /
                      Raw(load=b) for b in datagrams])
        args = ["tshark", "-r", path, "-T", "fields", "-E", "separator=|"]
        for f in list(fields) + ["_ws.malformed", "_ws.expert.severity"]:
            args += ["-e", f]
        out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rows = [line.split("|") for line in out.splitlines()]
    # Severity 8388608 is "error" (the malformed-packet expert entry among them).
    malformed = sum(1 for r in rows if r[-2] or "8388608" in r[-1].split(","))
    return [r[:-2] for r in rows], malformed


NET_SNMP_TYPES = {
    "STRING": "OctetString", "Hex-STRING": "OctetString", "INTEGER": "Integer",
    "OID": "ObjectIdentifier", "Timeticks": "TimeTicks", "Counter32": "Counter32",
    "Gauge32": "Gauge32", "Counter64": "Counter64", "IpAddress": "IPAddress",
}


def parse_net_snmp(text):
    """Rows (oid, type, value) of `snmpget/snmpbulkwalk -On -Oe -Ox` output; octet strings as
    lower-case hex."""
    rows = []
    joined = []
    for line in text.splitlines():
        if " = " in line or not joined:
            joined.append(line)
        else:  # long hex strings continue on the next lines
            joined[-1] += " " + line
    for line in joined:
        oid, _, rest = line.partition(" = ")
        if rest.startswith("No more variables left"):
            continue
        if rest == '""':
            rows.append((oid, "OctetString", ""))
            continue
        if rest.startswith("No Such Object"):
            rows.append((oid, "NoSuchObject", ""))
            continue
        kind, _, value = rest.partition(": ")
        kind = NET_SNMP_TYPES[kind]
        if kind == "OctetString":
            value = value.replace(" ", "").lower()
        elif kind == "TimeTicks":
            value = re.match(r"\((\d+)\)", value).group(1)
        rows.append((oid, kind, value.strip()))
    return rows


def parse_snmppoll(text):
    rows = []
    for line in text.splitlines():
        parts = line.split(" ", 2)
        oid, kind = parts[0], parts[1]
        value = parts[2] if len(parts) > 2 else ""
        if kind == "OctetString":
            value = value[2:] if value.startswith("0x") else value.encode().hex()
        rows.append((oid, kind, value))
    return rows
