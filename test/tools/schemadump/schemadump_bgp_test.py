"""schemadump on the BGP route and mitigation-to-BGP services, the newer shared alerting types
and the mitigation platform and method models, against independent readers: protoc's encoder
and decoder, its descriptor sets, and Python's protobuf runtime built from those sets.

Usage: schemadump_bgp_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import json
import subprocess
import sys
import unittest
import zlib

from google.protobuf import (any_pb2, descriptor_pb2, descriptor_pool, duration_pb2, empty_pb2,
                             field_mask_pb2, json_format, message_factory, text_format, struct_pb2,
                             timestamp_pb2, wrappers_pb2)

from samples import all_messages, fill
from session import Session

SCHEMADUMP, PROTOC, PROTO_SRC, PB_INCLUDE, GEN = sys.argv[1:6]
del sys.argv[1:6]
SCHEMADUMP_SESSION = Session(SCHEMADUMP)

BGP = "tarvex.zytbgp.v202501."
MR = "tarvex.mitroute.v202212."
T6 = "tarvex.alerting.types.v202506."
MIT = "tarvex.api.alerting.v0.mitigations."

ROUTE = "tarvex/zytbgp/v202501/route_service.proto"
FLOWSPEC_RULES = "tarvex/mitroute/v202212/flowspec.proto"
MITIGATE = "tarvex/mitroute/v202212/mitigate.proto"
T6_FILES = ["tarvex/alerting/types/v202506/%s.proto" % n
            for n in ("mitigation", "pagination", "sorting")]
MIT_DIR = "tarvex/alerting/backend/v0/alertproto/mitigations/"
MIT_ORDER = [MIT_DIR + n + ".proto" for n in (
    "a10", "adaptive_flowspec", "cfmt", "flowspec", "types", "radware", "rtbh", "method",
    "platform")]
# The files this test samples message by message.
NEW = [ROUTE, MITIGATE] + T6_FILES + [MIT_DIR + n + ".proto" for n in (
    "adaptive_flowspec", "cfmt", "flowspec", "radware", "rtbh", "method", "platform")]
DESCSETS = ["schemas_third_party", "schemas_tarvex_core_v202303",
            "schemas_alerting_types_v202303", "schemas_zytbgp_v202501",
            "schemas_alerting_types_v202506", "schemas_mitroute_v202212",
            "schemas_alerting_backend_v0_alertproto_mitigations"]


def dump(*args, stdin=None, check=True):
    r = SCHEMADUMP_SESSION.run(*args, stdin=stdin)
    if check and r.returncode != 0:
        raise AssertionError("schemadump %s: %d %s" % (args, r.returncode, r.stderr.decode()))
    return r


def out(*args, stdin=None):
    return dump(*args, stdin=stdin).stdout.decode()


def encode(type_name, text):
    return out("encode", type_name, stdin=text.encode()).strip()


def batch(requests):
    """Answers of one schemadump process (its "script" command) to many "CMD TYPE ARG" requests:
    the hex of an encode or recode, the text and the JSON of a decode joined by a tab."""
    script = "".join("\t".join(r.split(" ", 2)) + "\n" for r in requests)
    chunks = out("script", stdin=script.encode()).split("\x1d")
    assert len(chunks) == len(requests) + 1, chunks
    answers = [chunks[0]] + [c.split("\n", 1)[1] for c in chunks[1:-1]]
    for request, chunk in zip(requests, chunks[1:]):
        assert chunk.startswith("0\n"), (request, chunk)
    return [a.rstrip("\n").replace("\n", "\t") for a in answers]


def protoc(mode, type_name, proto, data):
    r = subprocess.run([PROTOC, "-I" + PROTO_SRC, "-I" + PB_INCLUDE, "--%s=%s" % (mode, type_name),
                        proto], input=data, capture_output=True, timeout=60)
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


ENTRIES = compiler_entries()


def python_pool():
    """Python's runtime over protoc's descriptor sets and Python's own well-known types."""
    pool = descriptor_pool.DescriptorPool()
    for mod in (any_pb2, descriptor_pb2, duration_pb2, empty_pb2, field_mask_pb2, timestamp_pb2,
                struct_pb2, wrappers_pb2):
        pool.AddSerializedFile(mod.DESCRIPTOR.serialized_pb)
    added = set()

    def add(name):
        if name in added or name not in ENTRIES:
            return
        for dep in ENTRIES[name].dependency:
            add(dep)
        pool.Add(ENTRIES[name])
        added.add(name)

    for name in ENTRIES:
        add(name)
    return pool, message_factory.MessageFactory(pool)


