"""schemadump against independent readers: protoc, its descriptor sets, Python's protobuf.

Usage: schemadump_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import json
import subprocess
import sys
import unittest
import zlib

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

from session import Session

SCHEMADUMP, PROTOC, PROTO_SRC, PB_INCLUDE, GEN = sys.argv[1:6]
del sys.argv[1:6]
SCHEMADUMP_SESSION = Session(SCHEMADUMP)

A10 = "tarvex.api.alerting.v0.mitigations."
TYPES = "tarvex.alerting.types.v202303."
FS = "tarvex.mitroute.v202212."
AV0 = "tarvex.api.alerting.v0."

SIX = [
    "tarvex/alerting/types/v202303/types.proto",
    "tarvex/mitroute/v202212/flowspec.proto",
    "tarvex/alerting/backend/v0/alertproto/mitigations/a10.proto",
    "tarvex/alerting/backend/v0/alertproto/mitigations/types.proto",
    "tarvex/alerting/backend/v0/alertproto/common.proto",
    "tarvex/alerting/backend/v0/alertproto/filter.proto",
]
DESCSETS = [
    "schemas_alerting_types_v202303", "schemas_mitroute_v202212",
    "schemas_alerting_backend_v0_alertproto_mitigations", "schemas_alerting_backend_v0_alertproto",
]


def dump(*args, stdin=None, check=True):
    r = SCHEMADUMP_SESSION.run(*args, stdin=stdin)
    if check and r.returncode != 0:
        raise AssertionError("schemadump %s: %d %s" % (args, r.returncode, r.stderr.decode()))
    return r


def out(*args, stdin=None):
    return dump(*args, stdin=stdin).stdout.decode()


def encode(type_name, text):
    return out("encode", type_name, stdin=text.encode()).strip()


def protoc(mode, type_name, proto, data):
    r = subprocess.run([PROTOC, "-I" + PROTO_SRC, "-I" + PB_INCLUDE, "--%s=%s" % (mode, type_name),
                        proto], input=data, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("protoc: %s" % r.stderr.decode())
    return r.stdout


def spaced(b):
    return " ".join("%02X" % c for c in b)


def compiler_entries():
    entries = {}
    for lib in DESCSETS:
        s = descriptor_pb2.FileDescriptorSet()
        with open("%s/%s.descset" % (GEN, lib), "rb") as f:
            s.ParseFromString(f.read())
        for fdp in s.file:
            entries[fdp.name] = fdp.SerializeToString()
    return entries


def gzip_of_file(name):
    first_type = {
        SIX[0]: TYPES + "TimeRange", SIX[1]: FS + "Flowspec", SIX[2]: A10 + "TargetA10",
        SIX[3]: A10 + "Type", SIX[4]: AV0 + "DimensionDetail", SIX[5]: AV0 + "FilterRoot",
    }[name]
    gz = out("descriptor", first_type).splitlines()[1].split(" ", 1)[1]
    return bytes.fromhex(gz.replace(" ", ""))


class Files(unittest.TestCase):
    def test_six_files_after_their_imports_in_package_order(self):
        files = out("files").split()
        self.assertEqual(
            [f for f in files if f in SIX], SIX)
        pos = {f: i for i, f in enumerate(files)}
        for name in SIX:
            fdp = descriptor_pb2.FileDescriptorProto()
            fdp.ParseFromString(zlib.decompress(gzip_of_file(name), 16 + zlib.MAX_WBITS))
            for dep in fdp.dependency:
                self.assertLess(pos[dep], pos[name], "%s before %s" % (dep, name))



class Bytes(unittest.TestCase):
    CASES = [
        (TYPES + "AttributeFilter", SIX[0], "empty: false", "10 00"),
        (TYPES + "AttributeFilter", SIX[0], 'equals: ""', "1A 00"),
        (TYPES + "AttributeFilter", SIX[0], "in {}", "3A 00"),
        (TYPES + "AttributeFilter", SIX[0], "not: false", ""),
        (FS + "FsMatchValue", SIX[1], "op: [FS_OP_EQ, FS_OP_BIN_ANY]", "12 02 01 0B"),
        (A10 + "MitigationPlatformStatusA10", SIX[2], "tarvex_bgp_asn { value: 0 }", "C2 01 00"),
        (AV0 + "SavedFiltersDeleteResponse", SIX[5], "", ""),
    ]

    def test_encoding_agrees_with_protoc(self):
        for type_name, proto, text, want in self.CASES:
            with self.subTest(type_name=type_name, text=text):
                self.assertEqual(encode(type_name, text), want)
                self.assertEqual(spaced(protoc("encode", type_name, proto, text.encode())), want)

    def test_json_input(self):
        self.assertEqual(encode(TYPES + "AttributeFilter", '{"empty": false}'), "10 00")
        self.assertEqual(encode(FS + "FsMatchValue", '{"op": ["FS_OP_EQ", 11]}'), "12 02 01 0B")

    def test_unpacked_ops_decode_like_packed(self):
        packed = out("decode", FS + "FsMatchValue", "12 02 01 0B")
        self.assertEqual(out("decode", FS + "FsMatchValue", "10 01 10 0B"), packed)
        self.assertEqual(packed.splitlines()[1], '{"op":["FS_OP_EQ","FS_OP_BIN_ANY"]}')
        self.assertEqual(protoc("decode", FS + "FsMatchValue", SIX[1], bytes.fromhex("1001100B")),
                         protoc("decode", FS + "FsMatchValue", SIX[1], bytes.fromhex("1202010B")))

    def test_static_then_dynamic_keeps_dynamic(self):
        lines = out("decode", A10 + "MitigationMethodA10", "12 00 1A 03 0A 01 7A").splitlines()
        self.assertEqual(lines[0], 'dynamic { zoneName: "z" }')
        self.assertEqual(encode(A10 + "MitigationMethodA10", lines[0]), "1A 03 0A 01 7A")

    def test_password_only_masked_in_text(self):
        hexed = encode(A10 + "MitigationPlatformA10", 'ip: "192.0.2.1" password: "s3cret"')
        self.assertIn(spaced(b"s3cret"), hexed)
        text, js = out("decode", A10 + "MitigationPlatformA10", hexed).splitlines()
        self.assertNotIn("s3cret", text)
        self.assertIn('password: "*****"', text)
        self.assertEqual(json.loads(js)["password"], "s3cret")


class Enums(unittest.TestCase):
    def test_undeclared_numbers_render_as_numbers(self):
        self.assertEqual(out("enum", TYPES + "Severity", "50", "40").split(), ["50", "SEVERITY_MAJOR"])
        self.assertEqual(out("enum", A10 + "Type", "7", "6").split(), ["7", "adaptiveFlowspec"])

    def test_fsop_declaration_order(self):
        names = [l.split()[0] for l in out("enum", FS + "FsOp").splitlines()]
        self.assertEqual(names[7:], ["FS_OP_TRUE", "FS_OP_BIN_ANY", "FS_OP_BIN_NONE",
                                     "FS_OP_BIN_ALL", "FS_OP_BIN_NOT_ALL"])

    def test_fields_in_declaration_order(self):
        lines = out("fields", TYPES + "AttributeFilter").splitlines()
        self.assertEqual([l.split()[2] for l in lines],
                         ["not", "empty", "equals", "starts_with", "ends_with", "contains", "in",
                          "matches_regex", "any"])
        self.assertEqual(lines[3], "4 singular starts_with string oneof value json=startsWith")
        self.assertEqual(out("fields", AV0 + "FilterRoot").splitlines()[1],
                         "2 repeated filterGroups %sFilterGroup json=filterGroups" % AV0)


class Descriptors(unittest.TestCase):
    def descriptor(self, name):
        path, gz = out("descriptor", name).splitlines()
        return path.split()[1:], bytes.fromhex(gz.split(" ", 1)[1].replace(" ", ""))

    def test_paths(self):
        self.assertEqual(self.descriptor(A10 + "MitigationMethodA10")[0], ["3"])
        self.assertEqual(self.descriptor(A10 + "MitigationPlatformStatusA10.TarvexBgpIPCidr")[0],
                         ["2", "1"])
        self.assertEqual(self.descriptor(A10 + "A10Flow")[0], ["0"])

    def test_stored_blocks_equal_to_the_compilers_entry(self):
        entries = compiler_entries()
        for name in SIX:
            with self.subTest(name=name):
                gz = gzip_of_file(name)
                self.assertEqual(gz[:10], bytes.fromhex("1f8b08000000000000ff"))
                self.assertEqual(gz[10] & 0x06, 0, "stored block")
                self.assertEqual(zlib.decompress(gz, 16 + zlib.MAX_WBITS), entries[name])

    def test_two_types_of_a_file_share_the_bytes(self):
        self.assertEqual(self.descriptor(A10 + "TargetA10")[1], self.descriptor(A10 + "A10Flow")[1])


class PythonReader(unittest.TestCase):
    def test_python_decodes_what_cpp_wrote(self):
        fds = descriptor_pb2.FileDescriptorSet()
        fds.ParseFromString(dump("descset").stdout)
        pool = descriptor_pool.DescriptorPool()
        status_path = "grpc/status/status.proto"
        for fdp in fds.file:
            if status_path in fdp.dependency and status_path not in [f.name for f in fds.file]:
                # No file is registered under that import path; what protoc compiled there only
                # re-exports the RPC status.
                try:
                    pool.FindFileByName(status_path)
                except KeyError:
                    pool.Add(descriptor_pb2.FileDescriptorProto(
                        name=status_path, package="grpc.status", syntax="proto3",
                        dependency=["google/rpc/status.proto"], public_dependency=[0]))
            pool.Add(fdp)
        factory = message_factory.MessageFactory(pool)
        cases = [
            (AV0 + "FilterRoot", 'connector: all filterGroups { not: true filterGroups { '
             'filters { filterField: "dst" operator: equals filterValue: "x" } } }'),
            (A10 + "MitigationPlatformStatusA10",
             'tarvex_bgp_asn { value: 0 } tarvex_base_zones: "z1" last_auth_time { seconds: 5 }'),
            (A10 + "MitigationPlatformA10", 'password: "s3cret" flow: A10_FLOW_ADO'),
            (TYPES + "MultiAttributeFilter", 'filter { key: "k" value { in {} } } strict: true'),
        ]
        for type_name, text in cases:
            with self.subTest(type_name=type_name):
                wire = bytes.fromhex(encode(type_name, text).replace(" ", ""))
                cls = factory.GetPrototype(pool.FindMessageTypeByName(type_name))
                msg = cls.FromString(wire)
                self.assertEqual(msg.SerializeToString(), wire)
                ours = json.loads(out("decode", type_name, wire.hex()).splitlines()[1])
                theirs = json.loads(json_format.MessageToJson(msg))
                self.assertEqual(ours, theirs)


class Patterns(unittest.TestCase):
    def test_compiler(self):
        self.assertEqual(
            out("pattern", "/zyagent/v202401/agents/{agent.id}").strip(),
            'ops [2 0, 2 1, 2 2, 1 0, 4 1, 5 3] pool ["zyagent", "v202401", "agents", '
            '"agent.id"] verb ""')

    def test_bad_pattern_ends_start_up(self):
        r = dump("--bad-pattern", "files", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "Pattern initialization failed: invalid pattern\n")
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main(verbosity=1)
