#!/usr/bin/python3
"""One interface metadata poll end to end (`snmppoll metadata`), against agents on
127.0.0.1:161 inside a network namespace of the test's own (`unshare -n`):

- snmpd on a namespace with the interface d0 (a dummy interface, or one end of a veth pair
  where the kernel has no dummy driver) holding 10.9.8.7/24 and 2001:db8:9::7/64: lo and d0 with
  what `ip` and net-snmp's snmpget say of them.
- snmpsim with the files of test/snmp/data/meta-*.snmprec, one community per file: VRFs of the
  MPLS-L3VPN tables, LLDP and the interface stack, odd indexes and address rows, a device without
  aliases, a Juniper QFX, Nokia, Arista (its per-VRF address walks read from the datagrams with
  tshark), Versa and Huawei.

Usage: metadata_test.py PATH_TO_SNMPPOLL"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snmplib  # noqa: E402

TOOL = None
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
IPADDRESS_TABLE = ".1.3.6.1.2.1.4.34.1."


def metadata(community, *args, timeout=120):
    """Runs the tool with the community, or with the v3 settings among `args` when it is None."""
    auth = ["-snmp_community", community] if community is not None else []
    r = subprocess.run([TOOL, "metadata", "-snmp_ip", "127.0.0.1", "-snmp_timeout_seconds", "10"] +
                       auth + list(args),
                       capture_output=True, text=True, timeout=timeout)
    logs = []
    for line in r.stderr.splitlines():
        try:
            logs.append(json.loads(line))
        except ValueError:
            logs.append({"m": line})
    data = json.loads(r.stdout) if r.returncode == 0 else None
    return r, data, logs


def messages(logs, level=None):
    return [e.get("m", "") for e in logs if level is None or e.get("l") == level]


class SnmpdTest(unittest.TestCase):
    """snmpd's own view of the namespace's interfaces."""

    CONF = """rocommunity {community} 127.0.0.1