POOL, FACTORY = python_pool()


def py_class(type_name):
    return FACTORY.GetPrototype(POOL.FindMessageTypeByName(type_name))


_REGISTERED = []


def registered():
    """The files as the program registered them (schemadump descset), by name."""
    if not _REGISTERED:
        fds = descriptor_pb2.FileDescriptorSet.FromString(dump("descset").stdout)
        _REGISTERED.append({f.name: f for f in fds.file})
    return _REGISTERED[0]


def find(path, dotted):
    """A message or enum of a registered file by its name below the package."""
    parts = dotted.split(".")
    holder, found = registered()[path], None
    for i, name in enumerate(parts):
        found = next((m for m in holder.message_type if m.name == name), None) if i == 0 else \
            next((m for m in holder.nested_type if m.name == name), None)
        if found is None:
            enums = holder.enum_type
            found = next(e for e in enums if e.name == name)
        holder = found
    return found


class Files(unittest.TestCase):
    def test_order(self):
        files = out("files").split()
        pos = {f: i for i, f in enumerate(files)}
        ours = [f for f in files if f in [ROUTE, FLOWSPEC_RULES, MITIGATE] + T6_FILES + MIT_ORDER]
        self.assertEqual(ours, [ROUTE] + T6_FILES + [FLOWSPEC_RULES, MITIGATE] + MIT_ORDER)
        for name in ours:
            for dep in ENTRIES[name].dependency:
                self.assertLess(pos[dep], pos[name], "%s before %s" % (dep, name))

    def test_counts(self):
        want = {ROUTE: (38, 7), MITIGATE: (13, 3), T6_FILES[0]: (1, 0), T6_FILES[1]: (2, 0),
                T6_FILES[2]: (2, 2), MIT_DIR + "radware.proto": (10, 1),
                MIT_DIR + "cfmt.proto": (7, 0), MIT_DIR + "flowspec.proto": (29, 1),
                MIT_DIR + "rtbh.proto": (7, 0), MIT_DIR + "adaptive_flowspec.proto": (5, 0),
                MIT_DIR + "method.proto": (8, 0), MIT_DIR + "platform.proto": (11, 1)}

        def count(m):
            messages, enums = 1, len(m.enum_type)
            for n in m.nested_type:
                a, b = count(n)
                messages, enums = messages + a, enums + b
            return messages, enums

        for path, counts in want.items():
            with self.subTest(path=path):
                f = registered()[path]
                got = [count(m) for m in f.message_type]
                self.assertEqual((sum(a for a, _ in got), len(f.enum_type) + sum(b for _, b in got)),
                                 counts)
                self.assertEqual(len(f.service), 1 if path in (ROUTE, MITIGATE) else 0)

    def test_services(self):
        self.assertEqual(out("file", ROUTE).splitlines()[2:], [
            "service %sRouteService methods 3" % BGP,
            "  option tarvex.core.v202303.private_service = true",
            "  option tarvex.core.v202303.visibility = SERVICE_VISIBILITY_PRIVATE",
            "  method Announce %sRouteServiceAnnounceRequest %sRouteServiceAnnounceResponse"
            % (BGP, BGP),
            '    option google.api.http = post: "/routes/announce" body: "*"',
            "  method Withdraw %sRouteServiceWithdrawRequest %sRouteServiceWithdrawResponse"
            % (BGP, BGP),
            '    option google.api.http = post: "/routes/withdraw" body: "*"',
            "  method List %sRouteServiceListRequest %sRouteServiceListResponse" % (BGP, BGP),
            '    option google.api.http = post: "/routes/list" body: "*"'])
        self.assertEqual(out("file", MITIGATE).splitlines()[2:], [
            "service %sMitigateService methods 2" % MR,
            "  option tarvex.core.v202303.private_service = true",
            "  option tarvex.core.v202303.visibility = SERVICE_VISIBILITY_INTERNAL",
            "  method Start %sStartRequest %sStartResponse" % (MR, MR),
            "  method Stop %sStopRequest %sStopResponse" % (MR, MR)])

    def test_service_option_bytes(self):
        # 5503 << 3 = 44024 (F8 D7 02), 5506 << 3 = 44048 (90 D8 02); the zero visibility of
        # RouteService is written all the same.
        for source in (registered(), ENTRIES):
            route = source[ROUTE].service[0].options.SerializeToString()
            self.assertIn(unspaced("F8 D7 02 01"), route)
            self.assertIn(unspaced("90 D8 02 00"), route)
            mitigate = source[MITIGATE].service[0].options.SerializeToString()
            self.assertIn(unspaced("F8 D7 02 01"), mitigate)
            self.assertIn(unspaced("90 D8 02 02"), mitigate)

    def test_registered_descriptions_equal_the_compilers(self):
        for path in NEW + [FLOWSPEC_RULES, MIT_DIR + "a10.proto", MIT_DIR + "types.proto"]:
            with self.subTest(path=path):
                self.assertEqual(registered()[path], ENTRIES[path])
        # The compressed copy that every type of a file yields holds the same description.
        path, gz = out("descriptor", BGP + "DeviceAdverts").splitlines()
        self.assertEqual(path, "path 37")
        got = zlib.decompress(unspaced(gz.split(" ", 1)[1]), 16 + zlib.MAX_WBITS)
        self.assertEqual(descriptor_pb2.FileDescriptorProto.FromString(got), ENTRIES[ROUTE])


