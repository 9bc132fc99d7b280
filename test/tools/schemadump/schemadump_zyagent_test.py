"""schemadump on the agent-management files of tarvex.zyagent.v202401 (agents and registration,
capability back ends and device associations, version reports, the director, the supervisor,
clustering, fleet upgrades, objects and bundles, maintenance windows, provisioning tokens)
against independent readers: protoc's encoder, the compiler's descriptor sets, and Python's
protobuf runtime built from them.

Usage: schemadump_zyagent_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import json
import unittest
import zlib

# The shared helpers and the Python pool of the agent-management test; it reads the same five
# arguments.
import schemadump_agent_mgmt_test as mgmt
from google.protobuf import descriptor, descriptor_pb2, json_format, text_format

cap = mgmt.cap
batch, out, protoc = mgmt.batch, mgmt.out, mgmt.protoc
spaced, unspaced = mgmt.spaced, mgmt.unspaced
POOL, FACTORY, py_message = mgmt.POOL, mgmt.FACTORY, mgmt.py_message

ZA = "tarvex.zyagent.v202401."
CORE = "tarvex.core.v202303."
DIR = "tarvex/zyagent/v202401/"
AGENT, REGISTER, BACKEND, DEVICES, REPORT, DIRECTOR, SUPERVISOR, CLUSTERING, FLEET, OBJECT, \
    BUNDLE, WINDOWS, TOKENS = [DIR + n + ".proto" for n in (
        "agent", "register", "capability_backend", "capability_devices", "report", "director",
        "supervisor", "clustering", "fleet", "object", "bundle", "maintenance_window",
        "provisioning_token")]
OURS = [AGENT, REGISTER, BACKEND, DEVICES, REPORT, DIRECTOR, SUPERVISOR, CLUSTERING, FLEET,
        OBJECT, BUNDLE, WINDOWS, TOKENS]
# The whole package in the order its files register.
PACKAGE_ORDER = [DIR + n + ".proto" for n in (
    "capability", "agent_capabilities", "agent_config", "config", "resources", "agent_state",
    "agent", "object", "bundle", "capability_backend", "capability_devices", "clustering",
    "proxy", "register", "director", "fleet", "maintenance_window", "provisioning_token",
    "report", "supervisor", "tunnel")]

FF9 = " FF" * 9


def fields_of(raw):
    """The fields of an encoded message as (number, value): an int for varints and fixed
    sizes, bytes for length-delimited fields."""
    result, i = [], 0

    def varint():
        nonlocal i
        v = shift = 0
        while True:
            b = raw[i]
            i += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return v

    while i < len(raw):
        key = varint()
        kind = key & 7
        if kind == 0:
            value = varint()
        elif kind == 1:
            value = int.from_bytes(raw[i:i + 8], "little")
            i += 8
        elif kind == 2:
            n = varint()
            value = raw[i:i + n]
            i += n
        elif kind == 5:
            value = int.from_bytes(raw[i:i + 4], "little")
            i += 4
        else:
            raise AssertionError("wire type %d" % kind)
        result.append((key >> 3, value))
    return result


def option(options, number):
    """The values of one option field (extensions included) of an options message."""
    return [v for n, v in fields_of(options.SerializeToString()) if n == number]


def registered():
    return {f.name: f for f in mgmt.registered_files().file}


class Bytes(unittest.TestCase):
    # (type, file, text, wire): written out by hand, checked against schemadump, protoc's
    # encoder and Python's runtime.
    CASES = [
        # type (3) is declared before host_metadata (2), but written after it.
        (ZA + "InstallConfig", AGENT, 'type: INSTALLER_TYPE_LINUX host_metadata { hostname: "h" }',
         "12 03 0A 01 68 18 01"),
        (ZA + "Agent", AGENT, 'cluster_id: ""', "3A 00"),
        (ZA + "Agent", AGENT, "desired_state {} current_state {}", "C2 02 00 92 03 00"),
        (ZA + "AgentRegistration", AGENT, 'cluster_id: ""', "32 00"),
        (ZA + "ChatAPIRequest", DIRECTOR, "heartbeat {}", "BA 01 00"),
        (ZA + "ChatAgentRequest", DIRECTOR, "heartbeat {}", "AA 01 00"),
        (ZA + "ChatResponse", DIRECTOR, "api_request { heartbeat {} }", "A2 01 03 BA 01 00"),
        (ZA + "ChatRequest", DIRECTOR, 'agent_request { current_state { id: "a" } }',
         "A2 01 06 A2 01 03 0A 01 61"),
        (ZA + "ChatRequest", DIRECTOR, 'message_id: ""', ""),
        (ZA + "AgentResponse", DIRECTOR, "error {}", "0A 00"),
        (ZA + "AgentResponse", DIRECTOR, "error { code: -1 }", "0A 0B 08" + FF9 + " 01"),
        (ZA + "CapabilityProxyResponse", DIRECTOR, "has_more: true", "18 01"),
        (ZA + "ReportAgentVersion", REPORT, "mem_used_percent: 0", "A1 01" + " 00" * 8),
        (ZA + "ReportAgentVersion", REPORT, "group_index: 0", ""),
        (ZA + "ReportAgentVersion", REPORT, 'cluster_id: "" group_index: 1', "62 00 70 01"),
        (ZA + "ListAgentsByCapabilityVersionResponse", REPORT, 'agents { key: "1.0" value {} }',
         "0A 07 0A 03 31 2E 30 12 00"),
        (ZA + "UpsertDeviceAssociationsRequest", DEVICES,
         'capability: "c" requests { agent_id: "a" device_id: "d" } '
         'requests { agent_id: "b" device_id: "d" }',
         "0A 01 63 12 06 0A 01 61 12 01 64 12 06 0A 01 62 12 01 64"),
        (ZA + "Supervisor.Process", SUPERVISOR, "crash_loop_count: 0 restarts: 0", "68 00"),
        (ZA + "Supervisor.Process", SUPERVISOR, 'last_error: ""', "2A 00"),
        # info (2) is declared first; processes (1) is written first.
        (ZA + "Supervisor.StatusResponse", SUPERVISOR,
         'info { pid: 1 } processes { key: "a" value { pid: 2 } }',
         "0A 07 0A 01 61 12 02 18 02 12 02 18 01"),
        (ZA + "Supervisor.Process.Output", SUPERVISOR, 'stdout: "a" stdout: "" lines_dropped: 1',
         "12 01 61 12 00 20 01"),
        (ZA + "Cluster", CLUSTERING, "paused: false", "C8 01 00"),
        (ZA + "Cluster", CLUSTERING, "", ""),
        (ZA + "Group", CLUSTERING, 'version: ""', "3A 00"),
        (ZA + "Group", CLUSTERING, "running_count: 0", ""),
        (ZA + "SubscribeResponse", CLUSTERING, "server_info {}", "0A 00"),
        (ZA + "ClusterState", CLUSTERING, "health_state: CLUSTER_HEALTH_STATE_UNHEALTHY", "50 02"),
        (ZA + "AgentState", CLUSTERING, "health_state_v2: AGENT_HEALTH_STATE_V2_DOWN",
         "80 02 F4 03"),
        (ZA + "AgentUpgradeTarget", FLEET, "standby: false", "E0 01 00"),
        (ZA + "UpgradeAgentsRequest", FLEET, 'emergency_deploy_reason: ""', "9A 01 00"),
        (ZA + "AgentUpgradeResult", FLEET, "status: UPGRADE_STATUS_TIMEOUT", "30 04"),
        (ZA + "GetUpgradeStatusResponse", FLEET, "status: WORKFLOW_STATUS_CANCELLED", "10 04"),
        (ZA + "Object", OBJECT, 'content_bytes: ""', "A2 01 00"),
        (ZA + "Object", OBJECT, 'content_url: "u"', "AA 01 01 75"),
        (ZA + "BundleObject", BUNDLE, "directory {}", "82 02 00"),
        (ZA + "BundleObject", BUNDLE, 'inline { content: "x" }', "FA 01 03 0A 01 78"),
        (ZA + "Bundle", BUNDLE, 'agent_id: "a" owner: "o"', "12 01 61 2A 01 6F"),
        (ZA + "CompanyMaintenanceWindows", WINDOWS, "windows {}", "0A 00"),
        (ZA + "ListMaintenanceWindowsResponse", WINDOWS, 'windows { key: "k" value {} }',
         "0A 05 0A 01 6B 12 00"),
        (ZA + "ProvisioningToken", TOKENS, "max_usage_count: 0 requires_approval: false",
         "18 00 48 00"),
        (ZA + "ProvisioningToken", TOKENS, 'name: "" config { site_id: "" }', "12 00 52 02 0A 00"),
        (ZA + "ProvisioningToken", TOKENS, "current_usage_count: 0", ""),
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

    # (type, input, what is written back): numbers the schema neither declares nor reserves
    # kept among the unrecognised fields (after the known ones), the oneof member read last,
    # the map value read last, undeclared enum numbers.
    REENCODED = [
        (ZA + "UpdateAgentRequest", "0A 01 61 12 00", "12 00 0A 01 61"),
        (ZA + "InstallConfig", "18 05", "18 05"),
        (ZA + "ChatRequest", "28 07", "28 07"),
        (ZA + "ChatResponse", "98 01 07", "98 01 07"),
        (ZA + "ChatRequest", "A2 01 00 AA 01 00", "AA 01 00"),
        (ZA + "HeartbeatRequest", "08 01", "08 01"),
        (ZA + "PostCurrentStateResponse", "0A 00", "0A 00"),
        (ZA + "Supervisor.Process", "08 05", "08 05"),
        (ZA + "SubscribeResponse", "0A 00 12 00", "12 00"),
        (ZA + "ServerInfo", "10 01 2A 02 08 01", "2A 02 08 01 10 01"),
        (ZA + "ClusterState", "50 07", "50 07"),
        (ZA + "AgentUpgradeTarget", "38 05 78 05", "38 05 78 05"),
        (ZA + "UpgradePlan", "22 05 0A 01 61 10 01 22 05 0A 01 61 10 02", "22 05 0A 01 61 10 02"),
        (ZA + "GetUpgradeStatusResponse", "10 09", "10 09"),
        (ZA + "Object", "28 01", "28 01"),
        (ZA + "BundleObject", "18 01", "18 01"),
        (ZA + "BundleContent", "0A 01 61", "0A 01 61"),
        (ZA + "CompanyMaintenanceWindows", "10 03", "10 03"),
        (ZA + "TokenRevoked", "08 01", "08 01"),
        (ZA + "DeleteMaintenanceWindowsResponse", "", ""),
    ]

    def test_reencoded_as_python_writes_them(self):
        ours = batch(*[("recode", t, wire) for t, wire, _ in self.REENCODED])
        for (type_name, wire, want), got in zip(self.REENCODED, ours):
            with self.subTest(type_name=type_name, wire=wire):
                self.assertEqual(got.strip(), want)
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(wire))
                # Python's runtime keeps a map in its wire form until the map is read.
                for f in msg.DESCRIPTOR.fields:
                    if f.message_type is not None and f.message_type.GetOptions().map_entry:
                        len(getattr(msg, f.name))
                self.assertEqual(spaced(msg.SerializeToString()), want)

    def test_read_back_as_text_and_json(self):
        # (type, wire, text, JSON): a set zero reads back present, an undeclared enum number as
        # the number, a deprecated value by its name.
        cases = [
            (ZA + "Cluster", "C8 01 00", "paused: false", {"paused": False}),
            (ZA + "Cluster", "", "", {}),
            (ZA + "Group", "3A 00", 'version: ""', {"version": ""}),
            (ZA + "AgentUpgradeTarget", "E0 01 00", "standby: false", {"standby": False}),
            (ZA + "SubscribeResponse", "0A 00", "server_info { }", {"serverInfo": {}}),
            (ZA + "AgentResponse", "0A 00", "error { }", {"error": {}}),
            (ZA + "ChatRequest", "", "", {}),
            (ZA + "ProvisioningToken", "12 00 18 00 48 00",
             'name: "" max_usage_count: 0 requires_approval: false',
             {"name": "", "maxUsageCount": 0, "requiresApproval": False}),
            (ZA + "ReportAgentVersion", "A1 01" + " 00" * 8, "mem_used_percent: 0",
             {"memUsedPercent": 0}),
            (ZA + "ClusterState", "50 02", "health_state: CLUSTER_HEALTH_STATE_UNHEALTHY",
             {"healthState": "CLUSTER_HEALTH_STATE_UNHEALTHY"}),
            (ZA + "ClusterState", "50 07", "health_state: 7", {"healthState": 7}),
            (ZA + "InstallConfig", "18 05", "type: 5", {"type": 5}),
            (ZA + "Supervisor.Process", "08 05", "desired_state: 5", {"desiredState": 5}),
            (ZA + "GetUpgradeStatusResponse", "10 04", "status: WORKFLOW_STATUS_CANCELLED",
             {"status": "WORKFLOW_STATUS_CANCELLED"}),
            (ZA + "AgentUpgradeResult", "30 04", "status: UPGRADE_STATUS_TIMEOUT",
             {"status": "UPGRADE_STATUS_TIMEOUT"}),
            (ZA + "UpgradePlan", "22 05 0A 01 61 10 01 22 05 0A 01 61 10 02",
             'versions_present { key: "a" value: 2 }', {"versionsPresent": {"a": 2}}),
            (ZA + "AgentState", "80 02 F4 03", "health_state_v2: AGENT_HEALTH_STATE_V2_DOWN",
             {"healthStateV2": "AGENT_HEALTH_STATE_V2_DOWN"}),
            (ZA + "ListMaintenanceWindowsResponse", "0A 03 0A 01 6B",
             'windows { key: "k" value { } }', {"windows": {"k": {}}}),
            (ZA + "CompanyMaintenanceWindows", "0A 00", "windows { }", {"windows": [{}]}),
        ]
        ours = batch(*[("decode", t, wire) for t, wire, _, _ in cases])
        for (type_name, wire, text, js), got in zip(cases, ours):
            with self.subTest(type_name=type_name, wire=wire):
                got_text, got_js = got.splitlines()
                self.assertEqual((got_text, json.loads(got_js)), (text, js))
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(wire))
                self.assertEqual(json.loads(json_format.MessageToJson(msg)), js)

    def test_json_bodies(self):
        # (type, JSON body, wire): the REST bodies of the bindings whose body is "*" or a field.
        cases = [
            (ZA + "GenerateInstallCommandsRequest", {}, ""),
            (ZA + "RevokeProvisioningTokenRequest", {"revokedBy": "a@b"}, "12 03 61 40 62"),
            (ZA + "UpsertMaintenanceWindowsRequest", {"windows": [{}]}, "0A 00"),
            (ZA + "ProvisioningToken", {"maxUsageCount": 0, "requiresApproval": False},
             "18 00 48 00"),
            (ZA + "Object", {"path": "p", "contentUrl": "u"}, "0A 01 70 AA 01 01 75"),
            (ZA + "Bundle", {"owner": "o", "objects": [{"directory": {}}]},
             "22 03 82 02 00 2A 01 6F"),
        ]
        ours = batch(*[("encode", t, json.dumps(js)) for t, js, _ in cases])
        for (type_name, js, want), got in zip(cases, ours):
            with self.subTest(type_name=type_name):
                self.assertEqual(got.strip(), want)
                msg = py_message(type_name)
                json_format.Parse(json.dumps(js), msg)
                self.assertEqual(spaced(msg.SerializeToString()), want)

    def test_protoc_decodes_what_schemadump_writes(self):
        cases = [
            (ZA + "Supervisor.StatusResponse", SUPERVISOR,
             'info { pid: 1 } processes { key: "a" value { crash_loop_count: 0 } }',
             'processes {\n  key: "a"\n  value {\n    crash_loop_count: 0\n  }\n}\n'
             'info {\n  pid: 1\n}\n'),
            (ZA + "ChatResponse", DIRECTOR, "api_request { heartbeat {} }",
             "api_request {\n  heartbeat {\n  }\n}\n"),
        ]
        ours = batch(*[("encode", t, text) for t, _, text, _ in cases])
        for (type_name, proto, text, want), got in zip(cases, ours):
            with self.subTest(type_name=type_name):
                wire = unspaced(got.strip())
                self.assertEqual(protoc("decode", wire, type_name, proto).decode(), want)


class Enums(unittest.TestCase):
    def test_texts_of_numbers(self):
        cases = [
            (ZA + "WorkflowStatus", ["4", "5", "9"],
             ["WORKFLOW_STATUS_CANCELLED", "WORKFLOW_STATUS_TIMEOUT", "9"]),
            (ZA + "UpgradeStatus", ["4", "5", "9"],
             ["UPGRADE_STATUS_TIMEOUT", "UPGRADE_STATUS_CANCELLED", "9"]),
            (ZA + "ClusterHealthState", ["2", "7"], ["CLUSTER_HEALTH_STATE_UNHEALTHY", "7"]),
            (ZA + "AssignmentRole", ["2"], ["ASSIGNMENT_ROLE_STANDBY"]),
            (ZA + "InstallerType", ["2", "5"], ["INSTALLER_TYPE_DOCKER", "5"]),
            (ZA + "Supervisor.Process.State", ["1", "5"], ["STATE_STARTED", "5"]),
        ]
        ours = batch(*[("enum", name, *numbers) for name, numbers, _ in cases])
        for (name, _, want), got in zip(cases, ours):
            with self.subTest(name=name):
                self.assertEqual(got.split(), want)

    def test_deprecated_values_of_the_health_scales(self):
        files = registered()
        deprecated = []
        for path in OURS:
            for e in files[path].enum_type:
                for v in e.value:
                    if v.options.deprecated:
                        deprecated.append((e.name, v.name, v.number))
        self.assertEqual(deprecated, [
            ("ClusterHealthState", "CLUSTER_HEALTH_STATE_UNHEALTHY", 2),
            ("GroupHealthState", "GROUP_HEALTH_STATE_UNHEALTHY", 2),
            ("AssignmentHealthState", "ASSIGNMENT_HEALTH_STATE_UNHEALTHY", 2)])


class Declarations(unittest.TestCase):
    def test_fields_in_declaration_order(self):
        cases = [
            (ZA + "InstallConfig", [1, 3, 2]),
            (ZA + "Agent", [1, 6, 7, 8, 9, 20, 30, 40, 50]),
            (ZA + "UpdateAgentRequest", [2, 3]),
            (ZA + "ReportAgentVersion",
             [1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 11, 10, 20, 24, 21, 22, 23]),
            (ZA + "ChatRequest", [1, 20, 21]),
            (ZA + "Supervisor.Process", [1, 2, 3, 4, 13, 14, 5, 11, 8, 9, 6, 7, 12, 10]),
            (ZA + "Supervisor.Process.Config", [1, 2, 3, 4, 5, 6, 11, 10]),
            (ZA + "Supervisor.Process.Output", [1, 4, 2, 3, 11, 10]),
            (ZA + "Supervisor.StatusResponse", [2, 1]),
            (ZA + "ClusterState", [1, 20, 30, 10]),
            (ZA + "AgentState", [1, 2, 4, 6, 3, 7, 8, 9, 20, 5, 30, 31, 10, 32, 11, 12]),
            (ZA + "GroupState", [1, 20, 30, 5]),
            (ZA + "AssignmentState", [1, 7, 8, 9, 10, 2, 11, 12, 3, 20, 4, 5, 21, 22, 23]),
            (ZA + "ServerInfo", [5]),
            (ZA + "AgentUpgradeTarget",
             [1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 20, 21, 22, 23, 24, 25, 26, 27, 28]),
            (ZA + "Bundle", [1, 2, 5, 3, 4]),
            (ZA + "BundleObject", [1, 2, 30, 31, 32]),
            (ZA + "BundleContent", [3]),
            (ZA + "TokenRevoked", [2, 3]),
        ]
        ours = batch(*[("fields", c[0]) for c in cases])
        for (type_name, numbers), got in zip(cases, ours):
            with self.subTest(type_name=type_name):
                self.assertEqual([int(l.split()[0]) for l in got.splitlines()], numbers)
                py = POOL.FindMessageTypeByName(type_name)
                self.assertEqual([f.number for f in py.fields], numbers)

    def test_field_kinds(self):
        agent, token, entry, process, state = [got.splitlines() for got in batch(
            ("fields", ZA + "Agent"), ("fields", ZA + "ProvisioningToken"),
            ("fields", ZA + "BundleObject"), ("fields", ZA + "Supervisor.Process"),
            ("fields", ZA + "AgentState"))]
        self.assertEqual(agent[2], "7 singular cluster_id string oneof synthetic _cluster_id "
                                   "json=clusterId")
        self.assertEqual(token[9], "10 singular config %sProvisioningToken.AgentConfig "
                                   "oneof synthetic _config json=config" % ZA)
        self.assertEqual(entry[3], "31 singular inline %sBundleObject.InlineObject "
                                   "oneof object_type json=inline" % ZA)
        self.assertEqual(process[12], "12 map labels %sSupervisor.Process.LabelsEntry "
                                      "json=labels" % ZA)
        self.assertEqual(state[13], "32 singular health_state_v2 %sAgentHealthStateV2 "
                                    "json=healthStateV2" % ZA)

    def test_oneofs_synthetic_ones_included(self):
        files = registered()
        found = {}

        def walk(prefix, m):
            if m.oneof_decl:
                found[prefix + m.name] = [o.name for o in m.oneof_decl]
            for n in m.nested_type:
                walk(prefix + m.name + ".", n)

        for path in OURS:
            for m in files[path].message_type:
                walk("", m)
        self.assertEqual(found, {
            "Agent": ["_cluster_id"], "AgentRegistration": ["_cluster_id"],
            "ReportAgentVersion": ["_cluster_id", "_group_id", "_mem_used_percent",
                                   "_mem_free_bytes", "_cpu_used_percent", "_disk_used_percent",
                                   "_disk_free_bytes"],
            "ChatRequest": ["msg"], "ChatResponse": ["msg"], "ChatAPIRequest": ["type"],
            "ChatAgentResponse": ["type"], "ChatAgentRequest": ["type"],
            "Supervisor.Process": ["_crash_loop_count", "_restart_loop_count", "_last_error",
                                   "_cpu_used_cores", "_mem_used_bytes"],
            "Cluster": ["_planner", "_scheduler", "_notifier", "_paused"],
            "Group": ["_bundle_id", "_config_id", "_version", "_channel"],
            "SubscribeResponse": ["event"],
            "UpgradeAgentsRequest": ["_emergency_deploy_reason"],
            "AgentUpgradeTarget": ["_mem_used_percent", "_cpu_used_percent", "_disk_used_percent",
                                   "_disk_free_bytes", "_mem_free_bytes", "_cluster_id",
                                   "_group_id", "_standby"],
            "Object": ["content"], "BundleObject": ["object_type"],
            "ProvisioningToken": ["_name", "_max_usage_count", "_cluster_id",
                                  "_requires_approval", "_config"],
            "ProvisioningToken.AgentConfig": ["_site_id"]})

    def test_legacy_paths(self):
        cases = [(ZA + "InstallConfig", "1"), (ZA + "InstallerType", "0"),
                 (ZA + "GenerateInstallCommandsResponse", "19"), (ZA + "Credentials", "2"),
                 (ZA + "OnUpdatedAgentConfigResponse", "5"), (ZA + "Device", "2"),
                 (ZA + "ListAgentsByCapabilityVersionResponse.AgentList", "2 0"),
                 (ZA + "ListAgentsByCapabilityVersionResponse.AgentsEntry", "2 1"),
                 (ZA + "ChatAgentResponse", "3"), (ZA + "AgentResponse.Error", "11 0"),
                 (ZA + "PostCurrentStateResponse", "15"),
                 (ZA + "Supervisor.Process.Config", "0 1 2"),
                 (ZA + "Supervisor.Process.Output", "0 1 3"),
                 (ZA + "Supervisor.Process.State", "0 1 0"),
                 (ZA + "Supervisor.Process.Output.MetadataEntry", "0 1 3 1"),
                 (ZA + "Supervisor.OutputsResponse.OutputsEntry", "0 15 0"),
                 (ZA + "SubscribeResponse", "34"), (ZA + "AssignmentHealthState", "3"),
                 (ZA + "UpgradePlan.VersionsPresentEntry", "2 0"), (ZA + "UpgradeStatus", "1"),
                 (ZA + "ReadObjectResponse", "4"), (ZA + "Object.MetadataEntry", "0 0"),
                 (ZA + "BundleObject.InlineObject", "1 1"), (ZA + "ReadBundleContentResponse", "6"),
                 (ZA + "BundleContent.MetadataEntry", "2 0"),
                 (ZA + "ListMaintenanceWindowsResponse", "9"),
                 (ZA + "ListMaintenanceWindowsResponse.WindowsEntry", "9 0"),
                 (ZA + "ProvisioningToken.AgentConfig", "0 0"), (ZA + "TokenRevoked", "1"),
                 (ZA + "ListAgentsByProvisioningTokenResponse", "11")]
        ours = batch(*[("descriptor", c[0]) for c in cases])
        for (name, want), got in zip(cases, ours):
            with self.subTest(name=name):
                self.assertEqual(got.splitlines()[0], "path " + want)

    def test_stored_copies_equal_the_compilers_entries(self):
        entries = {}
        for raw in cap.raw_entries("schemas_tarvex_zyagent_v202401"):
            fdp = descriptor_pb2.FileDescriptorProto.FromString(raw)
            entries[fdp.name] = raw
        first = {AGENT: "HostMetadata", REGISTER: "Credentials",
                 BACKEND: "OnUpdatedAgentConfigRequest", DEVICES: "Device",
                 REPORT: "ReportAgentVersion", DIRECTOR: "AgentResponse.Error",
                 SUPERVISOR: "Supervisor.Process.State", CLUSTERING: "ClusterHealthState",
                 FLEET: "UpgradeStatus", OBJECT: "Object", BUNDLE: "BundleContent",
                 WINDOWS: "MaintenanceWindow", TOKENS: "TokenRevoked"}
        # The runtime writes the custom options of one element in number order, the compiler
        # in source order: files with no element carrying two custom options compare exactly.
        exact = {REGISTER, BACKEND, DEVICES, SUPERVISOR}
        ours = batch(*[("descriptor", ZA + t) for t in first.values()])
        for path, got in zip(first, ours):
            with self.subTest(path=path):
                gz = unspaced(got.splitlines()[1].split(" ", 1)[1])
                self.assertEqual(gz[:10], bytes.fromhex("1f8b08000000000000ff"))
                stored = zlib.decompress(gz, 16 + zlib.MAX_WBITS)
                if path in exact:
                    self.assertEqual(stored, entries[path])
                self.assertEqual(cap.option_insensitive(stored),
                                 cap.option_insensitive(entries[path]))


class Registration(unittest.TestCase):
    def test_package_in_order_after_its_imports(self):
        files = out("files").split()
        self.assertEqual([f for f in files if f.startswith(DIR)], PACKAGE_ORDER)
        self.assertNotIn("grpc/status/status.proto", files)
        pos = {f: i for i, f in enumerate(files)}
        for name in OURS:
            for dep in mgmt.ENTRIES[name].dependency:
                if dep != "grpc/status/status.proto":
                    self.assertLess(pos[dep], pos[name], "%s before %s" % (dep, name))

    def test_totals_of_the_agent_and_device_management_packages(self):
        fds = descriptor_pb2.FileDescriptorSet.FromString(cap.dump("descset").stdout)
        prefixes = ("tarvex.deviceconf.", "tarvex.ingest.devicestat.", "tarvex.ingest.interface.",
                    "tarvex.zyptr.", "tarvex.nms.v202606", "tarvex.zyagent.v202401",
                    "tarvex.nms.v202406", "tarvex.nms.v202505")
        files = [f for f in fds.file if f.package.startswith(prefixes)]

        def walk(messages):
            for m in messages:
                yield m
                yield from walk(m.nested_type)
        messages = [m for f in files for m in walk(f.message_type)]
        packages = []
        for f in files:
            if not packages or packages[-1] != f.package:
                packages.append(f.package)
        self.assertEqual(len(files), 39)
        self.assertEqual(len(messages), 405)
        self.assertEqual(sum(m.options.map_entry for m in messages), 36)
        self.assertEqual(sum(len(f.enum_type) for f in files)
                         + sum(len(m.enum_type) for m in messages), 29)
        self.assertEqual(sum(len(f.service) for f in files), 29)
        self.assertEqual(sum(len(s.method) for f in files for s in f.service), 106)
        self.assertEqual(packages, [
            "tarvex.deviceconf.v202511", "tarvex.ingest.devicestat.v0",
            "tarvex.ingest.interface.v202512alpha1", "tarvex.zyptr.v202602", "tarvex.nms.v202606",
            "tarvex.zyagent.v202401", "tarvex.nms.v202406", "tarvex.nms.v202505"])

    def test_imports_kept_in_order_used_or_not(self):
        files = registered()
        self.assertEqual(list(files[SUPERVISOR].dependency), [
            "google/protobuf/duration.proto", "google/protobuf/timestamp.proto",
            "grpc/status/status.proto", "tarvex/core/v202303/annotations.proto",
            DIR + "resources.proto"])
        self.assertEqual(list(files[REPORT].dependency)[-2:],
                         [DIR + "capability.proto", DIR + "agent_capabilities.proto"])
        self.assertEqual(list(files[REGISTER].dependency), [
            "google/api/client.proto", "tarvex/core/v202303/annotations.proto", DIR + "agent.proto",
            DIR + "agent_state.proto", DIR + "agent_config.proto"])
        for path in OURS:
            with self.subTest(path=path):
                self.assertEqual(list(files[path].dependency),
                                 list(mgmt.ENTRIES[path].dependency))

    # (file, messages, enums, services with their method counts)
    COUNTS = [
        (AGENT, 20, 1, ["AgentService methods 7"]), (REGISTER, 3, 0, []),
        (BACKEND, 6, 0, ["CapabilityBackendService methods 3"]),
        (DEVICES, 6, 0, ["CapabilityDeviceAssociationService methods 2"]),
        (REPORT, 5, 0, ["AgentReportService methods 1"]),
        (DIRECTOR, 17, 0, ["DirectorService methods 5"]),
        (SUPERVISOR, 29, 1, ["AgentSupervisorService methods 8"]),
        (CLUSTERING, 35, 4, ["ClusteringService methods 12", "ClusteringAdminService methods 2"]),
        (FLEET, 12, 2, ["FleetManagerService methods 3"]),
        (OBJECT, 6, 0, ["ObjectService methods 2"]), (BUNDLE, 11, 0, ["BundleService methods 2"]),
        (WINDOWS, 11, 0, ["MaintenanceWindowService methods 3",
                          "MaintenanceWindowAdminService methods 1"]),
        (TOKENS, 13, 0, ["ProvisioningTokenService methods 5"]),
    ]

    def file_reports(self):
        """Per file: its counts, and per service its option lines and its methods' lines."""
        reports = {}
        for (path, *_), got in zip(self.COUNTS, batch(*[("file", c[0]) for c in self.COUNTS])):
            lines = got.splitlines()
            services, service, method = {}, None, None
            for l in lines[2:]:
                if l.startswith("service "):
                    service = l.split()[1][len(ZA):]
                    services[service] = {"options": [], "methods": {}}
                elif l.startswith("  method "):
                    method = l.split()[1]
                    services[service]["methods"][method] = [l.strip()]
                elif l.startswith("    option "):
                    services[service]["methods"][method].append(l.strip())
                elif l.startswith("  option "):
                    services[service]["options"].append(l.strip())
            reports[path] = (lines[:2], [l[len("service " + ZA):] for l in lines
                                         if l.startswith("service ")], services)
        return reports

    def test_counts(self):
        reports = self.file_reports()
        for path, messages, enums, services in self.COUNTS:
            with self.subTest(path=path):
                counts, listed, _ = reports[path]
                self.assertEqual(counts, ["messages %d" % messages, "enums %d" % enums])
                self.assertEqual(listed, services)

    def test_service_options(self):
        services = {}
        for _, _, per_file in self.file_reports().values():
            services.update(per_file)
        host = 'option google.api.default_host = "grpc.api.tarvex.example"'

        def opts(scope, visibility, default_host=True):
            return ([host] if default_host else []) + (
                ['option %sservice_scope = "%s"' % (CORE, scope)] if scope else []) + [
                "option %svisibility = SERVICE_VISIBILITY_%s" % (CORE, visibility)]

        want = {
            "AgentService": opts("ug-admin:write", "PUBLIC"),
            "CapabilityBackendService": opts(None, "PRIVATE", False),
            "CapabilityDeviceAssociationService": opts(None, "PRIVATE", False),
            "AgentReportService": opts("agents:write", "PRIVATE"),
            "DirectorService": opts("agents:write", "PROTECTED"),
            "AgentSupervisorService": [],
            "ClusteringService": opts("agents:write", "PRIVATE"),
            "ClusteringAdminService": opts("agents:write", "PRIVATE"),
            "FleetManagerService": opts("agents:write", "PRIVATE"),
            "ObjectService": opts("agents:write", "PRIVATE"),
            "BundleService": opts("agents:write", "PRIVATE"),
            "MaintenanceWindowService": opts("agents:write", "PROTECTED"),
            "MaintenanceWindowAdminService": opts("agents:write", "PRIVATE"),
            "ProvisioningTokenService": opts("ug-admin:write", "PUBLIC"),
        }
        self.assertEqual({k: v["options"] for k, v in services.items()}, want)
        # The private visibility stands in the descriptor with the value 0, beside the scope
        # and the host and nothing else (no private flag, backend type, authn or signer).
        files = registered()
        fleet = files[FLEET].service[0]
        self.assertEqual(option(fleet.options, 5506), [0])
        self.assertEqual([n for n, _ in fields_of(fleet.options.SerializeToString())],
                         [1049, 5501, 5506])
        self.assertEqual(files[SUPERVISOR].service[0].options.SerializeToString(), b"")

    def test_method_scopes_visibility_and_streaming(self):
        services = {}
        for _, _, per_file in self.file_reports().values():
            services.update(per_file)
        scopes, visibility, streaming = {}, {}, {}
        for svc, info in services.items():
            for method, lines in info["methods"].items():
                for l in lines[1:]:
                    if "method_scope" in l:
                        scopes[svc + "." + method] = l.split(" = ")[1].strip('"')
                    elif "method_visibility" in l:
                        visibility[svc + "." + method] = l.split(" = ")[1]
                    elif "google.api.http" not in l and "openapiv2_operation" not in l:
                        self.fail("unexpected option %s on %s.%s" % (l, svc, method))
                if "streaming" in lines[0]:
                    streaming[svc + "." + method] = lines[0].split()[4:]
        r, w, ar, aw = "agents:read", "agents:write", "ug-admin:read", "ug-admin:write"
        self.assertEqual(scopes, {
            "AgentService.CreateAgent": aw, "AgentService.GetAgent": ar,
            "AgentService.ListAgents": ar, "AgentService.UpdateAgent": aw,
            "AgentService.DeleteAgent": aw, "AgentService.Authorize": aw,
            "AgentService.GenerateInstallCommands": aw,
            "AgentReportService.ListAgentsByCapabilityVersion": r,
            "DirectorService.Register": "PUBLIC", "DirectorService.Chat": w,
            "DirectorService.GetDesiredState": r, "DirectorService.PostCurrentState": w,
            "DirectorService.Shutdown": w,
            "ClusteringService.UpsertCluster": w, "ClusteringService.GetCluster": r,
            "ClusteringService.AddAgentToCluster": w, "ClusteringService.RemoveAgentFromCluster": w,
            "ClusteringService.UpdateAgentAvailability": w,
            "ClusteringService.GetClusterState": r, "ClusteringService.ListClusterStates": r,
            "ClusteringService.Reconcile": w, "ClusteringService.UpsertGroup": w,
            "ClusteringService.GetGroup": r, "ClusteringService.DeleteGroup": w,
            "ClusteringService.DeleteCluster": w,
            "ClusteringAdminService.Subscribe": r, "ClusteringAdminService.ListAllClusterStates": r,
            "ObjectService.PutObject": w, "ObjectService.ReadObject": r,
            "BundleService.CreateBundle": w, "BundleService.ReadBundleContent": r,
            "ProvisioningTokenService.CreateProvisioningToken": aw,
            "ProvisioningTokenService.ListProvisioningTokens": aw,
            "ProvisioningTokenService.GetProvisioningToken": aw,
            "ProvisioningTokenService.RevokeProvisioningToken": aw,
            "ProvisioningTokenService.ListAgentsByProvisioningToken": aw})
        self.assertEqual(visibility, {
            "BundleService.ReadBundleContent": "METHOD_VISIBILITY_PROTECTED"})
        self.assertEqual(streaming, {
            "DirectorService.Chat": ["client_streaming", "server_streaming"],
            "ClusteringAdminService.Subscribe": ["server_streaming"]})
        self.assertEqual(list(services["AgentSupervisorService"]["methods"]), [
            "Configure", "Start", "Stop", "Restart", "Remove", "Status", "Outputs", "Shutdown"])

    def test_field_behaviours_and_visibility(self):
        files = registered()
        marked, visible = {}, {}
        rule_type = type(py_message("google.api.VisibilityRule"))

        def walk(prefix, msg):
            for f in msg.field:
                for value in option(f.options, 1052):  # google.api.field_behavior
                    marked.setdefault(prefix + msg.name + "." + f.name, []).append(value)
                for value in option(f.options, 72295727):  # google.api.field_visibility
                    visible[prefix + msg.name + "." + f.name] = \
                        rule_type.FromString(value).restriction
            for nested in msg.nested_type:
                walk(prefix + msg.name + ".", nested)

        for path in OURS:
            for msg in files[path].message_type:
                walk("", msg)
        required, output_only = [2], [3]
        self.assertEqual(sorted(k for k, v in marked.items() if v == required), [
            "GetAssociatedDevicesRequest.agent_id", "GetAssociatedDevicesRequest.capability",
            "GetProvisioningTokenRequest.token", "ListAgentsByProvisioningTokenRequest.token",
            "OnDeleteAgentCapabilityRequest.agent_id", "OnDeleteAgentCapabilityRequest.capability",
            "OnUpdatedAgentConfigRequest.agent_id", "OnUpdatedAgentConfigRequest.config",
            "OnUpdatedAgentConfigRequest.when", "OnUpsertAgentCapabilityRequest.agent_id",
            "OnUpsertAgentCapabilityRequest.capability", "RevokeProvisioningTokenRequest.token",
            "UpdateAgentRequest.agent", "UpsertDeviceAssociationRequest.agent_id",
            "UpsertDeviceAssociationRequest.device_id",
            "UpsertDeviceAssociationsRequest.capability",
            "UpsertDeviceAssociationsRequest.requests"])
        self.assertEqual(sorted(k for k, v in marked.items() if v == output_only), [
            "Agent.cluster_id", "Agent.current_state", "Agent.desired_state", "Agent.id",
            "Agent.install", "Agent.provisioning_token", "Agent.running", "Bundle.id",
            "Object.version", "ProvisioningToken.ctime", "ProvisioningToken.current_usage_count",
            "ProvisioningToken.revoked", "ProvisioningToken.token", "ProvisioningToken.utime",
            "ReadBundleContentResponse.bundle", "ReadObjectResponse.object",
            "TokenRevoked.revoked_at"])
        self.assertEqual(len(marked), 34)
        self.assertEqual(visible, {"Agent.desired_state": "INTERNAL",
                                   "Agent.current_state": "INTERNAL"})

    def test_http_bindings(self):
        files = registered()
        rule_type = type(py_message("google.api.HttpRule"))
        bindings = {}
        for path in OURS:
            for svc in files[path].service:
                for m in svc.method:
                    for raw in option(m.options, 72295728):  # google.api.http
                        rule = rule_type.FromString(raw)
                        verb = rule.WhichOneof("pattern")
                        bindings["%s.%s" % (svc.name, m.name)] = (
                            verb, getattr(rule, verb), rule.body)
        p = "/zyagent/v202401/"
        self.assertEqual(bindings, {
            "AgentService.CreateAgent": ("post", p + "agents", "*"),
            "AgentService.GetAgent": ("get", p + "agents/{id}", ""),
            "AgentService.ListAgents": ("get", p + "agents", ""),
            "AgentService.UpdateAgent": ("patch", p + "agents/{agent.id}", "agent"),
            "AgentService.DeleteAgent": ("delete", p + "agents/{id}", ""),
            "AgentService.Authorize": ("put", p + "agents/authorize/{install_id}", ""),
            "AgentService.GenerateInstallCommands": ("post", p + "agents/install-commands", "*"),
            "AgentReportService.ListAgentsByCapabilityVersion":
                ("get", p + "report/{capability}/version", ""),
            "ObjectService.PutObject": ("put", p + "objects", "object"),
            "ObjectService.ReadObject": ("get", p + "objects/{path}", ""),
            "BundleService.CreateBundle": ("post", p + "bundles", "bundle"),
            "BundleService.ReadBundleContent": ("get", p + "bundles/object/{id}", ""),
            "MaintenanceWindowService.UpsertMaintenanceWindows":
                ("put", "/v202401/maintenance-windows", "*"),
            "MaintenanceWindowService.GetMaintenanceWindows":
                ("get", "/v202401/maintenance-windows", ""),
            "MaintenanceWindowService.DeleteMaintenanceWindows":
                ("delete", "/v202401/maintenance-windows", ""),
            "MaintenanceWindowAdminService.ListMaintenanceWindows":
                ("get", "/v202401/admin/maintenance-windows", ""),
            "ProvisioningTokenService.CreateProvisioningToken":
                ("post", p + "provisioning-tokens", "token"),
            "ProvisioningTokenService.ListProvisioningTokens":
                ("get", p + "provisioning-tokens", ""),
            "ProvisioningTokenService.GetProvisioningToken":
                ("get", p + "provisioning-tokens/{token}", ""),
            "ProvisioningTokenService.RevokeProvisioningToken":
                ("post", p + "provisioning-tokens/{token}/revoke", "*"),
            "ProvisioningTokenService.ListAgentsByProvisioningToken":
                ("get", p + "provisioning-tokens/{token}/agents", ""),
        })

    def test_openapi_documentation(self):
        files = registered()
        swagger_type = type(py_message("grpc.gateway.protoc_gen_openapiv2.options.Swagger"))
        operation_type = type(py_message("grpc.gateway.protoc_gen_openapiv2.options.Operation"))
        titled = {AGENT: ("ZyAgent Agent API", True), REPORT: ("ZyAgent Report API", False),
                  OBJECT: ("ZyAgent Object API", False), BUNDLE: ("ZyAgent Bundle API", True),
                  WINDOWS: ("UG Maintenance Windowe API", False),
                  TOKENS: ("ZyAgent Provisioning Token API", True)}
        # Fields with OpenAPI documentation per file.
        documented = {AGENT: 50, OBJECT: 11, BUNDLE: 18, TOKENS: 27}
        operations = {}
        for path in OURS:
            with self.subTest(path=path):
                found = option(files[path].options, 1042)  # openapiv2_swagger
                if path not in titled:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1)
                    sw = swagger_type.FromString(found[0])
                    title, described = titled[path]
                    self.assertEqual((sw.info.title, sw.info.version, bool(sw.info.description)),
                                     (title, "v202401", described))
                    self.assertEqual(list(sw.schemes), [2])  # HTTPS
                    self.assertEqual((list(sw.consumes), list(sw.produces)),
                                     (["application/json"], ["application/json"]))
                    defs = {k: (v.type, getattr(v, "in"), v.name)
                            for k, v in sw.security_definitions.security.items()}
                    self.assertEqual(defs, {"email": (2, 2, "X-BV-Auth-Email"),
                                            "token": (2, 2, "X-BV-Auth-API-Token")})
                    self.assertEqual(len(sw.security), 1)
                    self.assertEqual(sorted(sw.security[0].security_requirement.keys()),
                                     ["email", "token"])
                count = 0

                def walk(msg):
                    nonlocal count
                    count += sum(1 for f in msg.field if option(f.options, 1042))
                    for n in msg.nested_type:
                        walk(n)

                for msg in files[path].message_type:
                    walk(msg)
                self.assertEqual(count, documented.get(path, 0))
                for svc in files[path].service:
                    for m in svc.method:
                        for raw in option(m.options, 1042):  # openapiv2_operation
                            operations[svc.name + "." + m.name] = \
                                operation_type.FromString(raw).operation_id
        self.assertEqual(len(operations), 14)
        self.assertEqual({k for k in operations if k.split(".")[0] not in (
            "AgentService", "BundleService", "ProvisioningTokenService")}, set())
        for name, operation_id in operations.items():
            self.assertEqual(operation_id, name.split(".")[1])


