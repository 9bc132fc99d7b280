#!/usr/bin/python3
"""SNMPv3 against a real snmpd with its own users: for every authentication and privacy pair that
net-snmp offers (MD5, SHA with DES, AES, AES-192, AES-256), authNoPriv and noAuthNoPriv,
snmppoll's get, walk and bulkwalk print what net-snmp's snmpget and snmpbulkwalk print when both
are given the same v3 arguments. tshark, holding the users, decrypts every encrypted PDU of both
directions and finds every digest right; the first datagram is engine discovery. Refusals come
back as snmpd's usmStats Reports; a restart of snmpd between two requests of one session costs one
notInTimeWindows Report and one re-send; a relay that flips a digest byte, and a responder that
answers an authNoPriv request without a digest, are refused. net-snmp's snmptrap -v 3 decodes
through UnmarshalTrap. Debug lines show no pass phrase and no localised key.

Usage: snmpv3_test.py PATH_TO_SNMPPOLL"""
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snmplib  # noqa: E402

TOOL = None
VOLATILE = {"Counter32", "Counter64", "TimeTicks"}

# (user, level, auth, auth pass phrase, priv, priv pass phrase)
USERS = [
    ("md5des", "authPriv", "MD5", "md5-auth-pass-1", "DES", "des-priv-pass-1"),
    ("md5aes", "authPriv", "MD5", "md5-auth-pass-2", "AES", "aes-priv-pass-2"),
    ("md5aes192", "authPriv", "MD5", "md5-auth-pass-3", "AES-192", "aes-priv-pass-3"),
    ("md5aes256", "authPriv", "MD5", "md5-auth-pass-4", "AES-256", "aes-priv-pass-4"),
    ("shades", "authPriv", "SHA", "sha-auth-pass-5", "DES", "des-priv-pass-5"),
    ("shaaes", "authPriv", "SHA", "sha-auth-pass-6", "AES", "aes-priv-pass-6"),
    ("shaaes192", "authPriv", "SHA", "sha-auth-pass-7", "AES-192", "aes-priv-pass-7"),
    ("shaaes256", "authPriv", "SHA", "sha-auth-pass-8", "AES-256", "aes-priv-pass-8"),
    ("md5only", "authNoPriv", "MD5", "md5-only-pass-9", None, None),
    ("shaonly", "authNoPriv", "SHA", "sha-only-pass-10", None, None),
    ("noauth", "noAuthNoPriv", None, None, None, None),
]
USER = {u[0]: u for u in USERS}


def users_conf():
    lines = ["view sysif included .1.3.6.1.6.3.10.2.1"]
    for name, level, auth, apass, priv, xpass in USERS:
        line = f"createUser {name}"
        if auth:
            line += f' {auth} "{apass}"'
        if priv:
            line += f' {priv} "{xpass}"'
        lines.append(line)
        lines.append(f"rouser {name} {dict(authPriv='priv', authNoPriv='auth').get(level, 'noauth')}"
                     " -V sysif")
    return "\n".join(lines) + "\n"


def v3_args(user, auth_pass=None):
    name, level, auth, apass, priv, xpass = USER[user]
    args = ["-v", "3", "-u", name, "-l", level]
    if auth:
        args += ["-a", auth, "-A", auth_pass or apass]
    if priv:
        args += ["-x", priv, "-X", xpass]
    return args


