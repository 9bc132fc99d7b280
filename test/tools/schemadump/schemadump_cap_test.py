"""schemadump on the agent-API packages (core, monitoring, zyagent, network classification)
against independent readers: protoc's encoder and raw decoder, its descriptor sets, and Python's
protobuf runtime built from the same .proto files.

Usage: schemadump_cap_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import json
import subprocess
import sys
import unittest
import zlib

from google.protobuf import (any_pb2, descriptor_pb2, descriptor_pool, json_format,
                             message_factory, struct_pb2, timestamp_pb2)

from session import Session

SCHEMADUMP, PROTOC, PROTO_SRC, PB_INCLUDE, GEN = sys.argv[1:6]
del sys.argv[1:6]
SCHEMADUMP_SESSION = Session(SCHEMADUMP)

CORE = "tarvex.core.v202303."
MON = "tarvex.monitoring.v1."
ZA = "tarvex.zyagent.v202312."
NC = "tarvex.network_class.v202109alpha1."

ANNOTATIONS = "tarvex/core/v202303/annotations.proto"
ERRORS = "tarvex/core/v202303/errors.proto"
USER_INFO = "tarvex/core/v202303/user_info.proto"
COMPONENT = "tarvex/monitoring/v1/component.proto"
COMPONENT_SERVICE = "tarvex/monitoring/v1/component_service.proto"
CAP_STATE = "tarvex/zyagent/v202312/capability_state.proto"
SUPERVISED = "tarvex/zyagent/v202312/supervised.proto"
NETWORK_CLASS = "tarvex/network_class/v202109alpha1/network_class.proto"
OURS = [ANNOTATIONS, ERRORS, USER_INFO, COMPONENT, COMPONENT_SERVICE, CAP_STATE, SUPERVISED,
        NETWORK_CLASS]
DESCSETS = ["schemas_third_party", "schemas_io_prometheus_client", "schemas_tarvex_core_v202303",
            "schemas_tarvex_monitoring_v1", "schemas_tarvex_zyagent_v202312",
            "schemas_tarvex_network_class_v202109alpha1"]


def dump(*args, stdin=None, check=True):
    r = SCHEMADUMP_SESSION.run(*args, stdin=stdin)
    if check and r.returncode != 0:
        raise AssertionError("schemadump %s: %d %s" % (args, r.returncode, r.stderr.decode()))
    return r


def out(*args, stdin=None):
    return dump(*args, stdin=stdin).stdout.decode()


def encode(type_name, text):
    return out("encode", type_name, stdin=text.encode()).strip()


def protoc(mode, data, type_name=None, proto=None):
    cmd = [PROTOC, "-I" + PROTO_SRC, "-I" + PB_INCLUDE]
    cmd += ["--decode_raw"] if mode == "decode_raw" else ["--%s=%s" % (mode, type_name), proto]
    r = subprocess.run(cmd, input=data, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("protoc: %s" % r.stderr.decode())
    return r.stdout


def spaced(b):
    return " ".join("%02X" % c for c in b)


def unspaced(h):
    return bytes.fromhex(h.replace(" ", ""))


def compiler_entries():
    entries = {}
    for lib in DESCSETS:
        s = descriptor_pb2.FileDescriptorSet()
        with open("%s/%s.descset" % (GEN, lib), "rb") as f:
            s.ParseFromString(f.read())
        for fdp in s.file:
            entries[fdp.name] = fdp
    return entries


def split_fields(data):
    """The fields of an encoded message as (key, bytes of the whole field), in order."""
    out, i = [], 0

    def varint():
        nonlocal i
        v = shift = 0
        while True:
            b = data[i]
            i += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return v

    while i < len(data):
        start = i
        key = varint()
        kind = key & 7
        if kind == 0:
            varint()
        elif kind == 1:
            i += 8
        elif kind == 2:
            n = varint()
            i += n
        elif kind == 5:
            i += 4
        else:
            raise AssertionError("wire type %d" % kind)
        out.append((key, data[start:i]))
    return out


def raw_entries(lib):
    """The file entries of a descriptor set as protoc wrote them, not re-encoded."""
    with open("%s/%s.descset" % (GEN, lib), "rb") as f:
        data = f.read()
    entries = []
    for key, field in split_fields(data):
        assert key == 0x0A
        body = field[1:]
        n = shift = 0
        while True:  # the length prefix
            b = body[0]
            body = body[1:]
            n |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        entries.append(body)
    return entries


def option_insensitive(raw):
    """A file descriptor with every options message taken out, and those options as sorted
    lists of fields: the runtime writes known custom options in number order, where the
    compiler keeps the order of the source. The file's own options are left out: the runtime
    also writes the map entries inside them in its own order."""
    fdp = descriptor_pb2.FileDescriptorProto.FromString(raw)
    options = []

    def take(holder):
        if holder.HasField("options"):
            options.append(sorted(f for _, f in split_fields(holder.options.SerializeToString())))
            holder.ClearField("options")

    fdp.ClearField("options")
    for svc in fdp.service:
        take(svc)
        for m in svc.method:
            take(m)
    for msg in fdp.message_type:
        for f in msg.field:
            take(f)
    return fdp.SerializeToString(), options


def python_pool():
    """Python's runtime over protoc's own descriptor sets and Python's well-known types."""
    pool = descriptor_pool.DescriptorPool()
    for mod in (any_pb2, descriptor_pb2, struct_pb2, timestamp_pb2):
        pool.AddSerializedFile(mod.DESCRIPTOR.serialized_pb)
    entries = compiler_entries()
    added = set()

    def add(name):
        if name in added or name not in entries:
            return
        for dep in entries[name].dependency:
            add(dep)
        pool.Add(entries[name])
        added.add(name)

    for name in entries:
        add(name)
    return pool, message_factory.MessageFactory(pool)