class Rest(unittest.TestCase):
    SERVICES = ("AgentService", "AgentReportService", "ObjectService", "BundleService",
                "MaintenanceWindowService", "MaintenanceWindowAdminService",
                "ProvisioningTokenService")

    def test_patterns(self):
        pats = {}
        for line in out("patterns").splitlines():
            name, rest = line.split(": ", 1)
            if name.split("_")[1] not in self.SERVICES:
                continue
            ops = rest[rest.index("[") + 1:rest.index("]")]
            pool = json.loads("[" + rest[rest.index("pool [") + 6:rest.rindex("] verb")] + "]")
            ops = [tuple(int(x) for x in op.split()) for op in ops.split(", ")] if ops else []
            pats[name] = ([pool[i] for code, i in ops if code == 2],
                          [pool[i] for code, i in ops if code == 5], rest.endswith('verb ""'))
        za, pt = ["zyagent", "v202401"], ["zyagent", "v202401", "provisioning-tokens"]
        windows = ["v202401", "maintenance-windows"]
        self.assertEqual(pats, {
            "pattern_AgentService_CreateAgent_0": (za + ["agents"], [], True),
            "pattern_AgentService_GetAgent_0": (za + ["agents"], ["id"], True),
            "pattern_AgentService_ListAgents_0": (za + ["agents"], [], True),
            "pattern_AgentService_UpdateAgent_0": (za + ["agents"], ["agent.id"], True),
            "pattern_AgentService_DeleteAgent_0": (za + ["agents"], ["id"], True),
            "pattern_AgentService_Authorize_0": (za + ["agents", "authorize"], ["install_id"],
                                                 True),
            "pattern_AgentService_GenerateInstallCommands_0":
                (za + ["agents", "install-commands"], [], True),
            "pattern_AgentReportService_ListAgentsByCapabilityVersion_0":
                (za + ["report", "version"], ["capability"], True),
            "pattern_ObjectService_PutObject_0": (za + ["objects"], [], True),
            "pattern_ObjectService_ReadObject_0": (za + ["objects"], ["path"], True),
            "pattern_BundleService_CreateBundle_0": (za + ["bundles"], [], True),
            "pattern_BundleService_ReadBundleContent_0": (za + ["bundles", "object"], ["id"],
                                                          True),
            "pattern_MaintenanceWindowService_UpsertMaintenanceWindows_0": (windows, [], True),
            "pattern_MaintenanceWindowService_GetMaintenanceWindows_0": (windows, [], True),
            "pattern_MaintenanceWindowService_DeleteMaintenanceWindows_0": (windows, [], True),
            "pattern_MaintenanceWindowAdminService_ListMaintenanceWindows_0":
                (["v202401", "admin", "maintenance-windows"], [], True),
            "pattern_ProvisioningTokenService_CreateProvisioningToken_0": (pt, [], True),
            "pattern_ProvisioningTokenService_ListProvisioningTokens_0": (pt, [], True),
            "pattern_ProvisioningTokenService_GetProvisioningToken_0": (pt, ["token"], True),
            "pattern_ProvisioningTokenService_RevokeProvisioningToken_0":
                (pt + ["revoke"], ["token"], True),
            "pattern_ProvisioningTokenService_ListAgentsByProvisioningToken_0":
                (pt + ["agents"], ["token"], True),
        })

    def test_filters(self):
        filters = [l for l in out("filters").splitlines() if l.split("_")[1] in self.SERVICES]
        self.assertEqual(filters, [
            "filter_AgentService_GetAgent_0: [id]",
            "filter_AgentService_ListAgents_0: []",
            "filter_AgentService_UpdateAgent_0: [agent, agent.id]",
            "filter_AgentService_DeleteAgent_0: [id]",
            "filter_ObjectService_ReadObject_0: [path]",
            "filter_AgentReportService_ListAgentsByCapabilityVersion_0: [capability]"])


