#!/usr/bin/python3
"""Pushes Cisco MDT dial-out messages for tests.

Usage:
  stpush.py --protos DIR (--udp HOST:PORT | --tcp HOST:PORT | --out FILE)
            [--encoding kv|gpb|both] [--path PATH] [--iface NAME ...]
            [--set NAME=VALUE ...] [--u32 NAME ...] [--raw-hex HEX] [--count N]

The Python code of the messages is generated with protoc from the project's own .proto files
(telemetry.proto and ifstatsbag_generic.proto in DIR) into a temporary directory each run.

Each message carries one row per --iface in the chosen encoding(s), with the counters of --set
(key-value field names such as "packets-received"; the compact rows use the same names with
"_" for "-"). In key-value rows a counter named by --u32 is written as uint32_value, every other
as uint64_value. --raw-hex sends those bytes instead of a message.

--udp sends each message as a raw frame of type 0 (5-byte magic, 4-byte big-endian length of
type byte plus payload, type byte 0, payload) to a client's UDP port, cut into datagrams of 4096
bytes when longer. --tcp sends each behind the 12-byte dial-out header (type 1, encoding 1,
version 1, flags 0, 4-byte big-endian length) over one TCP connection to a proxy's
-st_tcp_bind. --out writes the payloads, one per file FILE.N, for corpora.

Juniper JTI payloads instead (Python code generated from telemetry_top.proto, port.proto,
logical_port.proto and qmon.proto in --jti-protos, by default the "jti" directory beside
--protos):

  stpush.py --protos DIR --jti physical|logical|queue|ext6 [--system-id ID] [--sensor NAME]
            [--entry INDEX:NAME ...] [--set FIELD.PATH=VALUE ...] (--udp | --dgram | --out)

Each --entry is one interface entry (physical: interface_stats of Port; logical: interface_info
of LogicalPort, with init_time 1), INDEX empty for an entry without snmp_if_index; --set gives
every entry a field by its path below the entry ("ingress_stats.if_uc_pkts=5"). "queue" carries
one queue-monitoring element, "ext6" only an unregistered extension 6 of the Juniper part.
--dgram HOST:PORT sends each payload as one plain datagram, as a router does to a proxy's
-st_udp_bind.
"""

import argparse
import importlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

GENERIC_COUNTERS = ("Cisco-IOS-XR-infra-statsd-oper:infra-statistics/interfaces/interface/"
                    "latest/generic-counters")
MAGIC = bytes([0x88, 0x89, 0x90, 0x91, 0x92])
MAX_DATAGRAM = 4096


def load_modules(protos):
    out = tempfile.mkdtemp(prefix="stpush")
    try:
        subprocess.run(["protoc", "-I" + protos, "--python_out=" + out, "telemetry.proto",
                        "ifstatsbag_generic.proto"], check=True, timeout=60)
        sys.path.insert(0, out)
        return (importlib.import_module("telemetry_pb2"),
                importlib.import_module("ifstatsbag_generic_pb2"))
    finally:
        shutil.rmtree(out, ignore_errors=True)


def load_jti(protos):
    out = tempfile.mkdtemp(prefix="stpush")
    try:
        subprocess.run(["protoc", "-I" + protos, "-I/usr/include", "--python_out=" + out,
                        "telemetry_top.proto", "port.proto", "logical_port.proto", "qmon.proto"],
                       check=True, timeout=60)
        sys.path.insert(0, out)
        return {name: importlib.import_module(name + "_pb2")
                for name in ("telemetry_top", "port", "logical_port", "qmon")}
    finally:
        shutil.rmtree(out, ignore_errors=True)


def set_path(msg, path, value):
    parts = path.split(".")
    for p in parts[:-1]:
        msg = getattr(msg, p)
    setattr(msg, parts[-1], value)


