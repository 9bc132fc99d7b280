#!/usr/bin/python3
"""Runs flowdecode and checks what it prints. Usage: flowdecode_test.py PATH_TO_FLOWDECODE"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def run(*args):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env={**os.environ, "TZ": "UTC"})
    lines = [json.loads(line) for line in p.stdout.splitlines()]
    return p.returncode, lines, p.stderr


class Dict(unittest.TestCase):
    def test_entries(self):
        cases = [
            (("9", "9268"), "artCountRetransmissions ", "unsigned32", 0),
            (("29305", "1"), "reverseOctetDeltaCount", "unsigned64", 29305),
            (("29305", "57581"), "reverseRETRANSMITTED_IN_PKTS", "unsigned32", 29305),
            (("45346", "12232"), "interfaceType", "unsigned8", 0),
            (("5951", "203"), "netscalerIcaClientIP", "unknown", 0),
            (("0", "57552"), "FRAGMENTS", "unsigned32", 0),
        ]
        for args, name, typ, entry_enterprise in cases:
            with self.subTest(args=args):
                code, out, _ = run("dict", *args)
                self.assertEqual(code, 0)
                self.assertEqual(out[0]["name"], name)
                self.assertEqual(out[0]["type"], typ)
                self.assertEqual(out[0]["entry_enterprise"], entry_enterprise)

    def test_unknown_pairs(self):
        for args in [("9", "9269"), ("29305", "148"), ("0", "97"), ("12345", "1")]:
            with self.subTest(args=args):
                code, out, _ = run("dict", *args)
                self.assertEqual(code, 1)
                self.assertEqual(out[0]["error"], "not found")

    def test_bad_arguments(self):
        for args in [(), ("9",), ("9", "65536"), ("x", "1")]:
            with self.subTest(args=args):
                code, out, err = run("dict", *args)
                self.assertEqual(code, 2)
                self.assertIn("usage", err)


class Convert(unittest.TestCase):
    def test_values(self):
        cases = [
            (("unsigned32", "010203"), "uint32", 66051),
            (("unsigned64", "0100000000"), "uint64", 4294967296),
            (("signed32", "fffffe"), "int32", -2),
            (("unsigned16", "010203"), "bytes", [1, 2, 3]),
            (("dateTimeSeconds", "FFFFFFFF"), "time", "2106-02-07T06:28:15Z"),
            (("ipv4Address", "c0000201"), "ip", "192.0.2.1"),
            (("octetarray", "0102"), "bytes", [1, 2]),
            (("21", "0102"), "bytes", [1, 2]),
            (("string", ""), "string", ""),
        ]
        for args, kind, value in cases:
            with self.subTest(args=args):
                code, out, _ = run("convert", *args)
                self.assertEqual(code, 0)
                self.assertEqual(out[0]["kind"], kind)
                self.assertEqual(out[0]["value"], value)

    def test_time_text_is_local(self):
        _, out, _ = run("convert", "dateTimeSeconds", "FFFFFFFF")
        self.assertEqual(out[0]["text"], "2106-02-07 06:28:15 +0000 UTC")

    def test_bad_hex(self):
        for hexa in ["0", "zz", "0x01"]:
            with self.subTest(hexa=hexa):
                code, _, err = run("convert", "unsigned8", hexa)
                self.assertEqual(code, 2)


class Raw(unittest.TestCase):
    def test_frame_errors_one_object_per_datagram(self):
        with tempfile.TemporaryDirectory() as d:
            files = []
            for name, data in [("empty", b""), ("one", b"\x00"), ("v8", b"\x00\x08"),
                               ("v11", b"\x00\x0b\x00\x10")]:
                path = os.path.join(d, name)
                with open(path, "wb") as f:
                    f.write(data)
                files.append(path)
            code, out, _ = run("raw", *files)
            self.assertEqual(code, 0)
            self.assertEqual([o["error"] for o in out], [
                "failed to read netflow version number: EOF",
                "failed to read netflow version number: unexpected EOF",
                "netflow: unsupported version 8",
                "netflow: unsupported version 11",
            ])
            self.assertEqual([o["file"] for o in out], files)

    def test_missing_file(self):
        code, out, err = run("raw", "/nonexistent/datagram")
        self.assertEqual(code, 1)
        self.assertIn("cannot open", err)


def run_measured(*args, timeout=60):
    """Runs the tool to its end; returns exit code, output lines and peak RSS in KiB."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen([TOOL, *args], stdout=out, stderr=subprocess.DEVNULL,
                             env={**os.environ, "TZ": "UTC"})
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid == p.pid:
                break
            if time.monotonic() > deadline:
                p.kill()
                os.wait4(p.pid, 0)
                raise AssertionError("flowdecode did not finish in %d s" % timeout)
            time.sleep(0.01)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        lines = [json.loads(line) for line in out.read().decode().splitlines()]
    return p.returncode, lines, usage.ru_maxrss


class Bounds(unittest.TestCase):
    def test_zero_length_field_flood(self):
        # A 4 KiB NetFlow v9 datagram whose template has 507 zero-length fields and one 1-byte
        # field: every data byte would be a record of 508 fields (over 100 MB of them).
        corpus = os.path.join(ROOT, "fuzz", "netflow9", "corpus", "v9")
        code, out, rss_kib = run_measured("raw", os.path.join(corpus, "zero_length_fields"))
        self.assertEqual(code, 0)
        self.assertEqual(out[0]["error"],
                         "netflow9 DataFlowSet 1 with source-id 7, template-id 256: "
                         "netflow9 packet decodes into more than 32768 fields")
        # What the datagram costs beyond the tool's own footprint (a bare header), which a
        # sanitizer build inflates past 64 MB by itself.
        code, _, base_kib = run_measured("raw", os.path.join(corpus, "header_only"))
        self.assertEqual(code, 0)
        self.assertLess(rss_kib - base_kib, 16 * 1024)
        if base_kib < 32 * 1024:
            self.assertLess(rss_kib, 64 * 1024)


class Usage(unittest.TestCase):
    def test_lists_commands(self):
        code, _, err = run()
        self.assertEqual(code, 2)
        for name in ["convert", "dict", "raw"]:
            self.assertIn("flowdecode " + name, err)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