# Sample values of the well-known types, valid in every form (JSON included).
WKT = {
    "google.protobuf.Timestamp": "seconds: 1700000000 nanos: 5000",
    "google.protobuf.Duration": "seconds: 90",
    "google.protobuf.FieldMask": 'paths: "display_name"',
    "google.protobuf.Struct": 'fields { key: "k" value { string_value: "v" } }',
    "google.protobuf.Value": "number_value: 1.5",
    "google.protobuf.ListValue": 'values { bool_value: true }',
}
# Left unset: an Any needs a resolvable type for its JSON form.
SKIPPED = {"google.protobuf.Any"}


def value_of(f, i):
    t = descriptor.FieldDescriptor
    n = f.number + 100 * i
    if f.type == t.TYPE_ENUM:
        values = f.enum_type.values
        return values[(1 + i) % len(values)].number
    if f.type == t.TYPE_BOOL:
        return i == 0
    if f.type == t.TYPE_STRING:
        return "s%d\u00e9" % n
    if f.type == t.TYPE_BYTES:
        return b"\x00b%d\xff" % n
    if f.type in (t.TYPE_FLOAT, t.TYPE_DOUBLE):
        return n + 0.25
    if f.type in (t.TYPE_INT32, t.TYPE_INT64, t.TYPE_SINT32, t.TYPE_SINT64, t.TYPE_SFIXED32,
                  t.TYPE_SFIXED64):
        return -n
    return n


