"""Generated records through schemadump, against protoc's encoder and Python's protobuf runtime.

Usage: records_test.py SCHEMADUMP PROTOC PROTO_SRC GEN_DIR
"""
import subprocess
import sys
import unittest
import zlib

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, text_format

from session import Session

SCHEMADUMP, PROTOC, PROTO_SRC, GEN = sys.argv[1:5]
del sys.argv[1:5]
SCHEMADUMP_SESSION = Session(SCHEMADUMP)

MP = "queue/message_part.proto"
DEV = "queues/device/device.proto"
CHG = "queues/interfaces/changed/interfaces.proto"
DR = "api/proto/devices_response.proto"
IR = "api/proto/interfaces_response.proto"
SVC = "api/proto/service.proto"
FF9 = "FF " * 9
EOF = "unexpected EOF"
NEG = "proto: negative length found during unmarshaling"
OVF = "proto: integer overflow"
GRP = "proto: unexpected end of group"


def dump(*args):
    return SCHEMADUMP_SESSION.run(*args)


def decode(type_name, hexed):
    """(compact, literal, size, encoding) or raises with the error text."""
    r = dump("decode", type_name, hexed)
    if r.returncode != 0:
        raise DecodeError(r.stderr.decode().strip().removeprefix("schemadump: "))
    lines = r.stdout.decode().split("\n")
    assert lines[-1] == "", lines
    compact, literal = lines[0], "\n".join(lines[1:-3])
    size = int(lines[-3].split()[1])
    encoding = lines[-2].removeprefix("encoding").strip()
    return compact, literal, size, encoding


class DecodeError(Exception):
    pass


def error_of(type_name, hexed):
    r = dump("decode", type_name, hexed)
    if r.returncode != 1:
        raise AssertionError("%s %s decoded: %s" % (type_name, hexed, r.stdout.decode()))
    return r.stderr.decode().strip().removeprefix("schemadump: ")


def equal(type_name, a, b):
    r = dump("equal", type_name, a, b)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().strip() == "true"


