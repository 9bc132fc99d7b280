"""schemadump on the agent and device-management packages (zyagent v202401, nms v202406 and
v202606, deviceconf v202511, zyptr v202602) against independent readers: protoc's encoder and
decoder, the compiler's descriptor sets, and Python's protobuf runtime built from them.

Usage: schemadump_agent_mgmt_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import json
import unittest
import zlib

# The shared helpers (schemadump, protoc and hex) of the agent-API test; it reads the same five
# arguments.
import schemadump_cap_test as cap
from google.protobuf import (any_pb2, descriptor_pb2, descriptor_pool, duration_pb2, empty_pb2,
                             field_mask_pb2, json_format, message_factory, struct_pb2,
                             timestamp_pb2, wrappers_pb2)

dump, out, encode, protoc = cap.dump, cap.out, cap.encode, cap.protoc
spaced, unspaced, split_fields = cap.spaced, cap.unspaced, cap.split_fields

ZA = "tarvex.zyagent.v202401."
ZA12 = "tarvex.zyagent.v202312."
NMS6 = "tarvex.nms.v202406."
NMS = "tarvex.nms.v202606."
DC = "tarvex.deviceconf.v202511."
PTR = "tarvex.zyptr.v202602."

AGENT_CONFIG = "tarvex/zyagent/v202401/agent_config.proto"
AGENT_CAPS = "tarvex/zyagent/v202401/agent_capabilities.proto"
AGENT_STATE = "tarvex/zyagent/v202401/agent_state.proto"
CAPABILITY = "tarvex/zyagent/v202401/capability.proto"
CONFIG = "tarvex/zyagent/v202401/config.proto"
PROXY = "tarvex/zyagent/v202401/proxy.proto"
RESOURCES = "tarvex/zyagent/v202401/resources.proto"
TUNNEL = "tarvex/zyagent/v202401/tunnel.proto"
DEVICE_PROFILE = "tarvex/nms/v202406/device_profile.proto"
ZYSNMP = "tarvex/nms/v202606/zysnmp.proto"
NMS_INGEST = "tarvex/nms/v202606/nms_ingest.proto"
DEVICE = "tarvex/deviceconf/v202511/device.proto"
COMMAND = "tarvex/deviceconf/v202511/command.proto"
DC_CONFIG = "tarvex/deviceconf/v202511/config.proto"
SIGNATURE = "tarvex/deviceconf/v202511/signature.proto"
PTR_RESULT = "tarvex/zyptr/v202602/ptr_result.proto"
ZYPTR_SERVICE = "tarvex/zyptr/v202602/zyptr_service.proto"

DESCSETS = cap.DESCSETS + [
    "schemas_tarvex_zyagent_v202401", "schemas_tarvex_nms_v202406", "schemas_tarvex_nms_v202606",
    "schemas_tarvex_deviceconf_v202511", "schemas_tarvex_zyptr_v202602",
    # Imported by the policies of nms v202406, with what the alerting package imports in turn.
    "schemas_alerting_types_v202303", "schemas_alerting_backend_v0_alertproto",
    "schemas_alerting_types_v202506", "schemas_alerting_backend_v0_alertproto_mitigations",
    "schemas_zytbgp_v202501", "schemas_mitroute_v202212"]


def compiler_entries():
    entries = {}
    for lib in DESCSETS:
        s = descriptor_pb2.FileDescriptorSet()
        with open("%s/%s.descset" % (cap.GEN, lib), "rb") as f:
            s.ParseFromString(f.read())
        for fdp in s.file:
            entries[fdp.name] = fdp
    return entries


ENTRIES = compiler_entries()


def python_pool(entries=None):
    """A Python pool of the compiler's entries (this test's, or `entries`) with their imports,
    and a factory of its messages."""
    entries = ENTRIES if entries is None else entries
    pool = descriptor_pool.DescriptorPool()
    for mod in (any_pb2, descriptor_pb2, duration_pb2, empty_pb2, field_mask_pb2, struct_pb2,
                timestamp_pb2, wrappers_pb2):
        pool.AddSerializedFile(mod.DESCRIPTOR.serialized_pb)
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


def batch(*commands):
    """The output of each command, all run by one schemadump process; each must succeed."""
    script = "".join("\t".join(c) + "\n" for c in commands)
    chunks = out("script", stdin=script.encode()).split("\x1d")
    # The first chunk is the first command's output; each later one begins with the status line
    # of the command before it.
    results, statuses = [chunks[0]], []
    for chunk in chunks[1:]:
        status, rest = chunk.split("\n", 1)
        statuses.append(int(status))
        results.append(rest)
    assert statuses == [0] * len(commands), (commands, statuses, results)
    return results[:len(commands)]


_DESCSET = []


def registered_files():
    """schemadump's descset: every registered file as the runtime stores it (read once)."""
    if not _DESCSET:
        _DESCSET.append(descriptor_pb2.FileDescriptorSet.FromString(dump("descset").stdout))
    return _DESCSET[0]


