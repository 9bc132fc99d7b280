#!/usr/bin/python3
"""One interface metadata poll of a generated 5,000-interface device served by snmpsim on
127.0.0.1:161 (in a network namespace of its own, as the metadata test runs): prints the poll's
time, its walks and requests, the rows applied per second, and the CPU time of the polling
process (the rest of the time is the simulator's), for each of REPEAT polls.

The device: 2,500 physical interfaces (Ethernet1..) and one sub-interface on each, stacked on
it; every interface with description, alias, speed, type, MTU, MAC, states, last change and
connector; an IPv4 address and mask per sub-interface in ipAddrTable and ipAddressTable.

Usage: bench/snmp_metadata/metadata_poll.py [PATH_TO_SNMPPOLL] [REPEAT]
(default build/release/test/tools/snmppoll/snmppoll, built with
 cmake --build build/release --target snmppoll)"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INTERFACES = 5000


def device_rows():
    rows = [("1.3.6.1.2.1.1.1.0", 4, "Generic Router 5000"), ("1.3.6.1.2.1.1.5.0", 4, "bench")]
    physical = INTERFACES // 2
    for i in range(1, INTERFACES + 1):
        sub = i > physical
        n = i - physical if sub else i
        descr = f"Ethernet{n}.100" if sub else f"Ethernet{n}"
        rows += [
            (f"1.3.6.1.2.1.2.2.1.2.{i}", 4, descr),
            (f"1.3.6.1.2.1.31.1.1.1.18.{i}", 4, f"customer circuit {i}"),
            (f"1.3.6.1.2.1.31.1.1.1.15.{i}", 66, 10000),
            (f"1.3.6.1.2.1.2.2.1.3.{i}", 2, 135 if sub else 6),
            (f"1.3.6.1.2.1.2.2.1.4.{i}", 2, 9000),
            (f"1.3.6.1.2.1.2.2.1.6.{i}", "4x", f"001b21{i:06x}"),
            (f"1.3.6.1.2.1.2.2.1.7.{i}", 2, 1),
            (f"1.3.6.1.2.1.2.2.1.8.{i}", 2, 1),
            (f"1.3.6.1.2.1.2.2.1.9.{i}", 67, 1000 + i),
            (f"1.3.6.1.2.1.31.1.1.1.17.{i}", 2, 2 if sub else 1),
        ]
        if sub:
            parent = n
            addr = f"10.{i // 256 % 256}.{i % 256}.1"
            rows += [
                (f"1.3.6.1.2.1.31.1.2.1.3.{i}.{parent}", 2, 1),
                (f"1.3.6.1.2.1.4.20.1.2.{addr}", 2, i),
                (f"1.3.6.1.2.1.4.20.1.3.{addr}", 64, "255.255.255.0"),
                (f"1.3.6.1.2.1.4.34.1.3.1.4.{addr}", 2, i),
                (f"1.3.6.1.2.1.4.34.1.5.1.4.{addr}", 6,
                 f"1.3.6.1.2.1.4.32.1.5.{i}.1.4.{addr.rsplit('.', 1)[0]}.0.24"),
            ]
    key = lambda r: [int(x) for x in r[0].split(".")]
    return sorted(rows, key=key)


def child(tool, repeat):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="metadata-bench-")
    os.chmod(work, 0o755)
    data, cache = os.path.join(work, "data"), os.path.join(work, "cache")
    os.mkdir(data)
    os.mkdir(cache)
    os.chmod(data, 0o755)
    os.chmod(cache, 0o777)
    rows = device_rows()
    with open(os.path.join(data, "bench.snmprec"), "w") as f:
        for oid, t, v in rows:
            f.write(f"{oid}|{t}|{v}\n")
    os.chmod(os.path.join(data, "bench.snmprec"), 0o644)
    sim = subprocess.Popen(["snmpsimd", f"--data-dir={data}", f"--cache-dir={cache}",
                            "--agent-udpv4-endpoint=127.0.0.1:161", "--process-user=nobody",
                            "--process-group=nogroup", "--logging-method=null"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        env = dict(os.environ, MIBS="")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            r = subprocess.run(["snmpget", "-v2c", "-c", "bench", "-t", "1", "-r", "0",
                                "127.0.0.1:161", ".1.3.6.1.2.1.1.5.0"],
                               capture_output=True, env=env)
            if r.returncode == 0:
                break
        else:
            print("snmpsimd did not start")
            return 1
        print(f"device: {INTERFACES} interfaces, {len(rows)} rows in the data file")
        for n in range(repeat):
            start = time.monotonic()
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            r = subprocess.run([tool, "metadata", "-snmp_ip", "127.0.0.1", "-snmp_community",
                                "bench", "-stats"], capture_output=True, text=True, timeout=900)
            wall = time.monotonic() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            if r.returncode != 0:
                print(r.stderr[-2000:])
                return 1
            m = re.search(r"walks (\d+) requests (\d+) rows (\d+) seconds ([\d.]+)", r.stderr)
            walks, requests, applied, seconds = (int(m.group(1)), int(m.group(2)),
                                                 int(m.group(3)), float(m.group(4)))
            interfaces = r.stdout.count('"index":')
            print(f"poll {n + 1}: {seconds:.2f} s, {walks} walks, {requests} requests, "
                  f"{applied} rows applied ({applied / seconds:,.0f} rows/s), "
                  f"{interfaces} interfaces out; snmppoll process {wall:.2f} s wall, "
                  f"{cpu:.2f} s CPU")
        return 0
    finally:
        sim.terminate()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--child":
        return child(sys.argv[2], int(sys.argv[3]))
    tool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build/release/test/tools/snmppoll/snmppoll")
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--child",
                           os.path.abspath(tool), str(repeat)]).returncode


if __name__ == "__main__":
    sys.exit(main())