def build_jti(m, args):
    t = m["telemetry_top"].TelemetryStream()
    t.system_id = args.system_id
    t.sensor_name = args.sensor
    jnpr = t.enterprise.Extensions[m["telemetry_top"].juniperNetworks]
    if args.jti == "ext6":
        jnpr.MergeFromString(b"\x32\x00")
        return t.SerializeToString()
    if args.jti == "queue":
        q = jnpr.Extensions[m["qmon"].jnpr_qmon_ext]
        q.queue_monitor_element_info.add(if_name="xe-0/0/0")
        return t.SerializeToString()
    for spec in args.entry:
        index, name = spec.split(":", 1)
        if args.jti == "physical":
            e = jnpr.Extensions[m["port"].jnpr_interface_ext].interface_stats.add(if_name=name)
        else:
            e = jnpr.Extensions[m["logical_port"].jnprLogicalInterfaceExt].interface_info.add(
                if_name=name, init_time=1)
        if index:
            e.snmp_if_index = int(index)
        for s in args.set:
            k, v = s.split("=", 1)
            set_path(e, k, int(v))
    return t.SerializeToString()


def build(tel, gen, args, counters):
    t = tel.Telemetry()
    t.node_id_str = "stpush"
    t.encoding_path = args.path
    for name in args.iface:
        if args.encoding in ("gpb", "both"):
            keys = gen.ifstatsbag_generic_KEYS(interface_name=name)
            content = gen.ifstatsbag_generic()
            for k, v in counters.items():
                setattr(content, k.replace("-", "_"), v)
            row = t.data_gpb.row.add()
            row.keys = keys.SerializeToString()
            row.content = content.SerializeToString()
        if args.encoding in ("kv", "both"):
            top = t.data_gpbkv.add()
            keys = top.fields.add(name="keys")
            keys.fields.add(name="interface-name", string_value=name)
            content = top.fields.add(name="content")
            for k, v in counters.items():
                if k in args.u32:
                    content.fields.add(name=k, uint32_value=v)
                else:
                    content.fields.add(name=k, uint64_value=v)
    return t.SerializeToString()


def frame(payload):
    f = MAGIC + struct.pack(">I", len(payload) + 1) + b"\x00" + payload
    return [f[i:i + MAX_DATAGRAM] for i in range(0, len(f), MAX_DATAGRAM)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--protos", required=True)
    dest = p.add_mutually_exclusive_group(required=True)
    dest.add_argument("--udp")
    dest.add_argument("--tcp")
    dest.add_argument("--out")
    dest.add_argument("--dgram")
    p.add_argument("--jti", choices=["physical", "logical", "queue", "ext6"])
    p.add_argument("--jti-protos")
    p.add_argument("--system-id", default="10.1.1.1")
    p.add_argument("--sensor", default="s")
    p.add_argument("--entry", action="append", default=[])
    p.add_argument("--encoding", choices=["kv", "gpb", "both"], default="kv")
    p.add_argument("--path", default=GENERIC_COUNTERS)
    p.add_argument("--iface", action="append", default=[])
    p.add_argument("--set", action="append", default=[])
    p.add_argument("--u32", action="append", default=[])
    p.add_argument("--raw-hex")
    p.add_argument("--count", type=int, default=1)
    args = p.parse_args()

    if args.raw_hex is not None:
        payload = bytes.fromhex(args.raw_hex)
    elif args.jti:
        jti_protos = args.jti_protos or os.path.join(os.path.dirname(
            os.path.abspath(args.protos)), "jti")
        payload = build_jti(load_jti(jti_protos), args)
    else:
        tel, gen = load_modules(args.protos)
        counters = {}
        for s in args.set:
            k, v = s.split("=", 1)
            counters[k] = int(v)
        payload = build(tel, gen, args, counters)

    if args.out:
        for i in range(args.count):
            with open("%s.%d" % (args.out, i), "wb") as f:
                f.write(payload)
    elif args.dgram:
        host, port = args.dgram.rsplit(":", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(args.count):
            s.sendto(payload, (host, int(port)))
        s.close()
    elif args.udp:
        host, port = args.udp.rsplit(":", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(args.count):
            for d in frame(payload):
                s.sendto(d, (host, int(port)))
        s.close()
    else:
        host, port = args.tcp.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=10)
        for _ in range(args.count):
            s.sendall(struct.pack(">HHHHI", 1, 1, 1, 0, len(payload)) + payload)
        s.shutdown(socket.SHUT_WR)
        s.close()
    print("sent %d message(s) of %d bytes" % (args.count, len(payload)))


if __name__ == "__main__":
    main()