class Bytes(unittest.TestCase):
    # (type, file, text, wire): the wire written out by hand, checked against schemadump,
    # protoc's encoder and Python's runtime.
    CASES = [
        (ZA + "HostResources", RESOURCES, "cpu_used_cores: 0", "11 " + "00 " * 7 + "00"),
        (ZA + "HostResources", RESOURCES, "", ""),
        (ZA + "ProcessResources", RESOURCES, "mem_used_bytes: 0", "10 00"),
        (ZA + "TelemetryConfig", AGENT_CONFIG, 'logs_endpoint: "" sentry_endpoint: ""', ""),
        (ZA + "TunnelFrame", TUNNEL, "keep_alive {}", "A2 06 00"),
        (ZA + "TunnelFrame", TUNNEL, "trailer {}", "32 00"),
        (ZA + "TunnelFrame", TUNNEL, "header {}", "2A 00"),
        (ZA + "TunnelFrame", TUNNEL, "stream_id: 1 data { end_stream: true }",
         "08 01 1A 02 10 01"),
        (ZA + "UnaryGrpcProxy.Values", PROXY, 'value: "a"', "0A 01 61"),
        (ZA + "MetadataValues", TUNNEL, 'values: "a"', "0A 01 61"),
        (ZA + "CapabilityCurrentState", AGENT_STATE, "crash_loop_count: 0", "80 01 00"),
        (ZA + "CapabilityCurrentState", AGENT_STATE, "crash_loop_count: -1",
         "80 01" + " FF" * 9 + " 01"),
        (ZA + "AgentCurrentState.AgentState", AGENT_STATE, "health_v2: AGENT_HEALTH_STATE_V2_DOWN",
         "80 02 F4 03"),
        (ZA + "AgentDesiredState.CapabilityState", AGENT_STATE,
         'capability { name: "a" } group { index: 1 } config { name: "c" }',
         "0A 03 0A 01 61 1A 03 0A 01 63 22 02 10 01"),
        (ZA + "AgentCapabilityGroup", AGENT_CAPS, "running_count: 1 standby_count: 2",
         "A0 01 01 A8 01 02"),
        (ZA + "AgentCapability", AGENT_CAPS, "enabled: false group_index: 0", ""),
        (ZA + "GetCapabilityReleaseRequest", CAPABILITY, 'semver: ""', "32 00"),
        (ZA + "GetCapabilityReleaseRequest", CAPABILITY, 'distro: "d" capability: "c"',
         "2A 01 63 3A 01 64"),
        (ZA + "GetCapabilityLatestReleasesRequest", CAPABILITY, 'distro: "d" capabilities: "c"',
         "2A 01 63 32 01 64"),
        (ZA + "Config", CONFIG, 'version: "v" runtime { binary: "b" }', "1A 03 1A 01 62 22 01 76"),
        (ZA + "DeleteConfigResponse", CONFIG, "", ""),
        (NMS6 + "AgentDeviceProfileVersion", DEVICE_PROFILE, 'company_id: "7"', "1A 01 37"),
        (NMS6 + "ListAgentDeviceProfileVersionRequest", DEVICE_PROFILE, "", ""),
        (NMS + "TablePollingDetails", ZYSNMP, "index_discovery_column: 0", "18 00"),
        (NMS + "TableColumnSet", ZYSNMP, "columns: 1 columns: 300", "12 03 01 AC 02"),
        (NMS + "SNMPSource", ZYSNMP, "priority: 2 table {}", "10 02 22 00"),
        (NMS + "SNMPColumn", NMS_INGEST, 'values: "" values: ""', "1A 00 1A 00"),
        (NMS + "SNMPColumn", NMS_INGEST, "sys_uptime: 1 sys_uptime: 2", "22 02 01 02"),
        (NMS + "IngestSNMPResponse", NMS_INGEST, "", ""),
        (PTR + "PtrResult", PTR_RESULT, "ttl: -1", "20" + " FF" * 9 + " 01"),
        (PTR + "PtrResult", PTR_RESULT, "ttl: 0", ""),
        (PTR + "UpdateAddressNamesResponse", ZYPTR_SERVICE, "", ""),
        (DC + "CommandResult", COMMAND, 'success: false output: ""', ""),
        (DC + "Snapshot", DC_CONFIG, 'config_data: "\\303("', "32 02 C3 28"),
        (DC + "Snapshot", DC_CONFIG, "platform: DEVICE_PLATFORM_UBIQUITI_EDGEOS", "60 13"),
        (DC + "MessageSignature", SIGNATURE, "algorithm: SIGNATURE_ALGORITHM_ECDSA_SHA256",
         "18 01"),
    ]

    def test_encoding_agrees_with_protoc_and_python(self):
        ours = batch(*[("encode", t, text) for t, _, text, _ in self.CASES])
        for (type_name, proto, text, want), got in zip(self.CASES, ours):
            with self.subTest(type_name=type_name, text=text):
                self.assertEqual(got.strip(), want)
                self.assertEqual(spaced(protoc("encode", text.encode(), type_name, proto)), want)
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(want))
                self.assertEqual(spaced(msg.SerializeToString()), want)

    # (type, input, what is written back): undeclared numbers kept as unknown fields, oneof
    # members read last, undeclared enum numbers, the unpacked form of packed lists.
    REENCODED = [
        (ZA + "AgentConfig", "18 05", "18 05"),
        (ZA + "AgentCurrentState", "08 01", "08 01"),
        (ZA + "AgentCurrentState.AgentState", "80 02 FA 01", "80 02 FA 01"),
        (ZA + "ConfigLayer", "10 07", "10 07"),
        (ZA + "DeleteConfigResponse", "0A 01 61", "0A 01 61"),
        (ZA + "TunnelFrame", "1A 00 3A 00", "3A 00"),
        (ZA + "TunnelFrame", "40 01", "40 01"),
        (ZA + "KeepAliveFrame", "10 07 18 07", "10 07 18 07"),
        (NMS6 + "DeviceProfile", "22 00", "22 00"),
        (NMS6 + "DeviceProfileRelease", "12 00", "12 00"),
        (NMS + "SNMPAuthOptions", "0A 00 12 00", "12 00"),
        (NMS + "SNMPPollingOptions", "08 01", "08 01"),
        (NMS + "SNMPTable", "18 09", "18 09"),
        (NMS + "TableColumnSet", "10 01 10 02", "12 02 01 02"),
        (NMS + "SNMPColumn", "20 01 20 02", "22 02 01 02"),
        (NMS + "SNMPBatch", "1A 00", "1A 00"),
        (DC + "MessageSignature", "0A 00", "0A 00"),
        (DC + "Device", "20 14", "20 14"),
        (DC + "CommandAcl", "10 04", "10 04"),
    ]

    def test_reencoded_as_python_writes_them(self):
        ours = batch(*[("recode", t, wire) for t, wire, _ in self.REENCODED])
        for (type_name, wire, want), got in zip(self.REENCODED, ours):
            with self.subTest(type_name=type_name, wire=wire):
                self.assertEqual(got.strip(), want)
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(wire))
                self.assertEqual(spaced(msg.SerializeToString()), want)

    def test_presence_read_back(self):
        # (type, wire, text, JSON): a set zero reads back present, an empty input absent.
        cases = [
            (ZA + "HostResources", "11 " + "00 " * 7 + "00", "cpu_used_cores: 0",
             {"cpuUsedCores": 0}),
            (ZA + "HostResources", "", "", {}),
            (ZA + "ProcessResources", "10 00", "mem_used_bytes: 0", {"memUsedBytes": "0"}),
            (ZA + "CapabilityCurrentState", "80 01 00", "crash_loop_count: 0",
             {"crashLoopCount": 0}),
            (ZA + "CapabilityCurrentState", "", "", {}),
            (ZA + "GetCapabilityReleaseRequest", "32 00", 'semver: ""', {"semver": ""}),
            (ZA + "GetCapabilityReleaseRequest", "", "", {}),
            (NMS + "TablePollingDetails", "18 00", "index_discovery_column: 0",
             {"indexDiscoveryColumn": 0}),
            (ZA + "AgentCurrentState.AgentState", "80 02 FA 01", "health_v2: 250",
             {"healthV2": 250}),
            (ZA + "TunnelFrame", "32 00", "trailer { }", {"trailer": {}}),
            (ZA + "TunnelFrame", "1A 00 3A 00", "cancel { }", {"cancel": {}}),
            (PTR + "PtrResult", "20" + " FF" * 9 + " 01", "ttl: -1", {"ttl": -1}),
        ]
        ours = batch(*[("decode", t, wire) for t, wire, _, _ in cases])
        for (type_name, wire, text, js), got in zip(cases, ours):
            with self.subTest(type_name=type_name, wire=wire):
                got_text, got_js = got.splitlines()
                self.assertEqual((got_text, json.loads(got_js)), (text, js))
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(wire))
                self.assertEqual(json.loads(json_format.MessageToJson(msg)), js)
        self.assertEqual(ours[2].splitlines()[1], '{"memUsedBytes":"0"}')

    def test_protoc_decodes_what_schemadump_writes(self):
        cases = [
            (ZA + "TunnelFrame", TUNNEL, "trailer {}", "trailer {\n}\n"),
            (ZA + "HostResources", RESOURCES, "cpu_used_cores: 0", "cpu_used_cores: 0\n"),
            (NMS + "TablePollingDetails", ZYSNMP, "index_discovery_column: 0",
             "index_discovery_column: 0\n"),
            (NMS6 + "ListAgentDeviceProfileVersionResponse", DEVICE_PROFILE,
             'agents { key: "k" value { agents { company_id: "1" } } } latest: "v2"',
             'agents {\n  key: "k"\n  value {\n    agents {\n      company_id: "1"\n    }\n  }\n'
             '}\nlatest: "v2"\n'),
        ]
        ours = batch(*[("encode", t, text) for t, _, text, _ in cases])
        for (type_name, proto, text, want), got in zip(cases, ours):
            with self.subTest(type_name=type_name, text=text):
                wire = unspaced(got.strip())
                self.assertEqual(protoc("decode", wire, type_name, proto).decode(), want)

    def test_later_map_key_wins(self):
        # "k" -> ["a"], then "k" -> ["b"].
        request, header = batch(
            ("decode", ZA + "UnaryGrpcProxy.Request",
             "12 08 0A 01 6B 12 03 0A 01 61 12 08 0A 01 6B 12 03 0A 01 62"),
            ("decode", ZA + "HeaderFrame",
             "0A 08 0A 01 6B 12 03 0A 01 61 0A 08 0A 01 6B 12 03 0A 01 62"))
        self.assertEqual(json.loads(request.splitlines()[1]), {"header": {"k": {"value": ["b"]}}})
        self.assertEqual(json.loads(header.splitlines()[1]),
                         {"metadata": {"k": {"values": ["b"]}}})

    def test_runtime_config_of_the_newer_version_reads_as_the_older_one(self):
        # env { name: "A" value: "1" origin: "seed" }, then binary "b".
        wire = "12 0C 0A 01 41 12 01 31 1A 04 73 65 65 64 1A 01 62"
        newer, older, again = batch(
            ("encode", ZA + "RuntimeConfig",
             'env { name: "A" value: "1" origin: "seed" } binary: "b"'),
            ("decode", ZA12 + "RuntimeConfig", wire), ("recode", ZA12 + "RuntimeConfig", wire))
        self.assertEqual(newer.strip(), wire)
        text, js = older.splitlines()
        self.assertEqual(text, 'env { name: "A" value: "1" 3: "seed" } binary: "b"')
        self.assertEqual(json.loads(js), {"env": [{"name": "A", "value": "1"}], "binary": "b"})
        self.assertEqual(again.strip(), wire)

    def test_invalid_utf8_text_fails_with_the_projects_log_line_only(self):
        r = dump("decode", DC + "Snapshot", "3A 02 C3 28", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        logged = json.loads(lines[0])
        self.assertEqual(logged["l"], "error")
        self.assertIn("tarvex.deviceconf.v202511.Snapshot.digest", logged["m"])
        self.assertIn("invalid UTF-8", logged["m"])
        self.assertEqual(lines[1], "schemadump: cannot decode tarvex.deviceconf.v202511.Snapshot")
        # The same bytes as the bytes field config_data round-trip.
        r = dump("recode", DC + "Snapshot", "32 02 C3 28")
        self.assertEqual((r.stdout, r.stderr), (b"32 02 C3 28\n", b""))


class Registration(unittest.TestCase):
    ORDER = [DEVICE, COMMAND, DC_CONFIG, SIGNATURE, PTR_RESULT, ZYPTR_SERVICE, NMS_INGEST, ZYSNMP,
             CAPABILITY, AGENT_CAPS, AGENT_CONFIG, CONFIG, RESOURCES, AGENT_STATE, PROXY, TUNNEL,
             DEVICE_PROFILE]

    def test_files_after_their_imports_in_package_order(self):
        files = out("files").split()
        ours = [f for f in files if f in self.ORDER]
        self.assertEqual(ours, self.ORDER)
        self.assertNotIn("grpc/status/status.proto", files)
        pos = {f: i for i, f in enumerate(files)}
        for name in self.ORDER:
            for dep in ENTRIES[name].dependency:
                if dep == "grpc/status/status.proto":
                    continue
                self.assertLess(pos[dep], pos[name], "%s before %s" % (dep, name))
        self.assertLess(pos["tarvex/zyagent/v202312/capability_state.proto"], pos[AGENT_STATE])

    def test_counts_services_and_options(self):
        # (file, messages, enums, services with their method counts)
        cases = [
            (AGENT_CONFIG, 2, 0, []), (RESOURCES, 2, 0, []),
            (CAPABILITY, 21, 0, [ZA + "CapabilityReleaseService methods 3",
                                 ZA + "CapabilityAdminService methods 5"]),
            (AGENT_CAPS, 10, 0, [ZA + "AgentCapabilityService methods 4"]),
            (CONFIG, 12, 1, [ZA + "ConfigService methods 4"]),
            (AGENT_STATE, 8, 4, []), (PROXY, 7, 0, []),
            (TUNNEL, 11, 2, [ZA + "PeerTunnelService methods 1"]),
            (DEVICE_PROFILE, 11, 0, [NMS6 + "AgentDeviceProfileService methods 3"]),
            (ZYSNMP, 16, 1, [NMS + "ZYSNMPControlService methods 1"]),
            (NMS_INGEST, 9, 0, [NMS + "NMSIngestService methods 1"]),
            (DEVICE, 3, 1, []), (COMMAND, 3, 2, []), (DC_CONFIG, 4, 1, []), (SIGNATURE, 1, 1, []),
            (PTR_RESULT, 1, 0, []), (ZYPTR_SERVICE, 8, 0, [PTR + "ZyptrService methods 4"]),
        ]
        ours = batch(*[("file", c[0]) for c in cases])
        for (path, messages, enums, services), got in zip(cases, ours):
            with self.subTest(path=path):
                lines = got.splitlines()
                self.assertEqual(lines[:2], ["messages %d" % messages, "enums %d" % enums])
                self.assertEqual([l[len("service "):] for l in lines if l.startswith("service")],
                                 services)

    def test_scopes_and_visibility(self):
        core = "tarvex.core.v202303."
        tunnel, snmp, ingest, ptr, release, profile = [
            got.splitlines() for got in batch(("file", TUNNEL), ("file", ZYSNMP),
                                              ("file", NMS_INGEST), ("file", ZYPTR_SERVICE),
                                              ("file", CAPABILITY), ("file", DEVICE_PROFILE))]
        self.assertEqual(tunnel[3:], [
            '  option google.api.default_host = "grpc.api.tarvex.example"',
            '  option %sservice_scope = "agents:write"' % core,
            "  option %svisibility = SERVICE_VISIBILITY_PROTECTED" % core,
            "  method CreatePeerTunnel %sCreatePeerTunnelRequest %sCreatePeerTunnelResponse "
            "client_streaming server_streaming" % (ZA, ZA)])
        self.assertEqual(snmp[3:], [
            "  option %svisibility = SERVICE_VISIBILITY_PRIVATE" % core,
            "  method GetAssignments %sGetAssignmentsRequest %sGetAssignmentsResponse" % (NMS, NMS),
            '    option %smethod_scope = "agents:read"' % core,
            "    option %smethod_visibility = METHOD_VISIBILITY_PROTECTED" % core])
        self.assertEqual([l for l in ingest if "option" in l], [])
        self.assertIn('  option %sservice_scope = "zyptr:admin"' % core, ptr)
        self.assertNotIn("default_host", " ".join(ptr))
        self.assertEqual([l.split()[1] for l in ptr if l.startswith("  method")],
                         ["GetNetworkRangeAssignments", "UpdateAddressNames", "ResolveAddresses",
                          "ListResolvedAddresses"])
        self.assertEqual([l.strip() for l in release if "method_scope" in l],
                         ['option %smethod_scope = "%s"' % (core, s) for s in
                          ["agents:write", "agents:write", "agents:read", "agents:write",
                           "agents:write", "agents:write", "agents:read", "agents:read"]])
        self.assertEqual([l.strip() for l in profile if "visibility" in l],
                         ["option %svisibility = SERVICE_VISIBILITY_PRIVATE" % core,
                          "option %smethod_visibility = METHOD_VISIBILITY_PROTECTED" % core])

    def test_proxy_imports_the_grpc_status_path_and_links_the_rpc_status(self):
        fds = registered_files()
        proxy = [f for f in fds.file if f.name == PROXY][0]
        self.assertEqual(list(proxy.dependency), [
            "google/api/annotations.proto", "google/api/client.proto",
            "google/api/field_behavior.proto", "grpc/status/status.proto",
            "google/protobuf/duration.proto", "google/protobuf/timestamp.proto",
            "tarvex/core/v202303/annotations.proto"])
        response, status = batch(("fields", ZA + "UnaryGrpcProxy.Response"),
                                 ("fields", "google.rpc.Status"))
        self.assertEqual(response.splitlines()[0],
                         "1 singular status google.rpc.Status json=status")
        self.assertEqual([l.split()[2] for l in status.splitlines()],
                         ["code", "message", "details"])
        py = POOL.FindMessageTypeByName(ZA + "UnaryGrpcProxy.Response")
        self.assertEqual(py.fields_by_name["status"].message_type.full_name, "google.rpc.Status")

    def test_field_behaviours(self):
        fds = registered_files()
        marked = {}

        def walk(prefix, msg):
            for f in msg.field:
                for key, field in split_fields(f.options.SerializeToString()):
                    if key == 1052 << 3:  # google.api.field_behavior, one value
                        marked[prefix + msg.name + "." + f.name] = field[-1]
            for nested in msg.nested_type:
                walk(prefix + msg.name + ".", nested)

        for f in fds.file:
            if f.name in self.ORDER:
                for msg in f.message_type:
                    walk("", msg)
        required, output_only = 2, 3
        self.assertEqual(sorted(k for k, v in marked.items() if v == required), [
            "CreateCapabilityRequest.capability", "CreateConfigRequest.config",
            "DeleteAgentCapabilityRequest.agent_id", "DeleteAgentCapabilityRequest.capability",
            "DeleteCapabilityRequest.name", "DeleteConfigRequest.name",
            "GetAgentCapabilityRequest.agent_id", "GetAgentCapabilityRequest.capability",
            "GetAgentDeviceProfileRequest.agent_id", "GetCapabilityRequest.name",
            "ListAgentCapabilitiesRequest.agent_id", "UpdateCapabilityRequest.capability",
            "UpdateCapabilityRequest.update_mask", "UpdateConfigRequest.config",
            "UpdateConfigRequest.mask", "UpsertAgentCapabilityRequest.agent_id",
            "UpsertAgentCapabilityRequest.capability", "UpsertAgentDeviceProfileRequest.agent_id",
            "UpsertAgentDeviceProfileRequest.device_profile"])
        self.assertEqual(sorted(k for k, v in marked.items() if v == output_only), [
            "AgentConfig.created", "AgentConfig.edited", "AgentCurrentState.AgentState.health",
            "AgentCurrentState.AgentState.health_v2", "CapabilityCurrentState.health",
            "CapabilityCurrentState.health_v2", "Config.layers", "Config.telemetry",
            "Config.version", "ConfigLayer.type", "DeviceProfile.release",
            "UpsertAgentCapabilityResponse.capability",
            "UpsertAgentDeviceProfileResponse.device_profile"])
        self.assertEqual(set(marked.values()), {required, output_only})

    def test_public_files_carry_the_api_key_scheme(self):
        swagger_type = py_message("grpc.gateway.protoc_gen_openapiv2.options.Swagger")
        # The files' own options as the runtime stored them; 1042 is the OpenAPI file option.
        fds = registered_files()
        by_name = {f.name: f for f in fds.file}
        titled = {CAPABILITY: "ZyAgent Capability API",
                  AGENT_CAPS: "ZyAgent Agent Capabilities API", CONFIG: "ZyAgent Config API",
                  DEVICE_PROFILE: "NMS Device Profile API"}
        for path in Registration.ORDER:
            with self.subTest(path=path):
                raw = by_name[path].options.SerializeToString()
                found = [f for key, f in split_fields(raw) if key == (1042 << 3 | 2)]
                if path not in titled:
                    self.assertEqual(found, [])
                    continue
                self.assertEqual(len(found), 1)
                sw = type(swagger_type).FromString(_payload(found[0]))
                self.assertEqual(sw.info.title, titled[path])
                self.assertEqual(sw.info.version, path.split("/")[2])
                self.assertEqual(list(sw.schemes), [2])  # HTTPS
                self.assertEqual((list(sw.consumes), list(sw.produces)),
                                 (["application/json"], ["application/json"]))
                defs = {k: (v.type, v.__getattribute__("in"), v.name)
                        for k, v in sw.security_definitions.security.items()}
                self.assertEqual(defs, {"email": (2, 2, "X-BV-Auth-Email"),
                                        "token": (2, 2, "X-BV-Auth-API-Token")})
                self.assertEqual(len(sw.security), 1)
                self.assertEqual(sorted(sw.security[0].security_requirement.keys()),
                                 ["email", "token"])


def _payload(field):
    """The bytes of one length-delimited field without its key and length."""
    i = 0
    while field[i] & 0x80:  # key
        i += 1
    i += 1
    while field[i] & 0x80:  # length
        i += 1
    return field[i + 1:]


class Declarations(unittest.TestCase):
    def test_fields_in_declaration_order(self):
        cases = [
            (ZA + "Config", [1, 2, 4, 3, 5, 6]),
            (ZA + "AgentDesiredState.CapabilityState", [1, 4, 2, 3]),
            (ZA + "AgentDesiredState.AgentState", [1, 2, 4, 6, 3, 5]),
            (ZA + "AgentCurrentState.AgentState",
             [1, 10, 11, 12, 15, 2, 3, 4, 5, 6, 7, 14, 8, 32, 9, 13, 30, 31, 20, 24, 25, 21, 22,
              23]),
            (ZA + "CapabilityCurrentState",
             [1, 2, 3, 4, 5, 6, 16, 24, 7, 8, 14, 18, 15, 17, 9, 10, 11, 23, 12, 13, 20, 21, 22]),
            (ZA + "TunnelFrame", [1, 2, 3, 4, 5, 6, 7, 100]),
            (ZA + "GetCapabilityReleaseRequest", [1, 2, 3, 5, 6, 7]),
        ]
        ours = batch(*[("fields", c[0]) for c in cases])
        for (type_name, numbers), got in zip(cases, ours):
            with self.subTest(type_name=type_name):
                lines = got.splitlines()
                self.assertEqual([int(l.split()[0]) for l in lines], numbers)
                py = POOL.FindMessageTypeByName(type_name)
                self.assertEqual([f.number for f in py.fields], numbers)

    def test_field_kinds(self):
        release, agent, protocol, auth, report = [got.splitlines() for got in batch(
            ("fields", ZA + "GetCapabilityReleaseRequest"),
            ("fields", ZA + "AgentCurrentState.AgentState"),
            ("fields", NMS + "SNMPProtocolOptions"), ("fields", NMS + "SNMPAuthOptions"),
            ("fields", NMS6 + "ListAgentDeviceProfileVersionResponse"))]
        self.assertEqual(release[4], "6 singular semver string oneof synthetic _semver json=semver")
        self.assertEqual(agent[13], "32 singular health_v2 %sAgentHealthStateV2 json=healthV2" % ZA)
        self.assertEqual(protocol[4], "5 singular auth_options %sSNMPAuthOptions json=authOptions"
                         % NMS)
        self.assertEqual(auth, [
            "1 singular v3_auth_options %sSNMPV3AuthOptions oneof auth_options "
            "json=v3AuthOptions" % NMS,
            "2 singular v12_auth_options %sSNMPV12AuthOptions oneof auth_options "
            "json=v12AuthOptions" % NMS])
        self.assertEqual(report[0],
                         "1 map agents %sListAgentDeviceProfileVersionResponse.AgentsEntry "
                         "json=agents" % NMS6)

    def test_enums(self):
        listed, texts = {}, []
        lists = [ZA + "AgentHealthState", ZA + "CapabilityHealthState",
                 ZA + "CapabilityHealthStateV2", DC + "DevicePlatform", NMS + "PollingStrategy"]
        numbers = [(ZA + "AgentHealthState", "4", "2"), (ZA + "AgentHealthStateV2", "250"),
                   (ZA + "KeepAliveFrame.Type", "7"), (ZA + "TunnelState", "2"),
                   (DC + "DevicePlatform", "6", "18", "20")]
        ours = batch(*[("enum", name) for name in lists], *[("enum",) + n for n in numbers])
        for name, got in zip(lists, ours):
            listed[name] = [tuple(l.split()) for l in got.splitlines()]
        texts = [got.split() for got in ours[len(lists):]]

        self.assertEqual(listed[ZA + "AgentHealthState"], [
            ("AGENT_HEALTH_STATE_UNSPECIFIED", "0"), ("AGENT_HEALTH_STATE_HEALTHY", "1"),
            ("AGENT_HEALTH_STATE_DEGRADED", "4"), ("AGENT_HEALTH_STATE_UNHEALTHY", "2"),
            ("AGENT_HEALTH_STATE_OFFLINE", "3")])
        self.assertEqual([v[0] for v in listed[ZA + "CapabilityHealthState"]][3:],
                         ["CAPABILITY_HEALTH_STATE_UNHEALTHY", "CAPABILITY_HEALTH_STATE_DISABLED"])
        self.assertEqual([v[1] for v in listed[ZA + "CapabilityHealthStateV2"]],
                         ["0", "1", "100", "200", "300", "400", "500"])
        self.assertEqual(len(listed[DC + "DevicePlatform"]), 20)
        self.assertEqual(len(listed[NMS + "PollingStrategy"]), 7)
        self.assertEqual(texts, [
            ["AGENT_HEALTH_STATE_DEGRADED", "AGENT_HEALTH_STATE_UNHEALTHY"], ["250"], ["7"],
            ["TUNNEL_STATE_DRAINING"],
            ["DEVICE_PLATFORM_CISCO_IOS", "DEVICE_PLATFORM_VYATTA_VYOS", "20"]])

    def test_legacy_paths(self):
        cases = [(ZA + "ConfigLayer.LayerType", "1 0"), (ZA + "RuntimeConfig.EnvVar", "2 0"),
                 (NMS6 + "ListAgentDeviceProfileVersionResponse.Agent", "8 0"),
                 (NMS6 + "ListAgentDeviceProfileVersionResponse.AgentsEntry", "8 1"),
                 (ZA + "GetCapabilityLatestReleasesResponse", "9"),
                 (ZA + "AgentDesiredState.AgentState", "0 1"),
                 (ZA + "OSMetadata.ReleaseMetadataEntry", "2 0"),
                 (ZA + "CapabilityHealthStateV2", "3"), (ZA + "KeepAliveFrame.Type", "8 0"),
                 (ZA + "TunnelState", "0"), (NMS + "SNMPSource", "12"),
                 (NMS + "IngestSNMPResponse", "8"), (DC + "ChangeEvent", "3"),
                 (DC + "AclMode", "1")]
        ours = batch(*[("descriptor", c[0]) for c in cases])
        for (name, want), got in zip(cases, ours):
            with self.subTest(name=name):
                self.assertEqual(got.splitlines()[0], "path " + want)

    def test_stored_copies_equal_the_compilers_entries(self):
        entries = {}
        for lib in DESCSETS[len(cap.DESCSETS):]:
            for raw in cap.raw_entries(lib):
                fdp = descriptor_pb2.FileDescriptorProto.FromString(raw)
                entries[fdp.name] = raw
        # A message or enum of each file. The runtime writes the custom options of one element
        # in number order, the compiler in source order: files with two custom options on one
        # field, service or method compare without their options' order.
        first = {AGENT_CONFIG: ZA + "AgentConfig", RESOURCES: ZA + "HostResources",
                 TUNNEL: ZA + "TunnelState", PROXY: ZA + "UnaryGrpcProxy",
                 AGENT_STATE: ZA + "OSMetadata", CAPABILITY: ZA + "Capability",
                 CONFIG: ZA + "ConfigLayer.LayerType", AGENT_CAPS: ZA + "AgentCapability",
                 NMS_INGEST: NMS + "SNMPBatch", ZYSNMP: NMS + "PollingStrategy",
                 DC_CONFIG: DC + "Snapshot", DEVICE: DC + "Device", COMMAND: DC + "AclMode",
                 SIGNATURE: DC + "MessageSignature", PTR_RESULT: PTR + "PtrResult",
                 ZYPTR_SERVICE: PTR + "ResolveAddressesRequest",
                 DEVICE_PROFILE: NMS6 + "DeviceProfile"}
        reordered = {AGENT_CONFIG, TUNNEL, CAPABILITY, CONFIG, AGENT_CAPS, DEVICE_PROFILE}
        ours = batch(*[("descriptor", t) for t in first.values()])
        for name, got in zip(first, ours):
            with self.subTest(name=name):
                gz = got.splitlines()[1].split(" ", 1)[1]
                got = zlib.decompress(unspaced(gz), 16 + zlib.MAX_WBITS)
                if name in reordered:
                    self.assertNotEqual(got, entries[name])
                    self.assertEqual(cap.option_insensitive(got),
                                     cap.option_insensitive(entries[name]))
                else:
                    self.assertEqual(got, entries[name])


class Rest(unittest.TestCase):
    def patterns(self):
        pats = {}
        for line in out("patterns").splitlines():
            name, rest = line.split(": ", 1)
            ops = rest[rest.index("[") + 1:rest.index("]")]
            pool = json.loads("[" + rest[rest.index("pool [") + 6:rest.rindex("] verb")] + "]")
            ops = [tuple(int(x) for x in op.split()) for op in ops.split(", ")] if ops else []
            lits = [pool[i] for code, i in ops if code == 2]
            caps = [pool[i] for code, i in ops if code == 5]
            pats[name] = (lits, caps, rest.endswith('verb ""'))
        return pats

    SERVICES = ("CapabilityReleaseService", "CapabilityAdminService", "AgentCapabilityService",
                "ConfigService", "AgentDeviceProfileService")

    def test_patterns(self):
        pats = self.patterns()
        ours = [n for n in pats if n.split("_")[1] in self.SERVICES]
        self.assertEqual(len(ours), 19)
        self.assertTrue(all(pats[n][2] for n in ours))
        self.assertEqual(pats["pattern_AgentCapabilityService_UpsertAgentCapability_0"][:2],
                         (["zyagent", "v202401", "agents", "capabilities"],
                          ["agent_id", "capability.name"]))
        self.assertEqual(pats["pattern_AgentDeviceProfileService_ListAgentDeviceProfileVersion_0"]
                         [:2], (["nms", "v202406", "device_profile", "report", "version"], []))
        self.assertEqual(pats["pattern_AgentDeviceProfileService_GetAgentDeviceProfile_0"][:2],
                         (["nms", "v202406", "device_profile"], ["agent_id"]))
        self.assertEqual(pats["pattern_ConfigService_UpdateConfig_0"][:2],
                         (["zyagent", "v202401", "config"], ["config.name"]))
        self.assertEqual([n for n in ours if n.startswith("pattern_CapabilityAdminService")], [
            "pattern_CapabilityAdminService_CreateCapability_0",
            "pattern_CapabilityAdminService_UpdateCapability_0",
            "pattern_CapabilityAdminService_DeleteCapability_0",
            "pattern_CapabilityAdminService_GetCapability_0",
            "pattern_CapabilityAdminService_ListCapabilities_0"])

    def test_filters(self):
        filters = [l for l in out("filters").splitlines()
                   if l.split("_")[1] in self.SERVICES]
        self.assertEqual(filters, [
            "filter_AgentCapabilityService_UpsertAgentCapability_0: "
            "[capability, agent_id, capability.name]",
            "filter_CapabilityReleaseService_GetCapabilityRelease_0: []",
            "filter_CapabilityReleaseService_GetCapabilityLatestReleases_0: []",
            "filter_CapabilityReleaseService_GetCapabilitySupportedDistros_0: []",
            "filter_CapabilityAdminService_UpdateCapability_0: [capability, capability.name]",
            "filter_AgentDeviceProfileService_UpsertAgentDeviceProfile_0: "
            "[device_profile, agent_id]"])


if __name__ == "__main__":
    unittest.main(verbosity=1)