class Declarations(unittest.TestCase):
    def numbers(self, path, dotted):
        return [f.number for f in find(path, dotted).field]

    def test_field_orders_and_names(self):
        upd = [l.split() for l in out("fields", BGP + "FlowspecUpdate").splitlines()]
        self.assertEqual([int(f[0]) for f in upd],
                         [1, 2, 3, 6, 7] + list(range(11, 22)) + [8, 4, 5])
        self.assertEqual(upd[5][2:], ["rate_bytes", BGP + "FlowspecActionTrafficRateBytes",
                                      "oneof", "action", "json=rateBytes"])
        self.assertEqual([f.name for f in find(ROUTE, "FlowspecAction").field][6:8],
                         ["action_type", "rt_copy"])
        for dotted, name in [("NumericFormula", "or"), ("FragmentPredicateGroup", "and"),
                             ("TCPFlagsPredicate", "operator")]:
            f = find(ROUTE, dotted).field[0]
            self.assertEqual((f.name, f.json_name), (name, name))
        cases = [
            (MITIGATE, "StartResponse", [5, 1, 2, 3, 4]),
            (MITIGATE, "Event", [1, 2, 9, 3, 4, 5, 6, 7, 8]),
            (MITIGATE, "Goal", [1, 2, 5, 3, 4]),
            (MIT_DIR + "radware.proto", "MitigationMethodRadware", [1, 20, 3, 10, 4, 5, 6, 7, 8, 9]),
            (MIT_DIR + "flowspec.proto", "MitigationMethodFlowspec",
             [1, 2, 3, 4, 5, 20] + list(range(6, 12)) + list(range(13, 20))),
            (MIT_DIR + "method.proto", "Method", [2, 1, 20, 3, 4, 5, 6, 7, 11, 15, 8, 9, 10, 12, 13]),
            (MIT_DIR + "platform.proto", "Platform", [2, 1, 20, 3, 4, 5, 6, 7, 15, 9, 12, 13, 14]),
            (MIT_DIR + "platform.proto", "PlatformStatus", [1, 2, 3, 10, 11, 4, 5, 6, 7, 8, 9]),
        ]
        for path, dotted, numbers in cases:
            with self.subTest(dotted=dotted):
                self.assertEqual(self.numbers(path, dotted), numbers)
        # The optional mark: a synthetic oneof of its own, where a plain message field has none.
        start = find(MITIGATE, "StartRequest")
        failsafe = next(f for f in start.field if f.name == "failsafe")
        event = next(f for f in start.field if f.name == "event")
        self.assertTrue(failsafe.proto3_optional)
        self.assertEqual(start.oneof_decl[failsafe.oneof_index].name, "_failsafe")
        self.assertFalse(event.HasField("oneof_index"))

    def test_enum_orders_and_undeclared_numbers(self):
        self.assertEqual(out("enum", BGP + "AdvertStatus").split()[6:],
                         ["ADVERT_STATUS_NO_SESSION", "4", "ADVERT_STATUS_FAILED", "3"])
        self.assertEqual(out("enum", BGP + "AdvertStatus", "3", "4").split(),
                         ["ADVERT_STATUS_FAILED", "ADVERT_STATUS_NO_SESSION"])
        self.assertEqual(out("enum", MR + "Select").split(),
                         ["SELECT_UNSPECIFIED", "0", "SELECT_FIRST", "1", "SELECT_RULES", "4",
                          "SELECT_ALL", "3", "SELECT_DAMAGE", "2"])
        self.assertEqual(out("enum", MR + "Select", "5", "2").split(), ["5", "SELECT_DAMAGE"])
        cases = [
            (T6_FILES[2], "SortingConfig.Field.By", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 101, 102, 103]),
            (MIT_DIR + "flowspec.proto", "PredicateOperator", list(range(7))),
            (MIT_DIR + "radware.proto", "MitigationMethodRadware.TransportProtocol", list(range(5))),
            (MIT_DIR + "platform.proto", "PlatformStatusHealth", list(range(4))),
        ]
        for path, dotted, numbers in cases:
            with self.subTest(dotted=dotted):
                self.assertEqual([v.number for v in find(path, dotted).value], numbers)
        self.assertEqual([v.name for v in find(MIT_DIR + "radware.proto",
                                               "MitigationMethodRadware.TransportProtocol").value],
                         ["none", "tcp", "udp", "icmp", "other"])

    def test_nested_type_orders_and_paths(self):
        self.assertEqual(
            [m.name for m in find(MIT_DIR + "radware.proto",
                                  "MitigationPlatformStatusRadware").nested_type],
            ["RecentlyStartedMitigationsEntry", "RecentlyStoppedMitigationsEntry",
             "RecentlyStoppedMitigationsByCidrEntry", "OngoingProtection", "PendingAction"])
        self.assertEqual(
            [m.name for m in find(MIT_DIR + "cfmt.proto", "MitigationPlatformStatusCFMT").nested_type],
            ["CFMTPrefix", "IPPrefix", "BGPPrefix"])
        match = find(ROUTE, "FlowspecMatch")
        self.assertEqual([(r.start, r.end) for r in match.reserved_range], [(4, 5)])
        self.assertEqual(list(match.reserved_name), [])
        cases = [(MIT + "MitigationPlatformStatusRadware.PendingAction", "2 4"),
                 (MIT + "MitigationPlatformStatusRadware.RecentlyStartedMitigationsEntry", "2 0"),
                 (MIT + "MitigationMethodRadware.TransportProtocol", "0 0"),
                 (T6 + "SortingConfig.Field.By", "0 0 0")]
        for name, path in cases:
            with self.subTest(name=name):
                self.assertEqual(out("descriptor", name).splitlines()[0], "path " + path)

    def test_deprecated_fields(self):
        marked = []

        def walk(prefix, msg):
            for f in msg.field:
                if f.options.deprecated:
                    marked.append(prefix + msg.name + "." + f.name)
            for n in msg.nested_type:
                walk(prefix + msg.name + ".", n)

        for path in NEW:
            for m in registered()[path].message_type:
                walk("", m)
        self.assertEqual(sorted(marked), sorted([
            "FlowspecUpdate.inet", "FlowspecUpdate.terminal", "FlowspecUpdate.sample",
            "RTBHUpdate.inet",
            "MitigationPlatformStatusCFMT.can_auth", "MitigationPlatformStatusCFMT.auth_error",
            "MitigationPlatformStatusCFMT.prefixes",
            "MitigationPlatformStatusFlowspec.error",
            "MitigationPlatformStatusRadware.can_auth", "MitigationPlatformStatusRadware.auth_error",
            "MitigationPlatformStatusRadware.version_download_error",
            "MitigationPlatformStatusRadware.ongoing_protections_download_error",
            "MitigationPlatformStatusRadware.pending_actions_download_error",
            "MitigationPlatformStatusRTBH.error",
            "PlatformStatus.all_ok", "PlatformStatus.error"]))

    def test_patterns(self):
        pats = [l for l in out("patterns").splitlines() if "_RouteService_" in l]
        self.assertEqual(pats, [
            'pattern_RouteService_%s_0: ops [2 0, 2 1] pool ["routes", "%s"] verb ""' % (m, m.lower())
            for m in ("Announce", "Withdraw", "List")])


