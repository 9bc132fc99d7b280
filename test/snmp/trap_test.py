#!/usr/bin/python3
"""Traps both ways. snmppoll's v2c and v1 traps reach snmptrapd, whose log shows sysUpTime.0 as
the first varbind of the v2c trap and the enterprise, agent address, generic and specific type
and time-stamp of the v1 trap. net-snmp's snmptrap -v 1 and -v 2c, sent to `snmppoll listen`,
decode through the engine's UnmarshalTrap to the fields snmptrap was given.

Usage: trap_test.py PATH_TO_SNMPPOLL"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snmplib  # noqa: E402
from snmplib import COMMUNITY  # noqa: E402

TOOL = None
TRAPD_CONF = f"""authCommunity log {COMMUNITY}
format1 TRAP1 %N|%a|%w|%q|%T|%v\\n
format2 TRAP2 %v\\n
"""


class Trapd:
    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="snmptrapd-")
        conf = os.path.join(self.dir, "snmptrapd.conf")
        with open(conf, "w") as f:
            f.write(TRAPD_CONF)
        self.logpath = os.path.join(self.dir, "trapd.log")
        env = snmplib.net_snmp_env()
        env["SNMP_PERSISTENT_DIR"] = os.path.join(self.dir, "persist")
        self.port = snmplib.free_udp_port()
        self.log = open(self.logpath, "w")
        self.proc = subprocess.Popen(
            ["snmptrapd", "-f", "-Lo", "-C", "-c", conf, "-On", f"udp:127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.wait_for("NET-SNMP version")
        return self

    def text(self):
        with open(self.logpath) as f:
            return f.read()

    def wait_for(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.text():
                return self.text()
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"snmptrapd never logged {needle!r}: {self.text()}")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class TrapTest(unittest.TestCase):
    def test_snmppoll_traps_reach_snmptrapd(self):
        with Trapd() as trapd:
            base = [TOOL, "trap", "-target", f"127.0.0.1:{trapd.port}", "-c", COMMUNITY]
            outputs = []
            # snmptrapd only handles a trap once it is listening; resend until it logs it.
            for args, needle in (
                (["-v", "2c", "-uptime", "1234", "1.3.6.1.6.3.1.1.4.1.0", "o",
                  "1.3.6.1.6.3.1.1.5.1", "1.3.6.1.2.1.1.5.0", "s", "hello"], "TRAP2"),
                (["-v", "1", "-enterprise", "1.3.6.1.4.1.8072.2.3", "-agent", "192.0.2.7",
                  "-generic", "6", "-specific", "17", "-uptime", "55", "1.3.6.1.2.1.1.5.0", "s",
                  "hello"], "TRAP1"),
            ):
                p = subprocess.run(base + args, capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                outputs.append(p.stdout + p.stderr)
                trapd.wait_for(needle)
            lines = {l.split(" ", 1)[0]: l.split(" ", 1)[1] for l in trapd.text().splitlines()
                     if l.startswith("TRAP")}
        v2 = lines["TRAP2"].split("\t")
        self.assertEqual(v2[0], ".1.3.6.1.2.1.1.3.0 = Timeticks: (1234) 0:00:12.34")
        self.assertEqual(v2[1], ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.6.3.1.1.5.1")
        self.assertEqual(v2[2], '.1.3.6.1.2.1.1.5.0 = STRING: "hello"')
        enterprise, agent, generic, specific, uptime, varbinds = lines["TRAP1"].split("|")
        self.assertEqual((enterprise, agent, generic, specific), (".1.3.6.1.4.1.8072.2.3",
                                                                 "192.0.2.7", "6", ".17"))
        self.assertEqual(uptime, "55")  # the time-stamp in hundredths
        self.assertEqual(varbinds.strip(), '.1.3.6.1.2.1.1.5.0 = STRING: "hello"')
        for text in outputs:
            self.assertNotIn(COMMUNITY, text)

    def listen(self, version, *snmptrap_args):
        port = snmplib.free_udp_port()
        listener = subprocess.Popen([TOOL, "listen", "-listen", f"127.0.0.1:{port}",
                                     "-timeout", "10"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(listener.stderr.readline().strip(), "listening")
            subprocess.run(["snmptrap", "-v", version, "-c", COMMUNITY, f"127.0.0.1:{port}"] +
                           list(snmptrap_args), check=True, timeout=30,
                           env=snmplib.net_snmp_env())
            out, err = listener.communicate(timeout=30)
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait()
        self.assertEqual(listener.returncode, 0, err)
        self.assertNotIn(COMMUNITY, out + err)
        return out.splitlines()

    def test_net_snmp_traps_decode(self):
        v1 = self.listen("1", "1.3.6.1.4.1.8072.2.3", "192.0.2.7", "6", "17", "55",
                         "1.3.6.1.2.1.1.5.0", "s", "hello")
        self.assertEqual(v1, ["version 1", "pdu Trap", "enterprise .1.3.6.1.4.1.8072.2.3",
                              "agent 192.0.2.7", "generic 6", "specific 17", "timestamp 55",
                              ".1.3.6.1.2.1.1.5.0 OctetString hello", "end"])
        v2 = self.listen("2c", "1234", "1.3.6.1.6.3.1.1.5.1", "1.3.6.1.2.1.1.5.0", "s",
                         "hello")
        self.assertEqual(v2, ["version 2c", "pdu SNMPv2Trap", ".1.3.6.1.2.1.1.3.0 TimeTicks 1234",
                              ".1.3.6.1.6.3.1.1.4.1.0 ObjectIdentifier .1.3.6.1.6.3.1.1.5.1",
                              ".1.3.6.1.2.1.1.5.0 OctetString hello", "end"])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
