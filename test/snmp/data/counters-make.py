#!/usr/bin/python3
"""Writes the snmpsim data files of the counter-poll tests (counters_test.py): for each device
counters-<device>.snmprec (what the priming poll reads) and counters-<device>.next.snmprec (what
the second poll reads: the counters have grown). Run it from this directory after a change."""

# Type codes of snmprec lines.
INT, STR, OID, C32, G32, TT, C64 = 2, 4, 6, 65, 66, 67, 70

IF_HC_IN, IF_HC_OUT = "1.3.6.1.2.1.31.1.1.1.6", "1.3.6.1.2.1.31.1.1.1.10"
IF_IN_UCAST = "1.3.6.1.2.1.31.1.1.1.7"
IF_IN_ERR, IF_ADMIN, IF_OPER = "1.3.6.1.2.1.2.2.1.14", "1.3.6.1.2.1.2.2.1.7", "1.3.6.1.2.1.2.2.1.8"


def interfaces(index, first, grown):
    """One interface's counters: in/out octets, unicast packets, errors and states."""
    i_in, i_out, i_uc, i_err = (grown if grown else first)
    return {f"{IF_HC_IN}.{index}": (C64, i_in), f"{IF_HC_OUT}.{index}": (C64, i_out),
            f"{IF_IN_UCAST}.{index}": (C64, i_uc), f"{IF_IN_ERR}.{index}": (C32, i_err),
            f"{IF_ADMIN}.{index}": (INT, 1), f"{IF_OPER}.{index}": (INT, 1)}


def system(descr):
    # snmpEngineTime ends every MIB: a walk of a device's last scalar gets that scalar, not the
    # end of the MIB (a walk of a scalar that ends the MIB finds nothing).
    return {"1.3.6.1.2.1.1.1.0": (STR, descr), "1.3.6.1.2.1.1.3.0": (TT, 12345),
            "1.3.6.1.6.3.10.2.1.3.0": (INT, 4242)}


def device(descr, extra, nxt):
    """The device's two data sets: (first, next)."""
    base = {**system(descr), **extra}
    first = {**base, **interfaces(1, (1000, 5000, 10, 1), None)}
    second = {**base, **interfaces(1, None, (1600, 5900, 13, 3))}
    for oid, value in nxt.get("first", {}).items():
        first[oid] = value
    for oid, value in nxt.get("next", {}).items():
        second[oid] = value
    return first, second


CPU = "1.3.6.1.4.1.9.9.109.1.1.1.1"
POOL = "1.3.6.1.4.1.9.9.48.1.1.1"
JNX = "1.3.6.1.4.1.2636.3.1.13.1"
HW = "1.3.6.1.4.1.2011.5.25.31.1.1.1.1"
ENT_DESCR = "1.3.6.1.2.1.47.1.1.1.1.2"
HR_ST = "1.3.6.1.2.1.25.2.3.1"
RAS = "1.3.6.1.4.1.9.9.392.1.3"
NOKIA_GI = "1.3.6.1.4.1.6527.3.1.2.3.4.1.63"
NOKIA_RX = "1.3.6.1.4.1.6527.3.1.2.3.54.1.43"
NOKIA_TX = "1.3.6.1.4.1.6527.3.1.2.3.74.1.4"

ASA = "Cisco Adaptive Security Appliance Version 9.16(4)"
ASA_RAS = {"first": {f"{RAS}.5.0": (C32, 5000), f"{RAS}.6.0": (C32, 1000)},
           "next": {f"{RAS}.5.0": (C32, 5900), f"{RAS}.6.0": (C32, 1600)}}