class Bytes(unittest.TestCase):
    # (type, file, text, wire written out by hand); protoc's encoder must agree.
    CASES = [
        (MR + "Goal", MITIGATE, "traffic: 0.5", "15 00 00 00 3F"),
        (MR + "StopRequest", MITIGATE, "go: true", "28 01"),
        (MR + "StopRequest", MITIGATE, "go: false", ""),
        (MR + "Algo", MITIGATE, "dim_map {}", "52 00"),
        (T6 + "PaginationInfo", T6_FILES[1], "total_count: 0", "08 00"),
        (T6 + "PaginationInfo", T6_FILES[1], "has_more_results: false", "10 00"),
        (T6 + "MitigationTarget", T6_FILES[0], 'ip_cidr: ""', "0A 00"),
        (MIT + "MitigationPlatformRTBH", MIT_DIR + "rtbh.proto", "devices: [1, 2]",
         "42 02 01 02"),
        (MIT + "MitigationPlatformAdaptiveFlowspec", MIT_DIR + "adaptive_flowspec.proto",
         "devices: [1, 2]", "0A 02 01 02"),
        (MIT + "MitigationMethodAdaptiveFlowspec", MIT_DIR + "adaptive_flowspec.proto",
         "template {}", "22 00"),
        (MIT + "MitigationPlatformStatusRTBH", MIT_DIR + "rtbh.proto",
         "connected_to_device { key: -1 value: true }",
         "12 0D 08 FF FF FF FF FF FF FF FF FF 01 10 01"),
        (MIT + "FilteringActionDiscard", MIT_DIR + "flowspec.proto", "empty {}", "0A 00"),
        (MIT + "MitigationMethodFlowspec", MIT_DIR + "flowspec.proto",
         "ports { infer: true } discard {}", "82 01 00 A2 01 02 10 01"),
        (MIT + "MitigationMethodRadware", MIT_DIR + "radware.proto",
         'useProtocolFromDim: true protectedObjectName: "x"', "50 01 A2 01 01 78"),
        (MIT + "TargetCFMT", MIT_DIR + "cfmt.proto", "method {}", "12 00"),
        (MIT + "MitigationMethodCFMT", MIT_DIR + "cfmt.proto", "", ""),
        (MIT + "Method", MIT_DIR + "method.proto", 'id: 7 name: "n" description: "d"',
         "0A 01 6E 10 07 A2 01 01 64"),
        (MIT + "PlatformStatus", MIT_DIR + "platform.proto",
         'errors: "e" health: PLATFORM_STATUS_HEALTH_FAILING a10 {}', "22 00 52 01 65 58 03"),
        (MIT + "PlatformStatus", MIT_DIR + "platform.proto",
         "health: PLATFORM_STATUS_HEALTH_UNKNOWN", ""),
        (BGP + "FlowspecUpdate", ROUTE, "inet: \"4\" terminal: true sample: true",
         "1A 01 34 20 01 28 01"),
    ]

    def test_encoding_agrees_with_protoc(self):
        ours = batch(["encode %s %s" % (c[0], c[2]) for c in self.CASES])
        for (type_name, proto, text, want), got in zip(self.CASES, ours):
            with self.subTest(type_name=type_name, text=text):
                self.assertEqual(got, want)
                self.assertEqual(spaced(protoc("encode", type_name, proto, text.encode())), want)

    # (type, file, input, encoded again, protoc's reading or None): undeclared numbers and fields
    # survive, a oneof keeps the member read last.
    RECODE = [
        (BGP + "FlowspecMatch", ROUTE, "22 00", "22 00", '4: ""'),
        (BGP + "UpdateResult", ROUTE, "10 03", "10 03", "status: ADVERT_STATUS_FAILED"),
        (MR + "StartRequest", MITIGATE, "18 05", "18 05", "3: 5"),
        (MR + "StartRequest", MITIGATE, "38 05", "38 05", "select: 5"),
        (MR + "Algo", MITIGATE, "62 00 6A 00", "6A 00", "srcport {\n}"),
        (T6 + "PaginationInfo", T6_FILES[1], "08 05 10 01", "10 01", None),
        ("tarvex.alerting.types.v202303.PaginationInfo", "tarvex/alerting/types/v202303/types.proto",
         "08 05 10 01", "08 05 10 01", "total_count: 5\nhas_more_results: true"),
        (MIT + "Method", MIT_DIR + "method.proto", "22 00 3A 00", "3A 00", "rtbh {\n}"),
        (MIT + "MethodDeleteResponse", MIT_DIR + "method.proto", "08 01", "08 01", "1: 1"),
        (MIT + "MethodListRequest", MIT_DIR + "method.proto", "18 07", "1A 01 07", "types: 7"),
        (MIT + "Uint64Predicate", MIT_DIR + "flowspec.proto", "08 09", "08 09", "operator: 9"),
        (MIT + "MitigationMethodRadware", MIT_DIR + "radware.proto", "08 05", "08 05",
         "protocol: 5"),
    ]

    def test_decoding_keeps_what_it_does_not_know(self):
        ours = batch(["recode %s %s" % (c[0], c[2]) for c in self.RECODE])
        for (type_name, proto, data, want, theirs), got in zip(self.RECODE, ours):
            with self.subTest(type_name=type_name, data=data):
                self.assertEqual(got, want)
                if theirs is not None:
                    self.assertEqual(protoc("decode", type_name, proto, unspaced(data)).decode()
                                     .strip(), theirs)
        self.assertEqual(batch(["decode %sUpdateResult 10 03" % BGP, "decode %sStartRequest 38 05" % MR]),
                         ['status: ADVERT_STATUS_FAILED\t{"status":"ADVERT_STATUS_FAILED"}',
                          'select: 5\t{"select":5}'])