sysdescr zyproxy metadata test agent
"""

    @classmethod
    def setUpClass(cls):
        if subprocess.run(["ip", "link", "add", "d0", "type", "dummy"],
                          capture_output=True).returncode != 0:
            subprocess.run(["ip", "link", "add", "d0", "type", "veth", "peer", "name", "d0p"],
                           check=True)
            subprocess.run(["ip", "link", "set", "d0p", "up"], check=True)
        subprocess.run(["ip", "link", "set", "d0", "up"], check=True)
        subprocess.run(["ip", "addr", "add", "10.9.8.7/24", "dev", "d0"], check=True)
        subprocess.run(["ip", "addr", "add", "2001:db8:9::7/64", "dev", "d0", "nodad"],
                       check=True)
        cls.dir = tempfile.mkdtemp(prefix="snmpd-meta-")
        conf = os.path.join(cls.dir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(cls.CONF.format(community=snmplib.COMMUNITY))
        env = snmplib.net_snmp_env()
        env["SNMP_PERSISTENT_DIR"] = os.path.join(cls.dir, "persist")
        cls.log = open(os.path.join(cls.dir, "snmpd.log"), "w")
        cls.proc = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", conf, "udp:127.0.0.1:161"],
                                    stdout=cls.log, stderr=subprocess.STDOUT, env=env)
        cls.sysdescr = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and cls.proc.poll() is None:
            r = subprocess.run(["snmpget", "-v2c", "-c", snmplib.COMMUNITY, "-t", "0.3", "-r",
                                "0", "-Ov", "-Oq", "127.0.0.1:161", ".1.3.6.1.2.1.1.1.0"],
                               capture_output=True, text=True, env=env)
            if r.returncode == 0:
                cls.sysdescr = r.stdout.strip().strip('"')
                break
        if cls.sysdescr is None:
            cls.tearDownClass()
            raise RuntimeError("snmpd did not start")

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.terminate()
            try:
                cls.proc.wait(10)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_lo_and_d0(self):
        links = {l["ifname"]: l for l in json.loads(subprocess.run(
            ["ip", "-j", "link", "show"], capture_output=True, text=True, check=True).stdout)}
        r, data, logs = metadata(snmplib.COMMUNITY)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(data["manufacturer"], self.sysdescr)
        ifs = data["interface_data"]
        lo = ifs[str(links["lo"]["ifindex"])]
        d0 = ifs[str(links["d0"]["ifindex"])]
        self.assertEqual(lo["desc"], "lo")
        self.assertEqual(d0["desc"], "d0")
        self.assertEqual(lo["type"], 24)  # softwareLoopback
        self.assertEqual(d0["type"], 6)  # ethernetCsmacd
        for i in (lo, d0):
            self.assertEqual(i["alias"], "")
            self.assertIsInstance(i["speed"], int)
            self.assertEqual(i["extra_info"]["ifAdminStatus"], "1")
            for key in ("ifMtu", "ifOperStatus", "ifLastChange", "ifConnectorPresent"):
                self.assertIn(key, i["extra_info"])
        self.assertEqual(lo["extra_info"]["ifMtu"], str(links["lo"]["mtu"]))
        self.assertEqual(d0["extra_info"]["ifMtu"], str(links["d0"]["mtu"]))
        self.assertEqual(d0["extra_info"]["ifPhysAddress"],
                         "0x" + links["d0"]["address"].replace(":", ""))
        self.assertNotIn("ifPhysAddress", lo["extra_info"])
        self.assertEqual((d0["address"], d0["netmask"]), ("10.9.8.7", "255.255.255.0"))
        self.assertIn({"address": "2001:db8:9::7", "netmask": "ffff:ffff:ffff:ffff::"},
                      d0["alias_address"])
        self.assertEqual((lo["address"], lo["netmask"]), ("127.0.0.1", "255.0.0.0"))
        self.assertIn("manufacturer: " + self.sysdescr.lower(), messages(logs, "info"))
        self.assertNotIn(snmplib.COMMUNITY, r.stdout + r.stderr)


V3_USER = "zyops"
V3_AUTH = "authpass-Kq27v"
# Arista over SNMPv3: the device's file is the context "public", each VRF's the VRF's name.
V3_JSON = json.dumps({"UserName": V3_USER, "AuthenticationProtocol": "SHA",
                      "AuthenticationPassphrase": V3_AUTH, "PrivacyProtocol": "NoPriv",
                      "ContextName": "public"})


class Snmpsim:
    """snmpsimd on a free loopback port serving the meta-*.snmprec files, each under the
    community (and SNMPv3 context) named by the file without its "meta-" prefix; Arista's three
    files serve "public", "public@red" and "public@blue", and for SNMPv3 also "red" and
    "blue"."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="snmpsim-meta-")
        os.chmod(self.dir, 0o755)
        data = os.path.join(self.dir, "data")
        cache = os.path.join(self.dir, "cache")
        os.mkdir(data)
        os.mkdir(cache)
        os.chmod(data, 0o755)
        os.chmod(cache, 0o777)
        for name in os.listdir(DATA):
            if not (name.startswith("meta-") and name.endswith(".snmprec")):
                continue
            community = name[len("meta-"):-len(".snmprec")].replace("arista", "public")
            names = [community]
            if community.startswith("public@"):
                names.append(community[len("public@"):])
            for n in names:
                shutil.copy(os.path.join(DATA, name), os.path.join(data, n + ".snmprec"))
                os.chmod(os.path.join(data, n + ".snmprec"), 0o644)
        self.port = snmplib.free_udp_port()
        self.log = os.path.join(self.dir, "snmpsim.log")
        self.proc = subprocess.Popen(
            ["snmpsimd", f"--data-dir={data}", f"--cache-dir={cache}",
             f"--agent-udpv4-endpoint=127.0.0.1:{self.port}", "--process-user=nobody",
             "--process-group=nogroup", f"--logging-method=file:{self.log}",
             f"--v3-user={V3_USER}", f"--v3-auth-key={V3_AUTH}", "--v3-auth-proto=SHA"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.proc.poll() is None:
            r = subprocess.run(["snmpget", "-v2c", "-c", "noalias", "-t", "0.5", "-r", "0",
                                f"127.0.0.1:{self.port}", ".1.3.6.1.2.1.1.5.0"],
                               capture_output=True, env=snmplib.net_snmp_env())
            if r.returncode == 0:
                return self
        self.__exit__()
        raise RuntimeError("snmpsimd did not start")

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class SnmpsimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Snmpsim().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sim.__exit__()

    def poll(self, community, *args):
        """A poll through a relay on port 161; returns (result, data, logs, datagrams sent)."""
        relay = snmplib.Relay(self.sim.port, listen_port=161)
        try:
            r, data, logs = metadata(community, *args)
        finally:
            relay.close()
        return r, data, logs, relay.sent

    def test_mpls_l3vpn_vrf(self):
        r, data, _, _ = self.poll("mplsvpn")
        self.assertEqual(r.returncode, 0, r.stderr)
        i7 = data["interface_data"]["7"]
        self.assertEqual(i7["vrf_name"], "blue")
        self.assertEqual(i7["vrf_desc"], "blue vrf")
        self.assertEqual(i7["vrf_rd"], "65538:100")
        self.assertEqual(i7["vrf_ext_rd"], (2 << 48) | (65538 << 16) | 100)
        self.assertEqual(i7["vrf_rt"], "65000:2")
        self.assertEqual(i7["vrf_rts"], [
            {"index": 1, "type": "import", "route_target": "65538:1"},
            {"index": 2, "type": "export", "route_target": "65000:2"}])
        self.assertEqual(data["interface_data"]["5"]["vrf_name"], "")

    def test_lldp_and_stack(self):
        r, data, _, _ = self.poll("lldp-stack")
        self.assertEqual(r.returncode, 0, r.stderr)
        ifs = data["interface_data"]
        self.assertEqual(ifs["12"]["extra_info"]["lldpRemPortIdSubtype"], "3")
        self.assertEqual(ifs["12"]["extra_info"]["lldpRemPortId"], "0x001b210a0b0c")
        self.assertEqual(ifs["12"]["extra_info"]["lldpRemPortDesc"], "Gi0/1")
        self.assertEqual(ifs["12"]["extra_info"]["lldpRemSysName"], "peer-switch")
        self.assertEqual(ifs["5"]["extra_info"]["lldpRemPortId"], "eth0")
        self.assertEqual(ifs["7"]["extra_info"]["isAbove"], "5")
        self.assertEqual(ifs["5"]["extra_info"]["isBelow"], "7")
        self.assertNotIn("isBelow", ifs["7"]["extra_info"])
        self.assertNotIn("isAbove", ifs["5"]["extra_info"])

    def test_odd_indexes_and_address_rows(self):
        r, data, logs, _ = self.poll("odd")
        self.assertEqual(r.returncode, 0, r.stderr)
        ifs = data["interface_data"]
        self.assertEqual(sorted(ifs), ["10", "11", "3"])
        warnings = messages(logs, "warn")
        self.assertIn('odd(4294967295) omitted -- invalid int32 SNMP ID:"4294967295"', warnings)
        self.assertEqual(ifs["11"]["alias"], "uplink (inherited from physical)")
        # rows after an address row without an address still apply
        self.assertIn("invalid ip address from .1.3.6.1.2.1.4.34.1.3.1.3.10.0.0, value 3",
                      warnings)
        self.assertIn("invalid ip address from .1.3.6.1.2.1.4.34.1.3.16.4.1.2.3.4, value 3",
                      warnings)
        self.assertEqual((ifs["3"]["address"], ifs["3"]["netmask"]), ("10.0.0.1", "255.255.255.0"))
        self.assertEqual((ifs["11"]["address"], ifs["11"]["netmask"]), ("10.0.0.5", ""))
        self.assertIn("invalid netmask from .1.3.6.1.2.1.4.34.1.5.1.4.10.0.0.5, value "
                      ".1.3.6.1.2.1.4.32.1.5.11.1.4.10.0.0.0.33", warnings)

    def test_no_alias_fails(self):
        r, _, logs, _ = self.poll("noalias")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1], "entirely missing ifAlias or ifDescr")
        self.assertIn("counts analysis - Failed polling interface metadata. found interface "
                      "metadata for 2 interfaces but found 0 ifAlias and 2 ifDescr values",
                      messages(logs, "error"))

    def test_qfx_copies_from_its_only_unit(self):
        for args, copied in ((["-company_id", "64889"], True), (["-company_id", "100"], False),
                             (["-company_id", "100", "-copy_interface_metadata_logical"], True)):
            with self.subTest(args=args):
                r, data, _, _ = self.poll("qfx", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                ifs = data["interface_data"]
                if copied:
                    self.assertEqual(ifs["20"]["alias"], "core (inherited from logical)")
                    self.assertEqual((ifs["20"]["address"], ifs["20"]["netmask"]),
                                     ("10.1.1.1", "255.255.255.252"))
                else:
                    self.assertEqual((ifs["20"]["alias"], ifs["20"]["address"]), ("", ""))
                self.assertEqual((ifs["30"]["alias"], ifs["30"]["address"]), ("", ""))

    def test_nokia(self):
        r, data, logs, _ = self.poll("nokia")
        self.assertEqual(r.returncode, 0, r.stderr)
        ifs = data["interface_data"]
        self.assertEqual(sorted(ifs), ["17", "35684352", "515", "600", "700"])
        i515, i600, i700 = ifs["515"], ifs["600"], ifs["700"]
        self.assertEqual((i515["desc"], i515["alias"]), ("system", "sys loopback"))
        self.assertEqual((i515["vrf_name"], i515["vrf_rd"]), ("Base", "10.0.0.1:5"))
        self.assertEqual((i600["vrf_name"], i600["vrf_rd"]), ("vprn12", "65000:100"))
        self.assertEqual(i600["vrf_rts"], [
            {"index": 12, "type": "both", "route_target": "65000:100"},
            {"index": 12, "type": "import", "route_target": "65000:300"}])
        self.assertEqual((i700["vrf_name"], i700["vrf_rd"]), ("vprn14", "1.2:7"))
        self.assertEqual(i700["vrf_rts"], [
            {"index": 14, "type": "export", "route_target": "65000:400"}])
        self.assertEqual((i515["speed"], i600["speed"], i700["speed"]), (10000, 1000, 100))
        self.assertEqual((i515["address"], i515["netmask"]), ("10.0.0.1", "255.255.255.255"))
        self.assertEqual((i600["address"], i600["netmask"]), ("192.0.2.1", "255.255.255.252"))
        self.assertEqual(i515["extra_info"], {
            "vRtrIfGlobalIndex": "515", "vRtrIfType": "2", "ifMtu": "1500",
            "ifPhysAddress": "0x001b210a0b0d", "ifAdminStatus": "1", "vRtrIfAdminState": "2",
            "ifOperStatus": "1", "vRtrIfOperState": "2", "ifLastChange": "4242"})
        self.assertEqual(i600["extra_info"]["ifAdminStatus"], "2")
        self.assertEqual(i600["extra_info"]["isAbove"], "35684352")
        self.assertEqual(i700["extra_info"]["ifAdminStatus"], "4")
        sdp = ifs["17"]
        self.assertEqual((sdp["desc"], sdp["alias"], sdp["speed"]),
                         ("sdp-17", "sdp to pe2", 1000000))
        self.assertEqual(sdp["extra_info"], {"ifConnectorPresent": "logical",
                                             "sdpDescriptionIndex": "17"})
        self.assertIn("nil L2 SAP tagger", messages(logs, "info"))

    def test_arista_walks_each_vrf_under_its_community(self):
        r, data, logs, sent = self.poll("public")
        self.assertEqual(r.returncode, 0, r.stderr)
        ifs = data["interface_data"]
        self.assertEqual((ifs["9"]["vrf_name"], ifs["9"]["vrf_rd"]), ("red", "65000:1"))
        self.assertEqual((ifs["10"]["vrf_name"], ifs["10"]["vrf_rd"]), ("blue", "65000:2"))
        self.assertEqual((ifs["9"]["address"], ifs["9"]["netmask"]), ("10.1.0.1", "255.255.255.0"))
        self.assertEqual((ifs["10"]["address"], ifs["10"]["netmask"]),
                         ("10.2.0.1", "255.255.255.0"))
        fields, malformed = snmplib.tshark_fields(sent, ["snmp.community", "snmp.name"])
        self.assertEqual(malformed, 0)
        self.assertEqual(len(fields), len(sent))
        # Runs of requests by community, with whether they read the address table.
        runs = []
        for community, names in fields:
            table = names.startswith(IPADDRESS_TABLE[1:])
            if not runs or runs[-1][0] != community:
                runs.append([community, set()])
            runs[-1][1].add(table)
        self.assertEqual([c for c, _ in runs], ["public", "public@blue", "public@red", "public"])
        self.assertEqual(runs[1][1], {True})
        self.assertEqual(runs[2][1], {True})
        self.assertEqual(runs[3][1], {False})  # the system group, back under the community
        self.assertIn("arista walking IP oids with vrf name red", messages(logs, "info"))

    def test_arista_v3_walks_each_vrf_in_its_context(self):
        r, data, logs, sent = self.poll(None, "-snmp_v3", V3_JSON)
        self.assertEqual(r.returncode, 0, r.stderr)
        ifs = data["interface_data"]
        self.assertEqual((ifs["9"]["address"], ifs["9"]["vrf_name"]), ("10.1.0.1", "red"))
        self.assertEqual((ifs["10"]["address"], ifs["10"]["vrf_name"]), ("10.2.0.1", "blue"))
        fields, malformed = snmplib.tshark_fields(sent, ["snmp.contextName", "snmp.name"])
        self.assertEqual(malformed, 0)
        runs = []
        for context, names in fields:
            if not names:  # engine discovery
                continue
            table = names.startswith(IPADDRESS_TABLE[1:])
            if not runs or runs[-1][0] != context:
                runs.append([context, set()])
            runs[-1][1].add(table)
        self.assertEqual([c for c, _ in runs], ["public", "blue", "red", "public"])
        self.assertEqual([t for _, t in runs[1:]], [{True}, {True}, {False}])
        self.assertNotIn(V3_AUTH, r.stdout + r.stderr)

    def test_versa(self):
        r, data, logs, _ = self.poll("versa")
        self.assertEqual(r.returncode, 0, r.stderr)
        ifs = data["interface_data"]
        self.assertEqual((ifs["12"]["address"], ifs["12"]["netmask"]),
                         ("10.1.2.3", "255.255.255.0"))
        self.assertEqual(ifs["13"]["address"], "")
        self.assertIn('MIB discrepancy: key "9" in versaIfAddrVIfName, but not in '
                      'versaIfAddrVIfAddress', messages(logs, "error"))

    def test_huawei_rekeyed_to_16bit(self):
        r, data, _, _ = self.poll("huawei")
        self.assertEqual(r.returncode, 0, r.stderr)
        ifs = data["interface_data"]
        self.assertEqual(sorted(ifs), ["5", "6", "7"])
        self.assertEqual((ifs["5"]["index"], ifs["5"]["desc"]), ("5", "GigabitEthernet0/0/5"))
        self.assertEqual((ifs["6"]["index"], ifs["6"]["desc"]), ("6", "GigabitEthernet0/0/6"))
        self.assertEqual(ifs["7"]["desc"], "NULL0")


def child(tool):
    global TOOL
    TOOL = tool
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    prog = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if prog.result.wasSuccessful() else 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return child(sys.argv[2])
    tool = sys.argv[1]
    for needed in ("unshare", "snmpsimd", "snmpd", "tshark"):
        if shutil.which(needed) is None:
            print(f"FAIL: {needed} is not installed")
            return 1
    r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--child",
                        os.path.abspath(tool)], timeout=600)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
