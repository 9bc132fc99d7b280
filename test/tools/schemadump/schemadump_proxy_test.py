"""schemadump on the agent-proxy API package (tarvex.zyagent.proxy.v202312) against independent
readers: protoc's encoder and raw decoder, the compiler's descriptor set, and Python's protobuf
runtime built from the same .proto files.

Usage: schemadump_proxy_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import base64
import json
import unittest
import zlib

# The shared helpers (schemadump, protoc, hex, one schemadump process per batch); they read the
# same five arguments.
import schemadump_agent_mgmt_test as mgmt
import schemadump_cap_test as cap
from google.protobuf import descriptor_pb2, json_format

dump, out, protoc, batch = cap.dump, cap.out, cap.protoc, mgmt.batch
spaced, unspaced = cap.spaced, cap.unspaced

P = "tarvex.zyagent.proxy.v202312."
DIR = "tarvex/zyagent/proxy/v202312/"
ORDER = [DIR + f for f in (
    "device_profile.proto", "http_proxy.proto", "zyagent.proto", "zydns.proto", "zydummy.proto",
    "zymeta.proto", "zyptr.proto", "zysnmp.proto", "zysqueegee.proto", "scamper.proto",
    "liveprobe.proto", "mcp_proto.proto", "pprof.proto", "tollen.proto")]
OURS = "schemas_tarvex_zyagent_proxy_v202312"


def compiler_entries():
    entries = {}
    for lib in mgmt.DESCSETS + [OURS]:
        s = descriptor_pb2.FileDescriptorSet()
        with open("%s/%s.descset" % (cap.GEN, lib), "rb") as f:
            s.ParseFromString(f.read())
        for fdp in s.file:
            entries[fdp.name] = fdp
    return entries


ENTRIES = compiler_entries()


POOL, FACTORY = mgmt.python_pool(ENTRIES)


def py_message(type_name):
    return FACTORY.GetPrototype(POOL.FindMessageTypeByName(type_name))()


def proto_of(type_name):
    return POOL.FindMessageTypeByName(type_name).file.name


class Registration(unittest.TestCase):
    def test_fourteen_files_in_order_after_their_imports(self):
        files = out("files").split()
        ours = [f for f in files if f.startswith(DIR)]
        self.assertEqual(ours, ORDER)
        pos = {f: i for i, f in enumerate(files)}
        for name in ORDER:
            for dep in ENTRIES[name].dependency:
                self.assertLess(pos[dep], pos[name], "%s before %s" % (dep, name))

    # (file, messages, enums, service, methods; streaming kinds by method)
    COUNTS = [
        ("device_profile.proto", 2, 0, "DeviceProfileSubscriberService", 1, {}),
        ("http_proxy.proto", 4, 0, "HttpProxyService", 1, {}),
        ("zyagent.proto", 33, 0, "ZyagentService", 13, {"StreamTest": " server_streaming"}),
        ("zydns.proto", 3, 0, "ZydnsService", 1, {}),
        ("zydummy.proto", 16, 0, "ZydummyService", 5,
         {"ClientStream": " client_streaming", "ServerStream": " server_streaming",
          "BidiStream": " client_streaming server_streaming"}),
        ("zymeta.proto", 0, 0, "ZymetaService", 0, {}),
        ("zyptr.proto", 2, 0, "ZyptrService", 1, {}),
        ("zysnmp.proto", 6, 0, "ZYSNMPService", 3, {}),
        ("zysqueegee.proto", 4, 0, "ZysqueegeeService", 2, {}),
        ("liveprobe.proto", 2, 0, "LiveProbeService", 1, {}),
        ("mcp_proto.proto", 4, 0, "McpProxyService", 1, {"McpProxy": " server_streaming"}),
        ("pprof.proto", 11, 0, "PprofService", 5, {}),
        ("tollen.proto", 42, 4, "TollenService", 18, {}),
        ("scamper.proto", 25, 0, "ScamperService", 2, {}),
    ]

    def test_counts_services_and_methods(self):
        ours = batch(*[("file", DIR + c[0]) for c in self.COUNTS])
        totals = [0, 0, 0]
        for (name, messages, enums, service, methods, streaming), got in zip(self.COUNTS, ours):
            with self.subTest(file=name):
                lines = got.splitlines()
                self.assertEqual(lines[:3], ["messages %d" % messages, "enums %d" % enums,
                                             "service %s%s methods %d" % (P, service, methods)])
                listed = [l.split() for l in lines[3:]]
                self.assertTrue(all(l[0] == "method" for l in listed), listed)
                kinds = {l[1]: "".join(" " + k for k in l[4:]) for l in listed}
                self.assertEqual({k: v for k, v in kinds.items() if v}, streaming)
                # Method paths are the package's service name and the method's, as the compiler
                # has them.
                fdp = ENTRIES[DIR + name]
                self.assertEqual([l[1] for l in listed], [m.name for m in fdp.service[0].method])
                totals = [totals[0] + messages, totals[1] + enums, totals[2] + methods]
        self.assertEqual(totals, [154, 4, 54])

    def test_services_found_by_name(self):
        tollen, meta, ping = batch(("owner", P + "TollenService"), ("owner", P + "ZymetaService"),
                                    ("owner", P + "ScamperCommand.Ping"))
        self.assertEqual(tollen.strip(), DIR + "tollen.proto")
        self.assertEqual(meta.strip(), DIR + "zymeta.proto")
        self.assertEqual(ping.strip(), DIR + "scamper.proto")
        missing = dump("owner", P + "NoSuchService", check=False)
        self.assertEqual((missing.returncode, missing.stdout), (1, b""))

    def test_zymeta_declares_the_service_alone(self):
        fds = descriptor_pb2.FileDescriptorSet.FromString(dump("descset").stdout)
        meta = [f for f in fds.file if f.name == DIR + "zymeta.proto"][0]
        self.assertEqual((len(meta.message_type), len(meta.enum_type)), (0, 0))
        self.assertEqual([(s.name, len(s.method)) for s in meta.service], [("ZymetaService", 0)])


class Descriptors(unittest.TestCase):
    def test_index_paths(self):
        cases = [(P + "GetAsyncResultResponse", "33"), (P + "GNMIEncoding", "2"),
                 (P + "GetComponentStateResponse.Snapshot", "29 0"),
                 (P + "SNMPv3AuthenticationType", "0"), (P + "GNMICFormat", "3"),
                 (P + "SNMPv3Authentication", "0"), (P + "PollLegacyMetadataResponse", "41"),
                 (P + "ScamperCommand.Adhoc", "3 0"), (P + "ScamperCommand.Ping", "3 1"),
                 (P + "RunScamperCommandResponse.Result", "4 7"),
                 (P + "ScamperCommandResult.Ping", "5 0"),
                 (P + "DebugResponse.FilesEntry", "5 0"),
                 (P + "ErrorBehavior.SetResponseHeadersEntry", "5 0"),
                 (P + "HttpProxyResponse.HeadersEntry", "1 0"), (P + "Profile", "10"),
                 (P + "PollAsyncRequest", "2"), (P + "ExecuteCommandResponse", "3"),
                 (P + "RunAsyncTestRequest", "0"), (P + "ResolveAddressesResponse", "1"),
                 (P + "Interface", "2"), (P + "DeviceProfileNotificationResponse", "1")]
        ours = batch(*[("descriptor", name) for name, _ in cases])
        for (name, want), got in zip(cases, ours):
            with self.subTest(name=name):
                self.assertEqual(got.splitlines()[0], "path " + want)

    def test_gunzipped_copies_equal_the_compilers_entries(self):
        raw = {descriptor_pb2.FileDescriptorProto.FromString(r).name: r
               for r in cap.raw_entries(OURS)}
        first = {"device_profile.proto": "DeviceProfileNotificationRequest",
                 "http_proxy.proto": "HttpProxyRequest", "zyagent.proto": "HealthResponse",
                 "zydns.proto": "Interface", "zydummy.proto": "EchoRequest",
                 "zyptr.proto": "ResolveAddressesRequest", "zysnmp.proto": "PollAsyncRequest",
                 "zysqueegee.proto": "ExecuteCommandRequest", "scamper.proto": "ScamperCommand",
                 "liveprobe.proto": "RunAsyncTestRequest", "mcp_proto.proto": "McpProxyResponse",
                 "pprof.proto": "Profile", "tollen.proto": "GNMICFormat"}
        ours = batch(*[("descriptor", P + t) for t in first.values()])
        for name, got in zip(first, ours):
            with self.subTest(name=name):
                gz = unspaced(got.splitlines()[1].split(" ", 1)[1])
                self.assertEqual(gz[:3], b"\x1f\x8b\x08")
                self.assertEqual(zlib.decompress(gz, 16 + zlib.MAX_WBITS), raw[DIR + name])


class Bytes(unittest.TestCase):
    # (type, text, wire): the wire written out by hand, checked against schemadump, protoc's
    # encoder and Python's runtime.
    CASES = [
        (P + "ScamperCommand.Ping", "ttl {}", "42 00"),
        (P + "ScamperCommand.Ping", "ttl { value: 0 } mtu { value: 9 }", "42 00 4A 02 08 09"),
        (P + "ScamperCommand.Ping", "", ""),
        (P + "ScamperCommand.Trace", "const_payload { value: false }", "92 01 00"),
        (P + "ScamperCommand", "trace {}", "1A 00"),
        (P + "ScamperCommand", 'adhoc { command: "c" args: "a" }', "12 06 0A 01 63 12 01 61"),
        (P + "ScamperCommand", "", ""),
        (P + "PollAsyncRequest", 'device_id: "d" priority: 2 table {}',
         "0A 01 64 10 02 22 00"),
        (P + "PollAsyncRequest", 'device_id: "d" priority: 2', "0A 01 64 10 02"),
        (P + "GnmiSubscribeOnceRequest",
         'device: "d" encoding: GNMI_ENCODING_JSON path: "p" format: GNMIC_FORMAT_JSON',
         "0A 01 64 10 01 1A 01 70 20 01"),
        (P + "GnmiSubscribeOnceAsyncRequest",
         'device: "d" encoding: GNMI_ENCODING_JSON path: "p" format: GNMIC_FORMAT_JSON',
         "0A 01 64 12 01 70 18 01 20 01"),
        (P + "GnmiSubscribeOnceRequest", "encoding: GNMI_ENCODING_JSON_IETF", "10 05"),
        (P + "HttpProxyResponse", "status_code: -1", "08" + " FF" * 9 + " 01"),
        (P + "McpProxyResponse", "status_code: -1", "08" + " FF" * 9 + " 01"),
        (P + "McpProxyResponse", "is_sse_event: true", "28 01"),
        (P + "McpProxyResponse", 'is_sse_event: false content_type: ""', ""),
        (P + "HttpProxyRequest", 'headers { key: "a" value: "b" }', "1A 06 0A 01 61 12 01 62"),
        (P + "ExecuteCommandRequest", "timeout {}", "1A 00"),
        (P + "ExecuteCommandRequest", "device_command {} timeout { seconds: 1 }",
         "0A 00 1A 02 08 01"),
        (P + "SnmpGetRequest", 'oid: "a" oids: "b"', "12 01 61 22 01 62"),
        (P + "SNMPv3Privacy", "protocol: SNM_PV3_PRIVACY_TYPE_AES256C", "08 07"),
        (P + "SNMPDiscoveryOptions", 'credential_name: "c"', "5A 01 63"),
        (P + "SNMPOptions", 'credential_name: "c"', "42 01 63"),
        (P + "RunDiagnosticRequest", "pcap: true ony_tags: \"t\"", "20 01 2A 01 74"),
        (P + "DiagnosticFileInfo", "size: -2", "20" + " FE" + " FF" * 8 + " 01"),
        (P + "GetDiskReservationResponse", 'size: "1G"', "0A 02 31 47"),
        (P + "GetPollResultResponse", 'completed: false error: false message: ""', ""),
        (P + "StartDiscoveryResponse", 'error: false reason: ""', ""),
        (P + "RunAsyncTestRequest", 'test_id: "t" targets: "x"', "0A 01 74 12 01 78"),
        (P + "MisbehaveRequest", "create_child_processes: 1 crash_after { seconds: 2 }",
         "2A 02 08 02 30 01"),
        (P + "ScamperCommandResult.Result", 'target: "t" ping {}', "0A 01 74 12 00"),
        (P + "RunScamperCommandResponse.Result", 'target: "t" ping {}', "0A 01 74 12 00"),
        (P + "RunScamperCommandResponse.Result",
         'adhoc { fields { key: "k" value { string_value: "v" } } }',
         "1A 0A 0A 08 0A 01 6B 12 03 1A 01 76"),
    ]

    def test_encoding_agrees_with_protoc_and_python(self):
        ours = batch(*[("encode", t, text) for t, text, _ in self.CASES])
        for (type_name, text, want), got in zip(self.CASES, ours):
            with self.subTest(type_name=type_name, text=text):
                self.assertEqual(got.strip(), want)
                self.assertEqual(
                    spaced(protoc("encode", text.encode(), type_name, proto_of(type_name))), want)
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(want))
                self.assertEqual(spaced(msg.SerializeToString()), want)

    # Every message without fields: no field listed, nothing written, and a field it does not
    # know kept as it came.
    EMPTY = ["RestartResponse", "DebugRequest", "ListDiagnosticFilesRequest",
             "ListNetworkInterfacesRequest", "GetDiskReservationRequest",
             "IncreaseDiskReservationResponse", "DecreaseDiskReservationResponse",
             "DeviceReloadResponse", "RequestConfigFetchResponse",
             "DeviceProfileNotificationResponse", "SetLogLevelResponse",
             "VerboseSNMPLoggingResponse", "ListInterfacesRequest", "MisbehaveResponse",
             "CmdlineRequest", "ProfilesRequest"]

    def test_messages_without_fields(self):
        ours = batch(*[c for name in self.EMPTY for c in (
            ("fields", P + name), ("encode", P + name, ""), ("recode", P + name, "08 01"))])
        for i, name in enumerate(self.EMPTY):
            with self.subTest(name=name):
                self.assertEqual([s.strip() for s in ours[3 * i:3 * i + 3]], ["", "", "08 01"])
                self.assertEqual(len(POOL.FindMessageTypeByName(P + name).fields), 0)
        declared = set()
        for name in ORDER:
            for m in ENTRIES[name].message_type:
                if not m.field and not m.nested_type:
                    declared.add(m.name)
        self.assertEqual(declared, set(self.EMPTY))

    # (type, input, written back): the member read last of a oneof, undeclared enum numbers,
    # both of two fields that stand side by side.
    REENCODED = [
        (P + "ScamperCommand", "0A 00 1A 00", "1A 00"),
        (P + "ScamperCommand", "1A 00 0A 02 42 00", "0A 02 42 00"),
        (P + "PollAsyncRequest", "1A 00 22 00", "22 00"),
        (P + "RunScamperCommandResponse.Result", "12 00 1A 00", "1A 00"),
        (P + "SNMPv3Privacy", "08 09", "08 09"),
        (P + "GnmiSubscribeOnceRequest", "20 63", "20 63"),
        (P + "RunScamperCommandResponse", "0A 00 12 00", "0A 00 12 00"),
        (P + "SnmpGetRequest", "22 01 62 12 01 61", "12 01 61 22 01 62"),
        (P + "DebugResponse", "2A 01 61", "2A 01 61"),  # number 5 is not declared
    ]

    def test_reencoded_as_python_writes_them(self):
        ours = batch(*[("recode", t, wire) for t, wire, _ in self.REENCODED])
        for (type_name, wire, want), got in zip(self.REENCODED, ours):
            with self.subTest(type_name=type_name, wire=wire):
                self.assertEqual(got.strip(), want)
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(wire))
                self.assertEqual(spaced(msg.SerializeToString()), want)

    def test_read_back(self):
        # (type, wire, text, JSON)
        cases = [
            (P + "PollAsyncRequest", "1A 00 22 00", "table { }", {"table": {}}),
            (P + "SNMPv3Privacy", "08 09", "protocol: 9", {"protocol": 9}),
            (P + "GnmiSubscribeOnceRequest", "0A 01 64", 'device: "d"', {"device": "d"}),
            (P + "ScamperCommand.Ping", "42 00", "ttl { }", {"ttl": 0}),
            (P + "ExecuteCommandRequest", "1A 00", "timeout { }", {"timeout": "0s"}),
            (P + "SnmpGetRequest", "12 01 61 22 01 62", 'oid: "a" oids: "b"',
             {"oid": "a", "oids": ["b"]}),
            (P + "RunScamperCommandResponse.Result", "0A 01 74 22 00", 'target: "t" trace { }',
             {"target": "t", "trace": {}}),
        ]
        ours = batch(*[("decode", t, wire) for t, wire, _, _ in cases])
        for (type_name, wire, text, js), got in zip(cases, ours):
            with self.subTest(type_name=type_name, wire=wire):
                got_text, got_js = got.splitlines()
                self.assertEqual((got_text, json.loads(got_js)), (text, js))
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(wire))
                self.assertEqual(json.loads(json_format.MessageToJson(msg)), js)

    def test_raw_fields_of_what_schemadump_writes(self):
        cases = [
            (P + "GnmiSubscribeOnceRequest", 'encoding: GNMI_ENCODING_JSON path: "p"',
             '2: 1\n3: "p"\n'),
            (P + "GnmiSubscribeOnceAsyncRequest", 'encoding: GNMI_ENCODING_JSON path: "p"',
             '2: "p"\n3: 1\n'),
            (P + "ScamperCommand", "ping { ttl {} }", '1 {\n  8: ""\n}\n'),
            (P + "HttpProxyResponse", "status_code: -1", "1: 18446744073709551615\n"),
            (P + "ExecuteCommandRequest", "timeout {}", '3: ""\n'),
        ]
        ours = batch(*[("encode", t, text) for t, text, _ in cases])
        for (type_name, text, want), got in zip(cases, ours):
            with self.subTest(type_name=type_name, text=text):
                self.assertEqual(protoc("decode_raw", unspaced(got.strip())).decode(), want)


class Json(unittest.TestCase):
    # (type, text, JSON written)
    CASES = [
        (P + "RunDiagnosticRequest", 'ony_tags: "a" ony_groups: "b" ignore_skipped: true',
         {"onyTags": ["a"], "onyGroups": ["b"], "ignoreSkipped": True}),
        (P + "TestConnectionRequest", 'snmp_ip: "192.0.2.1"', {"snmpIp": "192.0.2.1"}),
        (P + "SnmpGetResponse", 'logs: "\\001\\002" pcap: "\\377"',
         {"logs": base64.b64encode(b"\x01\x02").decode(),
          "pcap": base64.b64encode(b"\xff").decode()}),
        (P + "GnmiSubscribeOnceRequest", "format: GNMIC_FORMAT_PROTOJSON",
         {"format": "GNMIC_FORMAT_PROTOJSON"}),
        (P + "SNMPv3Authentication", "protocol: SNM_PV3_AUTHENTICATION_TYPE_SHA512",
         {"protocol": "SNM_PV3_AUTHENTICATION_TYPE_SHA512"}),
        (P + "GetAsyncResultResponse", 'result_chunk: "x" total_size: 7',
         {"resultChunk": "x", "totalSize": 7}),
        (P + "DiagnosticFileInfo", "size: 5 modified_at { seconds: 1 }",
         {"size": "5", "modifiedAt": "1970-01-01T00:00:01Z"}),
        (P + "DebugResponse", 'files { key: "f" value: "\\000" } metadata { key: "k" value: "v" }',
         {"files": {"f": "AA=="}, "metadata": {"k": "v"}}),
        (P + "GetComponentStateRequest", "max_snapshots: 3", {"maxSnapshots": 3}),
        (P + "McpProxyResponse", 'status_code: 200 is_sse_event: true content_type: "t"',
         {"statusCode": 200, "isSseEvent": True, "contentType": "t"}),
        (P + "ScamperCommand.Ping", "icmp_sum { value: 1 } record_route { value: false }",
         {"icmpSum": 1, "recordRoute": False}),
        (P + "RunScamperCommandResponse.TraceHop", "icmp_q_ttl: 1 icmpext { ie_cn: 2 }",
         {"icmpQTtl": 1, "icmpext": [{"ieCn": 2}]}),
        (P + "ScamperCommandResult.MPLSLabel", "mpls_s: 1", {"mplsS": 1}),
        (P + "RunAsyncTestRequest", 'test_id: "t"', {"testId": "t"}),
        (P + "ResolveAddressesRequest", 'ip_addresses: "a"', {"ipAddresses": ["a"]}),
        (P + "EchoResponse", 'message: "m" metadata { key: "k" value { values: "v" } }',
         {"message": "m", "metadata": {"k": {"values": ["v"]}}}),
        (P + "LookupRequest", "gc_before_heap: true", {"gcBeforeHeap": True}),
    ]

    def test_written_with_json_names(self):
        wires = [got.strip() for got in batch(*[("encode", t, text) for t, text, _ in self.CASES])]
        decoded = batch(*[("decode", t, w) for (t, _, _), w in zip(self.CASES, wires)])
        for (type_name, text, js), got in zip(self.CASES, decoded):
            with self.subTest(type_name=type_name):
                self.assertEqual(json.loads(got.splitlines()[1]), js)
                msg = py_message(type_name)
                json_format.Parse(json.dumps(js), msg)
                self.assertEqual(json.loads(json_format.MessageToJson(msg)), js)

    def test_json_read_back_into_the_same_bytes(self):
        # JSON in, the same wire as Python writes from that JSON.
        for type_name, _, js in self.CASES:
            if type_name.endswith("DebugResponse"):
                continue  # two map entries: their order on the wire is not fixed
            with self.subTest(type_name=type_name):
                msg = py_message(type_name)
                json_format.Parse(json.dumps(js), msg)
                got = out("encode", type_name, stdin=json.dumps(js).encode()).strip()
                self.assertEqual(got, spaced(msg.SerializeToString()))


class Declarations(unittest.TestCase):
    def test_fields_in_declaration_order(self):
        cases = [
            (P + "RunDiagnosticRequest", [1, 2, 3, 5, 6, 4, 7, 10, 11, 12]),
            (P + "MisbehaveRequest", [1, 2, 3, 4, 6, 5, 7, 8, 9]),
            (P + "RunScamperCommandResponse.Result", [2, 3, 4, 1]),
            (P + "ScamperCommandResult.Result", [2, 3, 4, 1]),
            (P + "ScamperCommand", [1, 2, 3]),
            (P + "DebugResponse", [1, 2, 3, 4, 9, 10]),
            (P + "GnmiSubscribeOnceAsyncRequest", [1, 2, 3, 4]),
        ]
        ours = batch(*[("fields", t) for t, _ in cases])
        for (type_name, numbers), got in zip(cases, ours):
            with self.subTest(type_name=type_name):
                self.assertEqual([int(l.split()[0]) for l in got.splitlines()], numbers)
                py = POOL.FindMessageTypeByName(type_name)
                self.assertEqual([f.number for f in py.fields], numbers)

    def test_field_kinds(self):
        result, poll, request, profile, debug = [got.splitlines() for got in batch(
            ("fields", P + "RunScamperCommandResponse.Result"), ("fields", P + "PollAsyncRequest"),
            ("fields", P + "GnmiSubscribeOnceRequest"),
            ("fields", P + "DeviceProfileNotificationRequest"), ("fields", P + "DebugResponse"))]
        self.assertEqual(result, [
            "2 singular ping %sRunScamperCommandResponse.Ping oneof result_type json=ping" % P,
            "3 singular adhoc google.protobuf.Struct oneof result_type json=adhoc",
            "4 singular trace %sRunScamperCommandResponse.Trace oneof result_type json=trace" % P,
            "1 singular target string json=target"])
        self.assertEqual(poll[2:], [
            "3 singular group tarvex.nms.v202606.SNMPGroup oneof source json=group",
            "4 singular table tarvex.nms.v202606.SNMPTable oneof source json=table"])
        self.assertEqual(request[1], "2 singular encoding %sGNMIEncoding json=encoding" % P)
        self.assertEqual(profile, [
            "1 singular profile tarvex.nms.v202406.DeviceProfile json=profile"])
        self.assertEqual(debug[4:], [
            "9 map files %sDebugResponse.FilesEntry json=files" % P,
            "10 map metadata %sDebugResponse.MetadataEntry json=metadata" % P])

    def test_nested_declaration_order(self):
        def nested(type_name):
            return [m.name for m in POOL.FindMessageTypeByName(type_name).nested_types]
        self.assertEqual(nested(P + "ScamperCommand"), ["Adhoc", "Ping", "Trace"])
        family = ["Ping", "PingReply", "PingStats", "Trace", "TraceHop", "ICMPExt", "MPLSLabel",
                  "Result"]
        self.assertEqual(nested(P + "RunScamperCommandResponse"), family)
        self.assertEqual(nested(P + "ScamperCommandResult"), family)

    def test_only_oid_is_deprecated(self):
        fds = descriptor_pb2.FileDescriptorSet.FromString(dump("descset").stdout)
        tollen = [f for f in fds.file if f.name == DIR + "tollen.proto"][0]
        deprecated = ["%s.%s" % (m.name, f.name) for m in tollen.message_type for f in m.field
                      if f.options.deprecated]
        self.assertEqual(deprecated, ["SnmpGetRequest.oid"])

    def test_enums(self):
        listed = batch(*[("enum", P + e) for e in (
            "SNMPv3AuthenticationType", "SNMPv3PrivacyType", "GNMIEncoding", "GNMICFormat")])
        texts = batch(("enum", P + "SNMPv3PrivacyType", "9", "7"),
                      ("enum", P + "GNMIEncoding", "1", "5", "0"))
        values = [[tuple(l.split()) for l in got.splitlines()] for got in listed]
        self.assertEqual([len(v) for v in values], [8, 8, 6, 7])
        self.assertEqual(values[0][1], ("SNM_PV3_AUTHENTICATION_TYPE_NO_AUTH", "1"))
        self.assertEqual(values[1][-1], ("SNM_PV3_PRIVACY_TYPE_AES256C", "7"))
        self.assertEqual(values[2][-1], ("GNMI_ENCODING_JSON_IETF", "5"))
        self.assertEqual(values[3][2], ("GNMIC_FORMAT_PROTOJSON", "2"))
        self.assertEqual([got.split() for got in texts], [
            ["9", "SNM_PV3_PRIVACY_TYPE_AES256C"],
            ["GNMI_ENCODING_JSON", "GNMI_ENCODING_JSON_IETF", "GNMI_ENCODING_UNSPECIFIED"]])


if __name__ == "__main__":
    unittest.main(verbosity=1)