class Json(unittest.TestCase):
    # (type, text, the JSON object written); Python's reader writes the same object.
    CASES = [
        (MIT + "MitigationPlatformCFMT", 'accountID: "a"', {"accountID": "a"}),
        (MIT + "MitigationPlatformStatusCFMT", 'prefixes { account_id: "a" }',
         {"prefixes": [{"accountId": "a"}]}),
        (MIT + "MitigationPlatformStatusRadware",
         "recently_started_mitigations { key: -5 value { seconds: 1 } } "
         "recently_stopped_mitigations { key: 9 value {} }",
         {"recentlyStartedMitigations": {"-5": "1970-01-01T00:00:01Z"},
          "recentlyStoppedMitigations": {"9": "1970-01-01T00:00:00Z"}}),
        (MIT + "MitigationPlatformStatusFlowspec",
         "active_updates { key: 12 value { update { key: \"u\" } } } "
         "connected_to_device { key: 3 value: true }",
         {"activeUpdates": {"12": {"update": [{"key": "u"}]}}, "connectedToDevice": {"3": True}}),
        (MIT + "Platform", 'statusJSON: "{}" mitigationMethods: 4',
         {"statusJSON": "{}", "mitigationMethods": ["4"]}),
        (MIT + "PlatformStatusListRequest", "platform_ids: [1, -2]", {"platformIds": ["1", "-2"]}),
        (MIT + "PlatformStatus", "all_ok: true", {"allOk": True}),
        (MIT + "Method", 'ackRequired: true excludedIpCidrs: "10.0.0.0/8"',
         {"ackRequired": True, "excludedIpCidrs": ["10.0.0.0/8"]}),
        (MIT + "MitigationMethodFlowspec", 'destIpCidr { value: "x" } markDSCP { mark: 1 }',
         {"destIpCidr": {"value": "x"}, "markDSCP": {"mark": 1}}),
        (MIT + "MethodListRequest", "types: [adaptiveFlowspec, unknownType]",
         {"types": ["adaptiveFlowspec", "unknownType"]}),
        (BGP + "NumericFormula", "or { and { operator: NUMERIC_OP_EQUALS value: 6 } }",
         {"or": [{"and": [{"operator": "NUMERIC_OP_EQUALS", "value": "6"}]}]}),
        (BGP + "RouteServiceAnnounceRequest", "device_ids: 1 rtbh { inet_type: INET_TYPE_IPV6 }",
         {"deviceIds": ["1"], "rtbh": {"inetType": "INET_TYPE_IPV6"}}),
        (MR + "Event", 'zysql_where: "w" dim_map { key: "k" value: "v" } fps: 2',
         {"fps": "2", "dimMap": {"k": "v"}, "zysqlWhere": "w"}),
        (T6 + "SortingConfig", "fields { by: BY_NAME order: ORDER_DESCENDING }",
         {"fields": [{"by": "BY_NAME", "order": "ORDER_DESCENDING"}]}),
        (T6 + "MitigationTarget", "adaptive_flowspec { value { key: \"k\" value: \"v\" } }",
         {"adaptiveFlowspec": {"value": {"k": "v"}}}),
    ]

    def test_names_and_map_keys(self):
        wires = batch(["encode %s %s" % (c[0], c[1]) for c in self.CASES])
        answers = batch(["decode %s %s" % (c[0], w) for c, w in zip(self.CASES, wires)] +
                        ["encode %s %s" % (c[0], json.dumps(c[2])) for c in self.CASES])
        n = len(self.CASES)
        for (type_name, text, want), wire, decoded, from_json in zip(
                self.CASES, wires, answers[:n], answers[n:]):
            with self.subTest(type_name=type_name):
                self.assertEqual(json.loads(decoded.split("\t")[1]), want)
                msg = py_class(type_name).FromString(unspaced(wire))
                self.assertEqual(json.loads(json_format.MessageToJson(msg)), want)
                # The JSON form reads back to the same bytes.
                self.assertEqual(from_json, wire)

    def test_secrets_masked_in_text_only(self):
        cases = [(MIT + "MitigationPlatformRadware", "password"),
                 (MIT + "MitigationPlatformCFMT", "apiPassword"),
                 (MIT + "MitigationPlatformCFMT", "apiToken")]
        wires = batch(['encode %s %s: "s3cret"' % c for c in cases])
        decoded = batch(["decode %s %s" % (c[0], w) for c, w in zip(cases, wires)])
        for (type_name, field), wire, answer in zip(cases, wires, decoded):
            with self.subTest(field=field):
                self.assertIn(spaced(b"s3cret"), wire)
                text, js = answer.split("\t")
                self.assertEqual(text, '%s: "*****"' % field)
                self.assertEqual(json.loads(js), {field: "s3cret"})