def protoc_encode(type_name, proto, text):
    r = subprocess.run([PROTOC, "-I" + PROTO_SRC, "--encode=" + type_name, proto],
                       input=text.encode(), capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


def spaced(b):
    return " ".join("%02X" % c for c in b)


def unspaced(h):
    return bytes.fromhex(h.replace(" ", ""))


class MessagePart(unittest.TestCase):
    def test_example_and_its_two_text_forms(self):
        wire = protoc_encode("queue.MessagePart", MP,
                             'CompanyID: 1 GUID: "ab" PartNumber: 2 PartCount: 3 '
                             'Data: "\\001\\002"')
        self.assertEqual(spaced(wire), "08 01 12 02 61 62 18 02 20 03 2A 02 01 02")
        compact, literal, size, enc = decode("queue.MessagePart", spaced(wire))
        self.assertEqual(compact,
                         "&MessagePart{CompanyID:1,GUID:ab,PartNumber:2,PartCount:3,Data:[1 2],}")
        self.assertEqual(literal.split("\n"), [
            "&queue.MessagePart{CompanyID: 0x1,", 'GUID: "ab",', "PartNumber: 0x2,",
            "PartCount: 0x3,", "Data: []byte{0x1, 0x2},", "}"])
        self.assertEqual((size, enc), (14, spaced(wire)))

    def test_present_empty_data(self):
        compact, literal, size, enc = decode("queue.MessagePart", "2A 00")
        self.assertIn("Data: []byte{},", literal)
        self.assertIn("Data:[],", compact)
        self.assertEqual((size, enc), (0, ""))
        self.assertIn("Data: []byte(nil),", decode("queue.MessagePart", "")[1])
        self.assertTrue(equal("queue.MessagePart", "2A 00", ""))
        self.assertFalse(equal("queue.MessagePart", "2A 01 00", ""))

    def test_errors(self):
        cases = [
            ("00", "proto: MessagePart: illegal tag 0 (wire type 0)"),
            ("04", "proto: MessagePart: wiretype end group for non-group"),
            ("0A 00", "proto: wrong wireType = 2 for field CompanyID"),
            ("2D 00 00 00 00", "proto: wrong wireType = 5 for field Data"),
            ("36", "proto: illegal wireType 6"),
            ("37", "proto: illegal wireType 7"),
            ("33", EOF),
            ("33 30", EOF),
            ("31 00 00", EOF),
            ("12 05 61", EOF),
            ("12 " + FF9 + "01", NEG),
            ("08 " + "80 " * 10, OVF),
            ("08 " + "80 " * 10 + "01", OVF),
            ("08 80", EOF),
            ("32 " + FF9 + "01", NEG),
            ("34", "proto: MessagePart: wiretype end group for non-group"),
        ]
        for hexed, want in cases:
            with self.subTest(hexed=hexed):
                self.assertEqual(error_of("queue.MessagePart", hexed), want)

    def test_skipped_fields_leave_no_trace(self):
        for hexed in ["33 34", "30 05", "31 01 02 03 04 05 06 07 08", "35 01 02 03 04",
                      "32 02 61 62", "33 3B 3C 34", "33 3C", "FA FF FF FF 0F 00"]:
            with self.subTest(hexed=hexed):
                self.assertEqual(decode("queue.MessagePart", "08 07 " + hexed)[3], "08 07")

    def test_low_32_bits_and_wide_values(self):
        self.assertEqual(decode("queue.MessagePart", "18 FF FF FF FF 1F")[3], "18 FF FF FF FF 0F")
        literal = decode("queue.MessagePart", "08 AC 02 20 FF FF FF FF 0F")[1]
        self.assertEqual(literal.split("\n")[0], "&queue.MessagePart{CompanyID: 0x12c,")


class Device(unittest.TestCase):
    ZERO = "BA 01 02 3A 00 C2 01 00"

    def test_all_zero_and_empty_kvs_entry(self):
        _, literal, size, enc = decode("device.Device", "")
        self.assertEqual((size, enc), (8, self.ZERO))
        self.assertNotIn("KVS", literal)
        _, literal, size, enc = decode("device.Device", "BA 02 00")
        self.assertEqual((size, enc), (15, self.ZERO + " BA 02 04 0A 00 12 00"))
        self.assertIn('KVS: map[string]string{"": "",},\n', literal)
        self.assertEqual(spaced(protoc_encode("device.Device", DEV, 'KVS { key: "" value: "" }')),
                         "BA 02 04 0A 00 12 00")

    def test_kvs_entries(self):
        ok = [
            # entry bytes -> map in the compact form
            ("BA 02 03 0A 01 61", "map[string]string{a: ,}"),
            ("BA 02 03 12 01 62", "map[string]string{: b,}"),
            ("BA 02 06 0A 01 61 0A 01 63", "map[string]string{c: ,}"),
            ("BA 02 03 0A 01 62 BA 02 03 0A 01 61 BA 02 06 0A 01 61 12 01 7A",
             "map[string]string{a: z,b: ,}"),
            # A key or value of another wire type is skipped, not read from the wrong bytes.
            ("BA 02 05 08 05 12 01 76", "map[string]string{: v,}"),
            ("BA 02 07 0D 01 02 03 04 0A 00", "map[string]string{: ,}"),
            ("BA 02 05 1A 01 00 0A 00", "map[string]string{: ,}"),
        ]
        for hexed, want in ok:
            with self.subTest(hexed=hexed):
                self.assertIn("KVS:" + want + ",", decode("device.Device", hexed)[0])
        bad = [
            ("BA 02 03 0A 05 61 62 63 64 65 66", EOF),
            ("BA 02 03 12 05 61 62 63 64 65 66", EOF),
            ("BA 02 02 1A 02 00 00", EOF),
            ("BA 02 01 1C", GRP),
            ("BA 02 01 1E", "proto: illegal wireType 6"),
            ("BA 02 02 0A " + FF9 + "01", EOF),
            ("BA 02 0B 0A " + FF9 + "01", NEG),
            ("BA 02 0B 0A " + "80 " * 10, OVF),
            ("BA 02 05 0A 01", EOF),
            ("B8 02 00", "proto: wrong wireType = 0 for field KVS"),
        ]
        for hexed, want in bad:
            with self.subTest(hexed=hexed):
                self.assertEqual(error_of("device.Device", hexed), want)

    def test_kvs_equality_needs_equal_keys(self):
        self.assertFalse(equal("device.Device", "BA 02 03 0A 01 61", "BA 02 03 0A 01 62"))
        self.assertTrue(equal("device.Device", "BA 02 03 0A 01 61 BA 02 03 0A 01 62",
                              "BA 02 03 0A 01 62 BA 02 03 0A 01 61"))
        self.assertFalse(equal("device.Device", "BA 02 06 0A 01 61 12 01 31",
                               "BA 02 06 0A 01 61 12 01 32"))

    def test_fields_and_errors(self):
        _, literal, _, enc = decode("device.Device", "B0 01 " + FF9 + "01")
        self.assertIn("EditDateUnixNano: -1,", literal)
        self.assertEqual(enc, "B0 01 " + FF9 + "01 " + self.ZERO)
        cases = [
            ("00", "proto: Device: illegal tag 0 (wire type 0)"),
            ("BC 01", "proto: Device: wiretype end group for non-group"),
            ("B8 01 00", "proto: wrong wireType = 0 for field Site"),
            ("BA 01 02 18 00", "proto: wrong wireType = 0 for field Country"),
            ("C2 01 02 0A 00", "proto: wrong wireType = 2 for field ID"),
            ("BA 01 02 00", EOF),
            ("BA 01 01 00", "proto: Site: illegal tag 0 (wire type 0)"),
            ("BA 01 03 32 01 04", "proto: SiteArchitecture: wiretype end group for non-group"),
            ("BA 01 03 3A 01 10", "proto: wrong wireType = 0 for field Name"),
        ]
        for hexed, want in cases:
            with self.subTest(hexed=hexed):
                self.assertEqual(error_of("device.Device", hexed), want)
        # Field numbers above 40 are dropped.
        self.assertEqual(decode("device.Device", "C8 02 01 D2 02 01 61")[3], self.ZERO)


class SiteAndPlan(unittest.TestCase):
    def test_site(self):
        compact, literal, size, enc = decode("device.Site", "")
        self.assertEqual(compact, "&Site{ID:0,Name:,Country:,Type:,Architecture:"
                                  "[]SiteArchitecture{},SiteMarket:SiteMarket{ID:0,Name:,"
                                  "Description:,},}")
        self.assertEqual((size, enc), (2, "3A 00"))
        self.assertEqual(decode("device.Site", "28 07")[3], "3A 00")
        self.assertEqual(decode("device.Site", "08 AC 02")[3], "08 AC 02 3A 00")
        merged = decode("device.Site", "3A 05 08 01 12 01 61 3A 03 1A 01 62")
        self.assertIn("SiteMarket:SiteMarket{ID:1,Name:a,Description:b,}", merged[0])
        self.assertEqual(error_of("device.Site", "38 00"),
                         "proto: wrong wireType = 0 for field SiteMarket")
        compact, literal, _, enc = decode("device.Site", "32 00 32 04 0A 02 0A 00")
        self.assertEqual(enc, "32 00 32 02 0A 00 3A 00")
        self.assertIn('Architecture: []device.SiteArchitecture{device.SiteArchitecture{'
                      'Sublayers:[]device.Sublayer(nil)}, device.SiteArchitecture{'
                      'Sublayers:[]device.Sublayer{device.Sublayer{Name:""}}}},\n', literal)
        self.assertIn("Architecture:[]SiteArchitecture{SiteArchitecture{Sublayers:[]Sublayer{},},"
                      "SiteArchitecture{Sublayers:[]Sublayer{Sublayer{Name:,},},},}", compact)

    def test_plan(self):
        self.assertEqual(decode("device.Plan", "28 02 30 01")[3], "28 01 30 01")
        _, literal, size, enc = decode("device.Plan", "08 0A 50 7B")
        self.assertIn("ID: 0xa,", literal)
        self.assertIn("EditDateUnixNano: 123,", literal)
        self.assertEqual(decode("device.Plan", "50 " + FF9 + "01")[2], 11)
        self.assertEqual(decode("device.SiteArchitecture", "0A 03 0A 01 61")[0],
                         "&SiteArchitecture{Sublayers:[]Sublayer{Sublayer{Name:a,},},}")


class Interfaces(unittest.TestCase):
    def test_all_zero_and_negative_numbers(self):
        _, literal, size, enc = decode("changed.Interface", "")
        self.assertEqual((size, enc), (5, "62 00 B2 02 00"))
        self.assertNotIn("AliasAddresses", literal)
        wire = protoc_encode("changed.Interface", CHG, "Layer2OverrideFarEndSnmpId: -1")
        self.assertEqual(spaced(wire), "C0 02 " + FF9 + "01")
        compact, literal, _, enc = decode("changed.Interface", spaced(wire))
        self.assertIn("Layer2OverrideFarEndSnmpId: -1,", literal)
        self.assertEqual(enc, "62 00 B2 02 00 C0 02 " + FF9 + "01")
        self.assertEqual(decode("changed.VRFRouteTarget", "08 " + FF9 + "01")[3],
                         "08 " + FF9 + "01")

    def test_vrf_merges(self):
        first = "62 07 0A 01 61 32 02 08 01"
        second = "62 07 12 01 62 32 02 08 02"
        compact, literal, _, enc = decode("changed.Interface", first + " " + second)
        self.assertIn("VRF:InterfaceVRF{Name:a,Description:b,RouteDistinguisher:,"
                      "ExtRouteDistinguisher:0,RouteTarget:,RouteTargets:[]VRFRouteTarget{"
                      "VRFRouteTarget{Index:1,RouteTarget:,Type:,},VRFRouteTarget{Index:2,"
                      "RouteTarget:,Type:,},},}", compact)
        self.assertTrue(enc.startswith("62 0E 0A 01 61 12 01 62 32 02 08 01 32 02 08 02"))
        self.assertEqual(error_of("changed.Interface", "60 00"),
                         "proto: wrong wireType = 0 for field VRF")
        self.assertEqual(error_of("changed.VRFRouteTarget", "10 00"),
                         "proto: wrong wireType = 0 for field RouteTarget")

    def test_top_asn_literal(self):
        wire = protoc_encode("changed.Interface", CHG,
                             "TopNexthopASNs { ASN: 100 Packets: 12 EditDateUnixNano: -1 }")
        _, literal, _, _ = decode("changed.Interface", spaced(wire))
        self.assertIn("TopNexthopASNs: []changed.TopASNValue{changed.TopASNValue{ASN:0x64, "
                      "Packets:0xc, EditDateUnixNano:-1}},\n", literal)

    def test_reserved_numbers_skipped(self):
        for hexed in ["80 01 05", "81 01 00 00 00 00 00 00 00 00", "B2 01 01 61",
                      "AD 02 00 00 00 00"]:
            with self.subTest(hexed=hexed):
                self.assertEqual(decode("changed.Interface", hexed)[3], "62 00 B2 02 00")


class ApiProto(unittest.TestCase):
    def test_encodings(self):
        cases = [
            ("apiproto.DevicesForCompany", DR, "CompanyID: 7 WasSuccess: true", "08 07 18 01"),
            ("apiproto.InterfaceChangedTimes", IR,
             "MaxInterfaceEDateByDeviceID { key: 12 value: 1 }", "12 04 08 0C 10 01"),
            ("apiproto.CompanyDeviceChangedTimes", DR,
             "MaxEDatesNanoPerCompany { key: 5 value: -1 }", "0A 0D 08 05 10 " + FF9 + "01"),
            ("apiproto.CompanyDeviceChangedTimes", DR,
             "MaxEDatesNanoPerCompany { key: 5 value: 0 }", "0A 04 08 05 10 00"),
            ("apiproto.CompanyAllInterfacesResponse", SVC,
             "Devices { key: 3 value {} }", "0A 04 08 03 12 00"),
            ("apiproto.CompanyDeviceInterfacesRequest", SVC, "DeviceID: 300", "10 AC 02"),
        ]
        for type_name, proto, text, want in cases:
            with self.subTest(type_name=type_name, text=text):
                wire = spaced(protoc_encode(type_name, proto, text))
                self.assertEqual(wire, want)
                self.assertEqual(decode(type_name, wire)[3], want)
        self.assertEqual(decode("apiproto.CompanyDevicesRequest", "10 01")[3], "")
        _, _, _, enc = decode("apiproto.CompanyAllInterfacesResponse", "0A 02 08 03")
        self.assertEqual(enc, "0A 04 08 03 12 00")
        # An empty interface record still carries its value field.
        self.assertEqual(decode("apiproto.InterfacesForDevice", "1A 02 08 01")[3],
                         "1A 09 08 01 12 05 62 00 B2 02 00")

    def test_errors(self):
        t = "apiproto.CompanyDeviceChangedTimes"
        cases = [
            ("00", "proto: CompanyDeviceChangedTimes: illegal tag 0 (wire type 0)"),
            ("0C", "proto: CompanyDeviceChangedTimes: wiretype end group for non-group"),
            ("08 01", "proto: wrong wireType = 0 for field MaxEDatesNanoPerCompany"),
            ("FF " * 11, OVF),
            ("0A 05 08 05", EOF),
            ("0A 01 1C", GRP),
            ("0A 02 08 80 0A 00", EOF),
            ("12 00", "proto: wrong wireType = 2 for field WasSuccess"),
            ("80 80 80 80 40 00", "proto: CompanyDeviceChangedTimes: illegal tag -2147483648 "
                                  "(wire type 0)"),
        ]
        for hexed, want in cases:
            with self.subTest(hexed=hexed):
                self.assertEqual(error_of(t, hexed), want)
        self.assertEqual(error_of("apiproto.DevicesForCompany", "12 04 12 02 BA 01"), EOF)
        self.assertEqual(error_of("apiproto.DevicesForCompany", "12 04 12 02 00 00"),
                         "proto: Device: illegal tag 0 (wire type 0)")
        self.assertEqual(error_of("apiproto.CompanyAllInterfacesResponse", "0A 04 12 02 1C 00"),
                         "proto: DeviceInterfaces: wiretype end group for non-group")

    def test_entries(self):
        t = "apiproto.CompanyDeviceChangedTimes"
        cases = [
            ("0A 04 08 05 10 01 0A 04 08 05 10 02", "{5: 2,}"),   # the later entry wins
            ("0A 02 10 07", "{0: 7,}"),                        # no key: key 0
            ("0A 02 08 05", "{5: 0,}"),                        # no value: 0
            ("0A 04 08 05 08 06", "{6: 0,}"),                  # the second key counts
            ("0A 03 0A 01 07", "{0: 0,}"),                     # key of another wire type skipped
            ("0A 05 12 01 02 08 09", "{9: 0,}"),              # value of another wire type
            ("0A 06 1B 1B 1C 1C 08 04", "{4: 0,}"),            # nested groups skipped
        ]
        for hexed, want in cases:
            with self.subTest(hexed=hexed):
                self.assertIn("MaxEDatesNanoPerCompany:map[uint32]int64" + want + ",",
                              decode(t, hexed)[0])

    def test_text_forms_and_equality(self):
        t = "apiproto.CompanyDeviceChangedTimes"
        wire = "0A 04 08 06 10 02 0A 04 08 05 10 00 10 01 1A 02 6F 6B"
        compact, literal, _, enc = decode(t, wire)
        self.assertEqual(compact, "&CompanyDeviceChangedTimes{MaxEDatesNanoPerCompany:"
                                  "map[uint32]int64{5: 0,6: 2,},WasSuccess:true,ServerMessage:ok,}")
        self.assertEqual(literal, "&apiproto.CompanyDeviceChangedTimes{MaxEDatesNanoPerCompany: "
                                  "map[uint32]int64{0x5: 0,0x6: 2,},\nWasSuccess: true,\n"
                                  'ServerMessage: "ok",\n}')
        self.assertEqual(enc, "0A 04 08 05 10 00 0A 04 08 06 10 02 10 01 1A 02 6F 6B")
        self.assertFalse(equal(t, "0A 04 08 05 10 00", "0A 04 08 06 10 00"))
        self.assertFalse(equal(t, "0A 04 08 05 10 00", "0A 04 08 05 10 01"))
        self.assertTrue(equal(t, "0A 04 08 05 10 00", "0A 02 08 05"))
        compact, literal, _, _ = decode(t, "")
        self.assertIn("MaxEDatesNanoPerCompany:map[uint32]int64{},", compact)
        self.assertNotIn("MaxEDatesNanoPerCompany", literal)
        d = "apiproto.CompanyAllInterfacesResponse"
        self.assertFalse(equal(d, "0A 04 08 03 12 00", "0A 06 08 03 12 02 20 01"))
        self.assertTrue(equal(d, "0A 04 08 03 12 00", "0A 02 08 03"))


class Registry(unittest.TestCase):
    def test_files_in_start_up_order(self):
        lines = dump("files").stdout.decode().split()
        start = lines.index("queue.MessagePart")
        self.assertEqual(lines[start:start + 11], [
            "queue.MessagePart", MP, "device.Device", "device.Device.KVSEntry", "device.Site",
            "device.SiteArchitecture", "device.SiteMarket", "device.Sublayer", "device.Plan",
            DEV, "changed.IPAddress"])
        self.assertEqual(lines[start + 16:start + 22], [
            CHG, "apiproto.CompanyDeviceChangedTimes",
            "apiproto.CompanyDeviceChangedTimes.MaxEDatesNanoPerCompanyEntry",
            "apiproto.DevicesForCompany", "apiproto.DevicesForCompany.DevicesEntry", DR])
        self.assertEqual(lines[-3:], ["apiproto.CompanyAllInterfacesResponse",
                                      "apiproto.CompanyAllInterfacesResponse.DevicesEntry", SVC])


FIRST_RECORDS = [("queue.MessagePart", MP, "schemas_queue"),
                 ("device.Device", DEV, "schemas_queues_device"),
                 ("changed.IPAddress", CHG, "schemas_queues_interfaces_changed"),
                 ("apiproto.CompanyDeviceChangedTimes", DR, "schemas_api_proto"),
                 ("apiproto.InterfaceChangedTimes", IR, "schemas_api_proto"),
                 ("apiproto.CompanyDevicesRequest", SVC, "schemas_api_proto")]


def stored_descriptor(record):
    path, gz = dump("descriptor", record).stdout.decode().splitlines()
    assert path.split()[1:] == ["0"], path
    gz = unspaced(gz.split(" ", 1)[1])
    assert gz[:10] == bytes.fromhex("1f8b08000000000000ff"), gz[:10]
    return zlib.decompress(gz, 16 + zlib.MAX_WBITS)


def pool_of_records():
    """A Python pool made from the gunzipped descriptors that the records hand out."""
    pool = descriptor_pool.DescriptorPool()
    pool.Add(descriptor_pb2.FileDescriptorProto.FromString(
        descriptor_pb2.DESCRIPTOR.serialized_pb))
    for record, _, _ in FIRST_RECORDS:
        pool.Add(descriptor_pb2.FileDescriptorProto.FromString(stored_descriptor(record)))
    return pool


class Descriptors(unittest.TestCase):
    def test_equal_to_the_compilers_descriptor_set(self):
        for record, name, lib in FIRST_RECORDS:
            with self.subTest(name=name):
                fds = descriptor_pb2.FileDescriptorSet()
                with open("%s/%s.descset" % (GEN, lib), "rb") as f:
                    fds.ParseFromString(f.read())
                entry = [f for f in fds.file if f.name == name][0]
                self.assertEqual(stored_descriptor(record), entry.SerializeToString())

    def test_paths(self):
        for record, index in [("device.Plan", "5"), ("changed.InterfaceSource", "5"),
                              ("apiproto.DeviceInterfaces", "9"),
                              ("apiproto.CompanyAllInterfacesResponse", "10")]:
            with self.subTest(record=record):
                self.assertEqual(dump("descriptor", record).stdout.decode().split()[1], index)


SAMPLES = [
    ("queue.MessagePart", 'CompanyID: 4294967295 GUID: "g\\303\\251" PartNumber: 1 Data: ""'),
    ("device.Device",
     'ID: 1 Name: "r1" MinimizeSNMP: true EditDateUnixNano: -9 Site { ID: 2 Architecture { '
     'Sublayers { Name: "l2" } Sublayers {} } Architecture {} SiteMarket { Description: "m" } } '
     'Plan { BGP: true EditDateUnixNano: 5 } BGPNeighborASN: 18446744073709551615 '
     'KVS { key: "b" value: "2" } KVS { key: "a" value: "" } KVS { key: "\\303\\251" value: "x" } '
     'UseBGPDeviceID: 7'),
    ("changed.Interface",
     'SNMPID: 5 EndTimeUnixNano: -1 VRF { Name: "blue" RouteTarget: "rt" RouteTargets { '
     'index: -3 route_target: "65000:1" } } AliasAddresses { Address: "192.0.2.1" } '
     'AliasAddresses {} TopNexthopASNs { ASN: 100 Packets: 12 } Source { InsertTime: -2 } '
     'Layer2OverrideFarEndDeviceId: -3 LLDPLocPortID: "p"'),
    ("apiproto.DevicesForCompany",
     'CompanyID: 7 Devices { key: 9 value { Name: "x" KVS { key: "k" value: "v" } } } '
     'Devices { key: 2 value {} } WasSuccess: true ServerMessage: "ok"'),
    ("apiproto.InterfacesForDevice",
     'InterfacesBySNMPID { key: 1 value { Alias: "a" } } InterfacesBySNMPID { key: 0 value {} }'),
    ("apiproto.CompanyAllInterfacesResponse",
     'Devices { key: 3 value { DeviceID: 3 SiteMarketID: 1 InterfacesBySNMPID { key: 4 value { '
     'SNMPID: 4 } } } } Devices { key: 1 value {} }'),
    ("apiproto.AllCompanyDeviceChangedTimesResponse",
     "MaxEDatesNanoPerCompany { key: 2 value: -5 } MaxEDatesNanoPerCompany { key: 1 value: 0 }"),
]


def with_records(msg):
    """`msg` with every embedded record present, as the C++ records always hold them."""
    for f in msg.DESCRIPTOR.fields:
        if f.message_type is None:
            continue
        value = getattr(msg, f.name)
        if f.message_type.GetOptions().map_entry:
            if f.message_type.fields_by_name["value"].message_type is not None:
                for k in value:
                    with_records(value[k])
        elif f.label == f.LABEL_REPEATED:
            for e in value:
                with_records(e)
        else:
            value.SetInParent()
            with_records(value)
    return msg


class PythonReader(unittest.TestCase):
    def test_both_ways(self):
        pool = pool_of_records()
        for type_name, text in SAMPLES:
            with self.subTest(type_name=type_name):
                cls = message_factory.MessageFactory(pool).GetPrototype(
                    pool.FindMessageTypeByName(type_name))
                theirs = text_format.Parse(text, cls())
                theirs_wire = theirs.SerializeToString(deterministic=True)
                # C++ decodes what Python wrote and writes it again; Python reads that back.
                ours = unspaced(decode(type_name, spaced(theirs_wire))[3])
                back = cls.FromString(ours)
                self.assertEqual(back, with_records(cls.FromString(theirs_wire)))
                # Python writes the C++ bytes unchanged once the always-written empty records
                # are present; C++ finds Python's bytes equal to its own.
                self.assertEqual(back.SerializeToString(deterministic=True), ours)
                self.assertTrue(equal(type_name, spaced(ours), spaced(theirs_wire)))


if __name__ == "__main__":
    unittest.main(verbosity=1)