def fill(msg, variant, depth):
    """Sets every field of `msg`: the variant-th member of each oneof (modulo its size), two
    elements per list, one entry per map, nested messages down to a depth (well-known types
    always get their sample)."""
    d = msg.DESCRIPTOR
    if d.full_name in WKT:
        text_format.Parse(WKT[d.full_name], msg)
        return
    if depth < 0:
        msg.SetInParent()
        return
    for f in d.fields:
        if f.message_type is not None and f.message_type.full_name in SKIPPED:
            continue
        o = f.containing_oneof
        if o is not None and not (o.name.startswith("_") and len(o.fields) == 1):
            if o.fields[variant % len(o.fields)] is not f:
                continue
        if f.message_type is not None and f.message_type.GetOptions().map_entry:
            key_field = f.message_type.fields_by_name["key"]
            value_field = f.message_type.fields_by_name["value"]
            key = value_of(key_field, 0)
            target = getattr(msg, f.name)
            if value_field.message_type is None:
                target[key] = value_of(value_field, 0)
            else:
                fill(target[key], variant, depth - 1)
        elif f.label == descriptor.FieldDescriptor.LABEL_REPEATED:
            for i in range(2):
                if f.message_type is not None:
                    fill(getattr(msg, f.name).add(), variant + i, depth - 1)
                else:
                    getattr(msg, f.name).append(value_of(f, i))
        elif f.message_type is not None:
            fill(getattr(msg, f.name), variant, depth - 1)
        else:
            setattr(msg, f.name, value_of(f, 0))