POOL, FACTORY = python_pool()


def py_message(type_name):
    return FACTORY.GetPrototype(POOL.FindMessageTypeByName(type_name))()


class Bytes(unittest.TestCase):
    # (type, file, text, wire) with the wire written out by hand.
    CASES = [
        (ZA + "CapabilityState", CAP_STATE, "status: HEALTH_OK", "08 01"),
        (ZA + "CapabilityState", CAP_STATE, "status: HEALTH_WARNING", "08 05"),
        (ZA + "CapabilityState", CAP_STATE, "metadata {}", "22 00"),
        (ZA + "CapabilityState", CAP_STATE, 'privileges: "="', "2A 01 3D"),
        (ZA + "CapabilityState", CAP_STATE, 'component_state { name: "a" }',
         "A2 06 03 0A 01 61"),
        (ZA + "RuntimeConfig", SUPERVISED,
         'env { name: "A" value: "1" } env { name: "A" value: "2" }',
         "12 06 0A 01 41 12 01 31 12 06 0A 01 41 12 01 32"),
        (ZA + "ReloadConfigRequest", SUPERVISED, "", ""),
        (MON + "ComponentState", COMPONENT, 'description: ""', "52 00"),
        (MON + "ComponentState", COMPONENT, "type: COMPONENT_TYPE_PHYSICAL_ROUTER", "10 DC 04"),
        (MON + "Health", COMPONENT, "score: 0", "15 00 00 00 00"),
        (MON + "Probe", COMPONENT, 'message: ""', "12 00"),
        (MON + "MetricValue", COMPONENT, "", ""),
        (MON + "SendComponentStateResponse", COMPONENT_SERVICE, "", ""),
        (MON + "StreamComponentStateResponse", COMPONENT_SERVICE, "", ""),
        (NC + "GetNetworkClassResponse", NETWORK_CLASS, "network_class {}", "0A 00"),
        (NC + "GetNetworkClassResponse", NETWORK_CLASS, "", ""),
        (NC + "GetNetworkClassRequest", NETWORK_CLASS, "", ""),
        (NC + "NetworkClass", NETWORK_CLASS, "use_private_asns: false", ""),
        (CORE + "ErrorInfo", ERRORS, "code: 7", "08 07"),
    ]

    def test_encoding_agrees_with_protoc_and_python(self):
        for type_name, proto, text, want in self.CASES:
            with self.subTest(type_name=type_name, text=text):
                self.assertEqual(encode(type_name, text), want)
                self.assertEqual(spaced(protoc("encode", text.encode(), type_name, proto)), want)
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(want))
                self.assertEqual(spaced(msg.SerializeToString()), want)

    def test_raw_fields(self):
        cases = [("08 05", "1: 5\n"), ("52 00", '10: ""\n'), ("22 00", '4: ""\n'),
                 ("0A 00", '1: ""\n')]
        for wire, want in cases:
            with self.subTest(wire=wire):
                self.assertEqual(protoc("decode_raw", unspaced(wire)).decode(), want)

    def test_empty_errors_map_is_not_written(self):
        msg = py_message(ZA + "CapabilityState")
        msg.metadata.SetInParent()
        self.assertEqual(spaced(msg.SerializeToString()), "22 00")
        self.assertEqual(encode(ZA + "CapabilityState", '{"errors": {}, "metadata": {}}'), "22 00")

    def test_present_empty_description_reads_back(self):
        text, js = out("decode", MON + "ComponentState", "52 00").splitlines()
        self.assertEqual(text, 'description: ""')
        self.assertEqual(json.loads(js), {"description": ""})
        self.assertEqual(out("decode", MON + "ComponentState", "").splitlines()[1], "{}")

    def test_two_env_vars_of_one_name_stay_in_order(self):
        wire = "12 06 0A 01 41 12 01 32 12 06 0A 01 41 12 01 31"
        js = json.loads(out("decode", ZA + "RuntimeConfig", wire).splitlines()[1])
        self.assertEqual(js, {"env": [{"name": "A", "value": "2"}, {"name": "A", "value": "1"}]})

    def test_histogram_after_scalar_keeps_histogram(self):
        wire = "09 00 00 00 00 00 00 F0 3F 12 02 08 03"
        text, js = out("decode", MON + "MetricValue", wire).splitlines()
        self.assertEqual(text, "histogram { sample_count: 3 }")
        self.assertEqual(encode(MON + "MetricValue", text), "12 02 08 03")
        msg = py_message(MON + "MetricValue")
        msg.ParseFromString(unspaced(wire))
        self.assertEqual(msg.WhichOneof("value"), "histogram")

    def test_undeclared_component_type_survives(self):
        text, _ = out("decode", MON + "ComponentState", "10 96 01").splitlines()
        self.assertEqual(text, "type: 150")
        self.assertEqual(encode(MON + "ComponentState", text), "10 96 01")
        self.assertEqual(out("enum", MON + "ComponentType", "150", "604").split(),
                         ["150", "COMPONENT_TYPE_PHYSICAL_ROUTER"])
        self.assertEqual(out("decode", NC + "CloudSubnet", "08 07").splitlines()[0], "type: 7")