# Sample values for the well-known types: valid in every form (JSON included).


class PythonReader(unittest.TestCase):
    def test_every_message_both_ways(self):
        samples = []
        for path in NEW:
            for d in all_messages(POOL, path):
                oneofs = [o for o in d.oneofs if not (o.name.startswith("_") and len(o.fields) == 1)]
                for variant in range(max([len(o.fields) for o in oneofs] + [1])):
                    msg = FACTORY.GetPrototype(d)()
                    fill(msg, variant, 3)
                    samples.append((d, variant, msg))
        self.assertGreater(len(samples), 150)
        requests = []
        for d, _, msg in samples:
            requests.append("encode %s %s" % (d.full_name,
                                              text_format.MessageToString(msg, as_one_line=True)))
            requests.append("recode %s %s" % (d.full_name, msg.SerializeToString().hex()))
            requests.append("decode %s %s" % (d.full_name, msg.SerializeToString().hex()))
        answers = batch(requests)
        for i, (d, variant, msg) in enumerate(samples):
            with self.subTest(type_name=d.full_name, variant=variant):
                written, recoded, decoded = answers[3 * i:3 * i + 3]
                # C++ writes, Python reads.
                self.assertEqual(FACTORY.GetPrototype(d).FromString(unspaced(written)), msg)
                # Python writes, C++ reads.
                self.assertEqual(recoded, spaced(msg.SerializeToString()))
                self.assertEqual(json.loads(decoded.split("\t")[1]),
                                 json.loads(json_format.MessageToJson(msg)))


if __name__ == "__main__":
    unittest.main(verbosity=1)
