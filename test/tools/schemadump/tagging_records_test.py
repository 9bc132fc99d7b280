"""The records of "tagging.proto" through schemadump, against protoc and Python's protobuf runtime.

Usage: tagging_records_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import subprocess
import sys
import unittest
import zlib

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, text_format

from session import Session

SCHEMADUMP, PROTOC, PROTO_SRC, PB_INCLUDE, GEN = sys.argv[1:6]
del sys.argv[1:6]
SCHEMADUMP_SESSION = Session(SCHEMADUMP)

TAGGING = "tagging.proto"
OPTIONS = "records/options.proto"
NAMES = ["TagBatchPartSender", "TagBatchPart", "FlexStringCriteria", "TagCriteria", "TagUpsert",
         "TagDelete", "ASNRange", "VLanRange", "PortRange", "FlexUint32Range", "FlexUint64Range",
         "APIServerResponse"]
CRITERIA_HEX = ("0A 03 73 72 63 12 02 38 30 12 00 1A 04 06 11 AC 02 58 02 A2 01 00 "
                "B2 03 0C 0A 06 70 72 65 66 69 78 12 02 61 62")


JSON_TAG = 64102
NULLABLE = 64101


def option_values(raw):
    """{field number: value} of option bytes holding varints and length-delimited values."""
    out, i = {}, 0

    def varint():
        nonlocal i
        v, shift = 0, 0
        while True:
            b = raw[i]
            i += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return v

    while i < len(raw):
        key = varint()
        if key & 7 == 0:
            out[key >> 3] = varint()
        else:
            n = varint()
            out[key >> 3] = raw[i:i + n]
            i += n
    return out


def dump(*args):
    return SCHEMADUMP_SESSION.run(*args)


def decode(type_name, hexed):
    """(compact text, encoding) of what C++ decoded."""
    r = dump("decode", type_name, hexed)
    assert r.returncode == 0, r.stderr.decode()
    lines = r.stdout.decode().split("\n")
    return lines[0], lines[-2].removeprefix("encoding").strip()


def spaced(b):
    return " ".join("%02X" % c for c in b)


def unspaced(h):
    return bytes.fromhex(h.replace(" ", ""))


def descset(lib):
    fds = descriptor_pb2.FileDescriptorSet()
    with open("%s/%s.descset" % (GEN, lib), "rb") as f:
        fds.ParseFromString(f.read())
    return fds.file[0]


def stored_descriptor(record):
    path, gz = dump("descriptor", record).stdout.decode().splitlines()
    gz = unspaced(gz.split(" ", 1)[1])
    return path.split()[1:], zlib.decompress(gz, 16 + zlib.MAX_WBITS)


def pool():
    p = descriptor_pool.DescriptorPool()
    p.Add(descriptor_pb2.FileDescriptorProto.FromString(descriptor_pb2.DESCRIPTOR.serialized_pb))
    p.Add(descset("pkg_schema_options"))
    p.Add(descriptor_pb2.FileDescriptorProto.FromString(stored_descriptor("pellum.TagCriteria")[1]))
    return p


class Tagging(unittest.TestCase):
    def test_registered_names_then_the_file(self):
        lines = dump("files").stdout.decode().split()
        start = lines.index("pellum.TagBatchPartSender")
        self.assertEqual(lines[start:start + 13], ["pellum." + n for n in NAMES] + [TAGGING])

    def test_descriptor_paths_and_options(self):
        for index, name in enumerate(NAMES):
            path, stored = stored_descriptor("pellum." + name)
            self.assertEqual(path, [str(index)], name)
        self.assertEqual(stored, descset("pellum").SerializeToString())
        fd = pool().FindFileByName(TAGGING)
        self.assertEqual([d.name for d in fd.dependencies], [OPTIONS])
        part = fd.message_types_by_name["TagBatchPart"]
        self.assertNotIn(1, part.fields_by_number)
        crit = fd.message_types_by_name["TagCriteria"]
        self.assertEqual(len(crit.fields), 70)
        self.assertTrue(crit.fields_by_name["Protocols"].GetOptions().packed)
        # The generator's options, read from the raw option bytes of each field.
        proto = descriptor_pb2.FileDescriptorProto.FromString(stored)
        self.assertEqual(proto.options.SerializeToString(), bytes.fromhex(
            "88a01f0190a01f0198a01f01a0a01f01a8a01f00b0a01f00"))
        fields = {m.name: {f.name: option_values(f.options.SerializeToString()) for f in m.field}
                  for m in proto.message_type}
        self.assertEqual(fields["TagCriteria"]["Direction"], {JSON_TAG: b"direction"})
        self.assertEqual(fields["TagCriteria"]["PortRanges"], {JSON_TAG: b"port,omitempty"})
        self.assertEqual(fields["TagCriteria"]["Str32"], {JSON_TAG: b"str32,omitempty",
                                                          NULLABLE: 0})
        self.assertEqual(fields["TagBatchPart"]["Sender"], {JSON_TAG: b"sender", NULLABLE: 0})
        self.assertEqual(fields["ASNRange"]["Start"], {})
        by_value = [f for m in fields.values() for f, o in m.items() if o.get(NULLABLE) == 0]
        self.assertEqual(len(by_value), 33 + 3 + 1)


    def test_protoc_reads_the_criteria(self):
        r = subprocess.run([PROTOC, "-I" + PROTO_SRC, "-I" + PB_INCLUDE,
                            "--decode=pellum.TagCriteria", TAGGING],
                           input=unspaced(CRITERIA_HEX), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode().split("\n"), [
            'Direction: "src"', 'PortRanges: "80"', 'PortRanges: ""', "Protocols: 6",
            "Protocols: 17", "Protocols: 300", "TCPFlags: 2", "Str00 {", "}", "Str17 {",
            '  Action: "prefix"', '  Value: "ab"', "}", ""])
        self.assertEqual(decode("pellum.TagCriteria", CRITERIA_HEX)[1], CRITERIA_HEX)

    def test_python_reads_what_cpp_writes(self):
        p = pool()
        cls = message_factory.MessageFactory(p).GetPrototype(
            p.FindMessageTypeByName("pellum.TagBatchPart"))
        theirs = text_format.Parse(
            'BatchGUID: "g" ReplaceAll: true TTLMinutes: 360 '
            'Upserts { Value: "v" Criteria { Direction: "src" Protocols: [6, 17, 300] '
            'Str00 {} Str17 { Action: "prefix" Value: "ab" } DeviceSubtypeRegexes: "d" } '
            'Criteria {} } Upserts {} Deletes { Value: "x" } Sender { HostName: "h" }', cls())
        wire = theirs.SerializeToString()
        compact, ours = decode("pellum.TagBatchPart", spaced(wire))
        self.assertTrue(compact.startswith("&TagBatchPart{BatchGUID:g,ReplaceAll:true,"), compact)
        back = cls.FromString(unspaced(ours))
        self.assertEqual(back, theirs)
        self.assertEqual(spaced(back.SerializeToString()), ours)
        # The sender is always written, even when empty.
        self.assertEqual(decode("pellum.TagBatchPart", "")[1], "42 00")


if __name__ == "__main__":
    unittest.main(verbosity=1)