class Json(unittest.TestCase):
    WANT = spaced(b"\x0a\x1d" + b"\x12\x0a" + b"10.0.0.0/8" + b"\x2a\x0f\x08\x01\x12\x0b"
                  + b"10.1.0.0/16")

    def test_json_names_proto_names_and_numbers_read_alike(self):
        forms = [
            '{"networkClass": {"internalIps": ["10.0.0.0/8"], "cloudSubnets": '
            '[{"type": "CLOUD_TYPE_AWS", "subnets": ["10.1.0.0/16"]}]}}',
            '{"network_class": {"internal_ips": ["10.0.0.0/8"], "cloud_subnets": '
            '[{"type": "CLOUD_TYPE_AWS", "subnets": ["10.1.0.0/16"]}]}}',
            '{"networkClass": {"internalIps": ["10.0.0.0/8"], "cloudSubnets": '
            '[{"type": 1, "subnets": ["10.1.0.0/16"]}]}}',
        ]
        for form in forms:
            with self.subTest(form=form):
                self.assertEqual(encode(NC + "GetNetworkClassResponse", form), self.WANT)
                msg = py_message(NC + "GetNetworkClassResponse")
                json_format.Parse(form, msg)
                self.assertEqual(spaced(msg.SerializeToString()), self.WANT)

    def test_written_with_json_names_and_enum_names(self):
        js = json.loads(out("decode", NC + "GetNetworkClassResponse", self.WANT).splitlines()[1])
        self.assertEqual(js, {"networkClass": {"internalIps": ["10.0.0.0/8"], "cloudSubnets": [
            {"type": "CLOUD_TYPE_AWS", "subnets": ["10.1.0.0/16"]}]}})

    def test_asn_as_json_number_is_refused(self):
        bad = '{"networkClass": {"internalAsns": [64512]}}'
        r = dump("encode", NC + "GetNetworkClassResponse", stdin=bad.encode(), check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("bad JSON", r.stderr.decode())
        with self.assertRaises(json_format.ParseError):
            json_format.Parse(bad, py_message(NC + "GetNetworkClassResponse"))
        self.assertEqual(encode(NC + "NetworkClass", '{"internalAsns": ["64512"]}'),
                         "0A 05 36 34 35 31 32")


class Files(unittest.TestCase):
    def test_registered_after_their_imports_in_package_order(self):
        files = out("files").split()
        self.assertEqual([f for f in files if f in OURS], OURS)
        pos = {f: i for i, f in enumerate(files)}
        entries = compiler_entries()
        for name in OURS:
            for dep in entries[name].dependency:
                self.assertLess(pos[dep], pos[name], "%s before %s" % (dep, name))

    def test_counts_services_and_options(self):
        def lines(path):
            return out("file", path).splitlines()

        comp = lines(COMPONENT)
        self.assertEqual(comp[:2], ["messages 13", "enums 10"])
        svc = lines(COMPONENT_SERVICE)
        self.assertEqual(svc[:3], ["messages 7", "enums 0",
                                   "service tarvex.monitoring.v1.ComponentService methods 3"])
        self.assertIn("  option tarvex.core.v202303.visibility = SERVICE_VISIBILITY_PRIVATE", svc)
        self.assertIn("  method StreamComponentState %sStreamComponentStateRequest "
                      "%sStreamComponentStateResponse client_streaming" % (MON, MON), svc)
        self.assertEqual([l for l in svc if l.startswith("    option")], [])
        sup = lines(SUPERVISED)
        self.assertEqual(sup[:3], ["messages 10", "enums 0",
                                   "service tarvex.zyagent.v202312.SupervisedService methods 4"])
        self.assertEqual([l.split()[1] for l in sup if l.startswith("  method")],
                         ["GatherMetrics", "ReloadConfig", "ReloadConfigBundle",
                          "CapabilityState"])
        self.assertEqual([l for l in sup if "option" in l], [])
        nc = lines(NETWORK_CLASS)
        self.assertEqual(nc[:2], ["messages 6", "enums 1"])
        self.assertIn('  option tarvex.core.v202303.service_scope = "admin.network_class"', nc)
        self.assertIn("  option tarvex.core.v202303.visibility = SERVICE_VISIBILITY_PUBLIC", nc)
        self.assertIn('    option google.api.http = get: "/network_class/v202109alpha1/'
                      'network_class"', nc)
        self.assertIn('    option google.api.http = post: "/network_class/v202109alpha1/'
                      'network_class" body: "*"', nc)
        self.assertIn('    option tarvex.core.v202303.method_scope = "admin.network_class:write"',
                      nc)
        ann = lines(ANNOTATIONS)
        ext = [l.split()[1:3] for l in ann if l.startswith("extension")]
        self.assertEqual(ext, [
            [CORE + "service_scope", "5501"], [CORE + "private_service", "5503"],
            [CORE + "visibility", "5506"], [CORE + "backend_type", "5507"],
            [CORE + "authn", "5510"], [CORE + "signer", "5511"],
            [CORE + "method_scope", "5502"], [CORE + "private_method", "5504"],
            [CORE + "method_category", "5505"], [CORE + "method_permission", "5506"],
            [CORE + "method_visibility", "5507"], [CORE + "display_name", "5508"],
            [CORE + "enum_display_name", "5509"]])

    def test_visibility_zero_is_present_in_the_compilers_descriptor(self):
        svc = compiler_entries()[COMPONENT_SERVICE].service[0]
        # Key 5506 << 3 = 44048 (varint 90 D8 02), then the value 0.
        self.assertIn(bytes.fromhex("90d80200"), svc.options.SerializeToString())

    def test_component_state_fields_in_declaration_order(self):
        lines = out("fields", MON + "ComponentState").splitlines()
        self.assertEqual([(l.split()[0], l.split()[2]) for l in lines], [
            ("1", "name"), ("2", "type"), ("10", "description"), ("3", "lifecycle_phase"),
            ("4", "probes"), ("5", "health"), ("6", "children"), ("7", "metrics"),
            ("9", "labels"), ("8", "links"), ("11", "annotations"), ("12", "timestamp")])
        self.assertEqual(lines[3], "3 singular lifecycle_phase %sLifecyclePhase "
                         "json=lifecyclePhase" % MON)
        py = POOL.FindMessageTypeByName(MON + "ComponentState")
        self.assertEqual([f.name for f in py.fields], [l.split()[2] for l in lines])

    def test_capability_health_declaration_order(self):
        self.assertEqual(out("enum", ZA + "CapabilityState.Health").split(), [
            "HEALTH_UNSPECIFIED", "0", "HEALTH_OK", "1", "HEALTH_WARNING", "5",
            "HEALTH_DEGRADED", "4", "HEALTH_FAILING", "2", "HEALTH_UNKNOWN", "3"])

    def test_patterns(self):
        pats = [l for l in out("patterns").splitlines() if "NetworkClassService" in l]
        three = 'ops [2 0, 2 1, 2 0] pool ["network_class", "v202109alpha1"] verb ""'
        self.assertEqual(pats, [
            "pattern_NetworkClassService_GetNetworkClass_0: " + three,
            "pattern_NetworkClassService_UpdateNetworkClass_0: " + three])


class Descriptors(unittest.TestCase):
    def test_paths(self):
        cases = [(MON + "ComponentState", "10"), (MON + "MetricValue", "6"),
                 (MON + "StreamComponentStateRequest", "4"), (MON + "ComponentState.LabelsEntry",
                                                              "10 0"),
                 (ZA + "RuntimeConfig.EnvVar", "8 0"), (NC + "UpdateNetworkClassResponse", "5"),
                 (ZA + "CapabilityState.Health", "0 0"), (MON + "LinkType", "9")]
        for name, want in cases:
            with self.subTest(name=name):
                self.assertEqual(out("descriptor", name).splitlines()[0], "path " + want)

    def test_stored_copies_equal_the_compilers_entries(self):
        entries = {}
        for lib in DESCSETS:
            for raw in raw_entries(lib):
                fdp = descriptor_pb2.FileDescriptorProto.FromString(raw)
                entries[fdp.name] = raw
        first = {ANNOTATIONS: CORE + "ServiceVisibility", ERRORS: CORE + "ErrorInfo",
                 USER_INFO: CORE + "UserInfo", COMPONENT: MON + "Probe",
                 COMPONENT_SERVICE: MON + "SendComponentStateRequest",
                 CAP_STATE: ZA + "CapabilityState", SUPERVISED: ZA + "RuntimeConfig",
                 NETWORK_CLASS: NC + "CloudSubnet"}
        for name, type_name in first.items():
            with self.subTest(name=name):
                gz = out("descriptor", type_name).splitlines()[1].split(" ", 1)[1]
                got = zlib.decompress(unspaced(gz), 16 + zlib.MAX_WBITS)
                if name in (USER_INFO, COMPONENT_SERVICE, NETWORK_CLASS):
                    self.assertNotEqual(got, entries[name])
                    self.assertEqual(option_insensitive(got), option_insensitive(entries[name]))
                else:
                    self.assertEqual(got, entries[name])


if __name__ == "__main__":
    unittest.main(verbosity=1)