def password_to_key(hash_name, passphrase):
    """RFC 3414 A.2, written here again as an independent reader."""
    h = hashlib.new(hash_name)
    data = (passphrase.encode() * (1048576 // len(passphrase) + 1))[:1048576]
    h.update(data)
    return h.digest()


def localised(hash_name, passphrase, engine_id):
    ku = password_to_key(hash_name, passphrase)
    return hashlib.new(hash_name, ku + engine_id + ku).digest()


def ber_walk(data, offset):
    """(tag, content start, end) of the BER field at offset."""
    tag = data[offset]
    first = data[offset + 1]
    if first < 0x80:
        return tag, offset + 2, offset + 2 + first
    n = first & 0x7F
    length = int.from_bytes(data[offset + 2:offset + 2 + n], "big")
    return tag, offset + 2 + n, offset + 2 + n + length


def auth_params_span(msg):
    """Start and end of msgAuthenticationParameters in a v3 message, and its msgFlags."""
    _, pos, _ = ber_walk(msg, 0)            # message SEQUENCE
    _, _, pos = ber_walk(msg, pos)          # msgVersion
    _, hdr, pos = ber_walk(msg, pos)        # msgGlobalData
    _, _, p = ber_walk(msg, hdr)            # msgID
    _, _, p = ber_walk(msg, p)              # msgMaxSize
    _, fstart, _ = ber_walk(msg, p)         # msgFlags
    flags = msg[fstart]
    _, sp, _ = ber_walk(msg, pos)           # msgSecurityParameters OCTET STRING
    _, p, _ = ber_walk(msg, sp)             # the USM SEQUENCE
    for _ in range(4):                      # engine id, boots, time, user
        _, _, p = ber_walk(msg, p)
    _, start, end = ber_walk(msg, p)
    return start, end, flags


class TamperRelay(snmplib.Relay):
    """A relay that flips one byte of the digest of every authenticated answer."""

    def _upstream(self):
        self.up.settimeout(0.2)
        while not self.stop:
            try:
                data = bytearray(self.up.recv(65535))
            except (socket.timeout, ConnectionRefusedError):
                continue
            start, end, flags = auth_params_span(data)
            if flags & 1 and end - start == 12:
                data[start + 5] ^= 0x01
            self.received.append(bytes(data))
            if self.client:
                self.sock.sendto(bytes(data), self.client)


def ber(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(b)]) + b + content


def ber_int(v):
    return ber(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big"))


class ForgingResponder:
    """A v3 'agent' without keys: it answers discovery with a Report carrying its engine id, and
    a request with a GetResponse that claims no authentication (flags 00, no digest)."""

    ENGINE = bytes.fromhex("8000abcd0102030405")

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.answered = []
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            _, pos, _ = ber_walk(data, 0)
            _, _, pos = ber_walk(data, pos)
            _, hdr, pos = ber_walk(data, pos)
            _, idstart, idend = ber_walk(data, hdr)
            msg_id = int.from_bytes(data[idstart:idend], "big")
            _, sp, scoped = ber_walk(data, pos)
            _, p, _ = ber_walk(data, sp)
            for _ in range(3):
                _, _, p = ber_walk(data, p)
            _, ustart, uend = ber_walk(data, p)
            user = data[ustart:uend]
            _, sc, _ = ber_walk(data, scoped)
            _, _, p = ber_walk(data, sc)   # contextEngineID
            _, _, p = ber_walk(data, p)    # contextName
            _, pdu, _ = ber_walk(data, p)
            _, rstart, rend = ber_walk(data, pdu)
            request_id = int.from_bytes(data[rstart:rend], "big")
            if not user:
                pdu_tag, vb = 0xA8, ber(0x30, ber(0x06, bytes.fromhex("2b060106030f01010400")) +
                                        ber(0x41, b"\x01"))
            else:
                pdu_tag, vb = 0xA2, ber(0x30, ber(0x06, bytes.fromhex("2b06010201010500")) +
                                        ber(0x04, b"forged"))
            usm = ber(0x30, ber(0x04, self.ENGINE) + ber_int(1) + ber_int(100) + ber(0x04, user) +
                      ber(0x04, b"") + ber(0x04, b""))
            header = ber(0x30, ber_int(msg_id) + ber_int(65507) + ber(0x04, b"\x00") + ber_int(3))
            scoped_pdu = ber(0x30, ber(0x04, self.ENGINE) + ber(0x04, b"") + ber(
                pdu_tag, ber(0x02, request_id.to_bytes(4, "big")) + ber_int(0) + ber_int(0) +
                ber(0x30, vb)))
            msg = ber(0x30, ber_int(3) + header + ber(0x04, usm) + scoped_pdu)
            self.answered.append(pdu_tag)
            self.sock.sendto(msg, addr)

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()


class SnmpV3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = snmplib.Snmpd(users_conf()).__enter__()
        cls.engine_id = cls.agent.engine_id()
        cls.relay = snmplib.Relay(cls.agent.port)
        cls.outputs = []

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        cls.agent.__exit__(None, None, None)

    def poll(self, command, user, *rest, port=None, debug=False, ok=True, auth_pass=None):
        cmd = [TOOL, command, "-target", f"127.0.0.1:{port or self.relay.port}",
               "-timeout", "3", "-retries", "1"] + v3_args(user, auth_pass)
        if debug:
            cmd.append("-debug")
        r = subprocess.run(cmd + list(rest), capture_output=True, text=True, timeout=60)
        self.outputs.append(r.stdout + r.stderr)
        if ok:
            self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        return r

    def net_snmp(self, tool, user, *rest):
        r = subprocess.run([tool] + v3_args(user) + ["-On", "-Oe", "-Ox",
                                                    f"127.0.0.1:{self.agent.port}"] + list(rest),
                           capture_output=True, text=True, timeout=60, env=snmplib.net_snmp_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        return snmplib.parse_net_snmp(r.stdout)

    def assertSameRows(self, ours, theirs):
        self.assertGreater(len(theirs), 0, "net-snmp read nothing: nothing compared")
        self.assertEqual([r[:2] for r in ours], [r[:2] for r in theirs])
        for a, b in zip(ours, theirs):
            if a[1] not in VOLATILE:
                self.assertEqual(a, b)

    def test_every_user_reads_what_net_snmp_reads(self):
        oids = [f".1.3.6.1.2.1.1.{i}.0" for i in range(1, 8)]
        for user in USER:
            with self.subTest(user=user):
                ours = snmplib.parse_snmppoll(self.poll("get", user, *oids).stdout)
                self.assertSameRows(ours, self.net_snmp("snmpget", user, *oids))
                theirs = self.net_snmp("snmpbulkwalk", user, ".1.3.6.1.2.1.1")
                for command in ("walk", "bulkwalk"):
                    ours = snmplib.parse_snmppoll(self.poll(command, user, ".1.3.6.1.2.1.1").stdout)
                    self.assertSameRows(ours, theirs)

    def test_interfaces_table_over_aes_and_des(self):
        for user in ("shaaes", "md5des"):
            with self.subTest(user=user):
                theirs = self.net_snmp("snmpbulkwalk", user, ".1.3.6.1.2.1.2")
                ours = snmplib.parse_snmppoll(self.poll("bulkwalk", user, ".1.3.6.1.2.1.2").stdout)
                self.assertSameRows(ours, theirs)

    def tshark(self, datagrams, fields, users):
        """Dissects (direction, datagram) pairs with the given users in tshark's SNMP users
        table; rows of field texts, one per datagram."""
        from scapy.all import IP, UDP, Raw, wrpcap
        uat = []
        for user in users:
            name, _, auth, apass, priv, xpass = USER[user]
            priv_name = {"AES-192": "AES192", "AES-256": "AES256", None: "DES"}.get(priv, priv)
            # An empty engine id applies the user to every engine.
            uat.append(f'"","{name}","{"SHA1" if auth == "SHA" else auth}",'
                       f'"{apass}","{priv_name}","{xpass or ""}"')
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "v3.pcap")
            pkts = []
            for to_agent, b in datagrams:
                ports = (40000, 161) if to_agent else (161, 40000)
                pkts.append(IP(src="127.0.0.1", dst="127.0.0.1") /
                            UDP(sport=ports[0], dport=ports[1]) / Raw(load=b))
            wrpcap(path, pkts)
            args = ["tshark", "-r", path, "-T", "fields", "-E", "separator=|",
                    "-E", "occurrence=a", "-E", "aggregator=,"]
            for u in uat:
                args += ["-o", f"uat:snmp_users:{u}"]
            for f in fields:
                args += ["-e", f]
            out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
        # tshark shows an empty byte string as <MISSING>.
        return [[f.replace("<MISSING>", "") for f in line.split("|")]
                for line in out.splitlines()]

    def test_tshark_decrypts_and_verifies_every_message(self):
        # tshark's AES-192/256 extend the key the other way (the "C" variants), so it reads the
        # 128-bit AES and DES users only; the wider keys are checked against pysnmp's.
        users = ("md5des", "shaaes", "shades", "md5aes", "shaonly", "md5only")
        for user in users:
            with self.subTest(user=user):
                self.relay.reset()
                self.poll("get", user, ".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.1.0")
                sent, received = list(self.relay.sent), list(self.relay.received)
                self.assertEqual(len(sent), 2)  # discovery, then the request
                self.assertEqual(len(received), 2)
                pairs = [(True, sent[0]), (False, received[0]), (True, sent[1]),
                         (False, received[1])]
                rows = self.tshark(pairs, [
                    "snmp.msgFlags", "snmp.msgAuthoritativeEngineID", "snmp.msgUserName",
                    "snmp.msgAuthoritativeEngineBoots", "snmp.msgAuthoritativeEngineTime",
                    "snmp.name", "snmp.decrypted_pdu", "snmp.failed_decrypted_data_pdu",
                    "snmp.authentication_ok", "snmp.authentication_error", "_ws.malformed",
                    "snmp.value.octets"], [user])
                self.assertEqual(len(rows), 4)
                # Discovery: flags 04, no engine id, no user, boots and time 0, no varbinds.
                self.assertEqual(rows[0][:6], ["04", "", "", "0", "0", ""])
                self.assertEqual(rows[1][0], "00")  # snmpd's unauthenticated discovery Report
                priv = USER[user][4] is not None
                for i in (2, 3):
                    flags, engine, name = rows[i][0], rows[i][1], rows[i][2]
                    self.assertEqual(int(flags, 16) & 3, 3 if priv else 1)
                    self.assertEqual(engine, self.engine_id.hex())
                    self.assertEqual(name, user)
                    self.assertEqual(rows[i][7], "", "tshark failed to decrypt")
                    self.assertEqual(rows[i][9], "", "tshark found a wrong digest")
                    self.assertNotEqual(rows[i][8], "", "tshark verified no digest")
                    self.assertEqual(rows[i][10], "", "malformed")
                    if priv:
                        self.assertNotEqual(rows[i][6], "", "tshark decrypted nothing")
                self.assertEqual(rows[3][5], "1.3.6.1.2.1.1.5.0,1.3.6.1.2.1.1.1.0")
                self.assertEqual(rows[3][11].split(",")[0], b"test-agent".hex())
                if priv:
                    # msgGlobalData of an authPriv request: 30 11 02 04 <id> 02 03 00 FF FF 04 01
                    # 07 02 01 03, right after the message header and the version.
                    req = sent[1]
                    _, pos, _ = ber_walk(req, 0)
                    _, _, pos = ber_walk(req, pos)
                    self.assertEqual(req[pos:pos + 4], bytes.fromhex("30110204"))
                    self.assertEqual(req[pos + 8:pos + 19], bytes.fromhex("020300ffff040107020103"))

    def test_refusals_come_back_as_usmstats_reports(self):
        r = self.poll("get", "shaaes", ".1.3.6.1.2.1.1.5.0", auth_pass="not-the-pass-phrase")
        rows = snmplib.parse_snmppoll(r.stdout)
        self.assertEqual([row[:2] for row in rows], [(".1.3.6.1.6.3.15.1.1.5.0", "Counter32")])
        r = subprocess.run([TOOL, "get", "-target", f"127.0.0.1:{self.agent.port}", "-timeout",
                            "3", "-v", "3", "-u", "nobody", "-l", "authNoPriv", "-a", "SHA", "-A",
                            "some-pass-phrase", ".1.3.6.1.2.1.1.5.0"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([row[:2] for row in snmplib.parse_snmppoll(r.stdout)],
                         [(".1.3.6.1.6.3.15.1.1.3.0", "Counter32")])

    def test_restart_between_two_requests_costs_one_resend(self):
        with tempfile.TemporaryDirectory() as d:
            go = os.path.join(d, "go")
            self.relay.reset()
            p = subprocess.Popen([TOOL, "get", "-target", f"127.0.0.1:{self.relay.port}",
                                  "-timeout", "3", "-retries", "0", "-debug", "-then_get_after",
                                  go] + v3_args("shaaes") + [".1.3.6.1.2.1.1.5.0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 30
                while len(self.relay.received) < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(self.relay.received), 2, "first request not answered")
                self.agent.restart()
                open(go, "w").close()
                out, err = p.communicate(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        self.outputs.append(out + err)
        self.assertEqual(p.returncode, 0, err[-3000:])
        self.assertEqual(out.splitlines(), [".1.3.6.1.2.1.1.5.0 OctetString test-agent"] * 2)
        self.assertEqual(err.count("WARNING detected out-of-time-window ERROR"), 1)
        # discovery, first request, the request after the restart, its one re-send
        self.assertEqual(len(self.relay.sent), 4)
        rows = self.tshark([(False, b) for b in self.relay.received],
                           ["snmp.name", "snmp.msgAuthoritativeEngineBoots"], ["shaaes"])
        self.assertEqual([r[0] for r in rows],
                         ["1.3.6.1.6.3.15.1.1.4.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.6.3.15.1.1.2.0",
                          "1.3.6.1.2.1.1.5.0"])
        self.assertEqual(int(rows[2][1]), int(rows[1][1]) + 1)

    def test_known_engine_id_skips_discovery(self):
        # With -e the keys come from the given engine id; the first request carries boots and
        # time 0, which snmpd answers with a notInTimeWindows Report: one re-send follows.
        self.relay.reset()
        r = self.poll("get", "shaaes", "-e", self.engine_id.hex(), ".1.3.6.1.2.1.1.5.0")
        self.assertEqual(snmplib.parse_snmppoll(r.stdout),
                         [(".1.3.6.1.2.1.1.5.0", "OctetString", b"test-agent".hex())])
        rows = self.tshark([(True, b) for b in self.relay.sent],
                           ["snmp.msgUserName", "snmp.msgAuthoritativeEngineBoots"], ["shaaes"])
        self.assertEqual([r[0] for r in rows], ["shaaes", "shaaes"])
        self.assertEqual(rows[0][1], "0")
        self.assertNotEqual(rows[1][1], "0")

    def test_des_without_the_legacy_provider_fails_at_connect(self):
        self.relay.reset()
        with tempfile.TemporaryDirectory() as empty:
            env = dict(os.environ, OPENSSL_MODULES=empty)
            r = subprocess.run([TOOL, "get", "-target", f"127.0.0.1:{self.relay.port}",
                                "-timeout", "3"] + v3_args("md5des") + [".1.3.6.1.2.1.1.5.0"],
                               capture_output=True, text=True, timeout=60, env=env)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.strip(), "DES privacy is unavailable: OpenSSL's legacy "
                             "provider (DES-CBC) could not be loaded")
            # AES needs no legacy provider.
            r = subprocess.run([TOOL, "get", "-target", f"127.0.0.1:{self.relay.port}",
                                "-timeout", "3"] + v3_args("shaaes") + [".1.3.6.1.2.1.1.5.0"],
                               capture_output=True, text=True, timeout=60, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.relay.sent), 2)  # AES's discovery and request; nothing of DES

    def test_tampered_digest_is_refused(self):
        relay = TamperRelay(self.agent.port)
        try:
            r = self.poll("get", "shaonly", ".1.3.6.1.2.1.1.5.0", port=relay.port, ok=False,
                          debug=True)
        finally:
            relay.close()
        self.assertEqual(r.returncode, 1)
        self.assertIn("Incoming packet is not authentic, discarding", r.stderr)
        # The unauthenticated discovery Report was taken: the request itself went out.
        self.assertGreaterEqual(len(relay.sent), 2)

    def test_unauthenticated_answer_to_authnopriv_is_refused(self):
        responder = ForgingResponder()
        try:
            r = self.poll("get", "md5only", ".1.3.6.1.2.1.1.5.0", port=responder.port, ok=False)
        finally:
            responder.close()
        self.assertEqual(r.returncode, 1)
        self.assertIn("Incoming packet is not authentic, discarding", r.stderr)
        self.assertEqual(responder.answered[:2], [0xA8, 0xA2])  # discovery taken, answer refused
        self.assertNotIn("forged", r.stdout)

    def test_v3_trap_from_snmptrap_decodes(self):
        port = snmplib.free_udp_port()
        listener = subprocess.Popen([TOOL, "listen", "-listen", f"127.0.0.1:{port}", "-timeout",
                                     "20"] + v3_args("shaaes"),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(listener.stderr.readline().strip(), "listening")
            engine = "8000c53f0102030405060708"
            with tempfile.TemporaryDirectory() as d:
                env = snmplib.net_snmp_env()
                env["SNMP_PERSISTENT_DIR"] = d
                subprocess.run(["snmptrap", "-e", engine] + v3_args("shaaes") + [
                    f"127.0.0.1:{port}", "4242", ".1.3.6.1.4.1.8072.2.3.0.1",
                    ".1.3.6.1.4.1.8072.2.3.2.1", "i", "77"],
                    check=True, timeout=30, env=env, capture_output=True)
            out, err = listener.communicate(timeout=30)
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait()
        self.assertEqual(listener.returncode, 0, err)
        self.assertEqual(out.splitlines(), [
            "version 3", "pdu SNMPv2Trap", ".1.3.6.1.2.1.1.3.0 TimeTicks 4242",
            ".1.3.6.1.6.3.1.1.4.1.0 ObjectIdentifier .1.3.6.1.4.1.8072.2.3.0.1",
            ".1.3.6.1.4.1.8072.2.3.2.1 Integer 77", "end"])

    def test_zz_debug_shows_no_secret(self):
        for user in ("md5des", "shaaes", "shaonly"):
            self.poll("bulkwalk", user, ".1.3.6.1.2.1.1", debug=True)
        joined = "\n".join(self.outputs)
        self.assertIn("SECURITY PARAMETERS:", joined)
        self.assertIn('AuthenticationPassphrase:"*****"', joined)
        for name, _, auth, apass, priv, xpass in USERS:
            for phrase in (apass, xpass):
                if phrase:
                    self.assertNotIn(phrase, joined)
            if auth:
                h = "md5" if auth == "MD5" else "sha1"
                self.assertNotIn(localised(h, apass, self.engine_id).hex(), joined.lower())
                if xpass:
                    self.assertNotIn(localised(h, xpass, self.engine_id)[:16].hex(),
                                     joined.lower())


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