DEVICES = {
    "cisco-ios": device("Cisco IOS XR Software, Version 7.3.2", {
        "1.3.6.1.2.1.47.1.1.1.1.7.22": (STR, "0/RP0/CPU0"),
        f"{CPU}.2.1": (INT, 22), f"{CPU}.5.1": (G32, 9), f"{CPU}.8.1": (G32, 7),
        f"{CPU}.12.1": (G32, 111), f"{CPU}.13.1": (G32, 222),
        f"{CPU}.17.1": (G32, 300000), f"{CPU}.19.1": (G32, 700000),
        f"{POOL}.2.1": (STR, "processor"), f"{POOL}.5.1": (G32, 1000),
        f"{POOL}.6.1": (G32, 3000),
        f"{POOL}.2.2": (STR, "image"), f"{POOL}.5.2": (G32, 1000), f"{POOL}.6.2": (G32, 0),
    }, {}),
    "cisco-asa": device(ASA, {f"{RAS}.1.0": (G32, 12)}, ASA_RAS),
    "cisco-asa-lower": device(ASA.lower(), {f"{RAS}.1.0": (G32, 12)}, ASA_RAS),
    "juniper": device("Juniper Networks, Inc. mx960 internet router, kernel JUNOS 21.4R3", {
        f"{JNX}.5.9.1.0.0": (STR, "Routing Engine 0"), f"{JNX}.8.9.1.0.0": (G32, 12),
        f"{JNX}.10.9.1.0.0": (G32, 0), f"{JNX}.11.9.1.0.0": (G32, 40),
        f"{JNX}.15.9.1.0.0": (G32, 2048),
    }, {}),
    # Board 1 is the first variable of every walk; 16777216 (the chassis) is never sent.
    "huawei": device("Huawei Versatile Routing Platform Software VRP (R) software, V8.180", {
        f"{ENT_DESCR}.1": (STR, "MPU board 1"), f"{ENT_DESCR}.2": (STR, "LPU board 2"),
        f"{ENT_DESCR}.16777216": (STR, "chassis"),
        f"{HW}.5.1": (G32, 11), f"{HW}.5.2": (G32, 22), f"{HW}.5.16777216": (G32, 50),
        f"{HW}.7.1": (G32, 36), f"{HW}.7.2": (G32, 44), f"{HW}.7.16777216": (G32, 60),
        f"{HW}.10.1": (G32, 8080), f"{HW}.10.2": (G32, 9090), f"{HW}.10.16777216": (G32, 1),
    }, {}),
    "big-ip": device("BIG-IP 15.1.8 Build 0.0.7 Final", {
        "1.3.6.1.4.1.3375.2.1.1.2.20.2.0": (C64, 8000000),
        "1.3.6.1.4.1.3375.2.1.1.2.20.3.0": (C64, 2000000),
        "1.3.6.1.4.1.3375.2.1.1.2.20.37.0": (G32, 17),
        "1.3.6.1.4.1.3375.2.1.1.2.1.44.0": (C64, 4000),
        "1.3.6.1.4.1.3375.2.1.1.2.1.45.0": (C64, 1000),
    }, {}),
    "alteon": device("Alteon Application Switch 6420", {
        "1.3.6.1.4.1.1872.2.5.1.2.2.3.0": (INT, 14),
        "1.3.6.1.4.1.1872.2.5.1.2.4.1.1.4.1": (INT, 5),
        "1.3.6.1.4.1.1872.2.5.1.2.8.1.0": (INT, 3000),
        "1.3.6.1.4.1.1872.2.5.1.2.8.3.0": (INT, 2000),
    }, {}),
    "versa": device("Versa Networks FlexVNF 21.2", {
        "1.3.6.1.4.1.42359.2.2.1.1.1.1.2.1": (G32, 21),
        "1.3.6.1.4.1.42359.2.2.1.1.1.1.3.1": (G32, 64),
    }, {}),
    # Router 1, interface 4 is global index 35; router 1, interface 9 has none.
    "nokia": device("TiMOS-C-20.10.R12 cpm/hops64 Nokia 7750 SR Copyright (c) 2000-2022 Nokia.", {
        f"{NOKIA_GI}.1.4": (G32, 35),
    }, {"first": {**interfaces(35, (1000, 1000, 0, 0), None),
                  f"{NOKIA_RX}.1.4": (C64, 50), f"{NOKIA_TX}.1.4": (C64, 70),
                  f"{NOKIA_RX}.1.9": (C64, 1), f"{NOKIA_TX}.1.9": (C64, 1)},
        "next": {**interfaces(35, None, (2000, 3000, 0, 0)),
                 f"{NOKIA_RX}.1.4": (C64, 80), f"{NOKIA_TX}.1.4": (C64, 170),
                 f"{NOKIA_RX}.1.9": (C64, 999), f"{NOKIA_TX}.1.9": (C64, 999)}}),
    "host-resources": device("Arista Networks EOS version 4.28.3M running on a DCS-7050SX3", {
        f"{HR_ST}.2.1": (OID, "1.3.6.1.2.1.25.2.1.2"), f"{HR_ST}.3.1": (STR, "RAM"),
        f"{HR_ST}.4.1": (INT, 4096), f"{HR_ST}.5.1": (INT, 1000), f"{HR_ST}.6.1": (INT, 250),
        f"{HR_ST}.2.31": (OID, "1.3.6.1.2.1.25.2.1.4"), f"{HR_ST}.3.31": (STR, "/mnt/flash"),
        f"{HR_ST}.4.31": (INT, 4096), f"{HR_ST}.5.31": (INT, 100), f"{HR_ST}.6.31": (INT, 50),
        "1.3.6.1.2.1.25.3.3.1.2.196608": (INT, 3),
    }, {}),
}


def arcs(oid):
    return [int(a) for a in oid.split(".")]


def write(path, mib):
    with open(path, "w") as f:
        for oid in sorted(mib, key=arcs):
            kind, value = mib[oid]
            f.write(f"{oid}|{kind}|{value}\n")


if __name__ == "__main__":
    for name, (first, second) in DEVICES.items():
        write(f"counters-{name}.snmprec", first)
        write(f"counters-{name}.next.snmprec", second)