def all_messages(path):
    out_list = []

    def walk(m):
        if not m.GetOptions().map_entry:
            out_list.append(m)
        for n in m.nested_types:
            walk(n)

    for m in POOL.FindFileByName(path).message_types_by_name.values():
        walk(m)
    return out_list


class PythonReader(unittest.TestCase):
    def test_every_message_both_ways(self):
        samples = []
        for path in OURS:
            for d in all_messages(path):
                oneofs = [o for o in d.oneofs
                          if not (o.name.startswith("_") and len(o.fields) == 1)]
                for variant in range(max([len(o.fields) for o in oneofs] + [1])):
                    msg = FACTORY.GetPrototype(d)()
                    fill(msg, variant, 3)
                    samples.append((d, variant, msg))
        # Every declared message of the thirteen files (174 message types, 13 of them map
        # entries).
        self.assertEqual(len({d.full_name for d, _, _ in samples}), 161)
        commands = []
        for d, _, msg in samples:
            commands.append(("encode", d.full_name,
                             text_format.MessageToString(msg, as_one_line=True)))
            commands.append(("recode", d.full_name, msg.SerializeToString().hex()))
            commands.append(("decode", d.full_name, msg.SerializeToString().hex()))
        answers = batch(*commands)
        for i, (d, variant, msg) in enumerate(samples):
            with self.subTest(type_name=d.full_name, variant=variant):
                written, recoded, decoded = answers[3 * i:3 * i + 3]
                # C++ writes, Python reads.
                self.assertEqual(FACTORY.GetPrototype(d).FromString(unspaced(written.strip())),
                                 msg)
                # Python writes, C++ reads.
                self.assertEqual(recoded.strip(), spaced(msg.SerializeToString()))
                self.assertEqual(json.loads(decoded.splitlines()[1]),
                                 json.loads(json_format.MessageToJson(msg)))


if __name__ == "__main__":
    unittest.main(verbosity=1)
