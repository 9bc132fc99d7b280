"""schemadump on the network-monitoring files (nms v202406 deltas, device events, policies and
policy events; nms v202505 metrics schema), the device-configuration service, the
device-statistics API and the interface ingest API, against independent readers: protoc's
encoder and decoder, the compiler's descriptor sets, and Python's protobuf runtime built from
them.

Usage: schemadump_nms_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import json
import re
import unittest
import zlib

# The shared helpers (schemadump, protoc and hex) of the agent-API test; it reads the same five
# arguments.
import schemadump_agent_mgmt_test as mgmt
import schemadump_cap_test as cap
from google.protobuf import (descriptor, descriptor_pb2, duration_pb2, json_format, text_format,
                             timestamp_pb2)

dump, out, protoc = cap.dump, cap.out, cap.protoc
spaced, unspaced, split_fields = cap.spaced, cap.unspaced, cap.split_fields

NMS6 = "tarvex.nms.v202406."
NMS5 = "tarvex.nms.v202505."
DC = "tarvex.deviceconf.v202511."
DS = "tarvex.ingest.devicestat.v0."
IF = "tarvex.ingest.interface.v202512alpha1."
CORE = "tarvex.core.v202303."

DELTA = "tarvex/nms/v202406/delta.proto"
DELTA_SERVICE = "tarvex/nms/v202406/delta_service.proto"
DEVICE_CHANGE = "tarvex/nms/v202406/device_change.proto"
DEVICE_PROFILE = "tarvex/nms/v202406/device_profile.proto"
POLICY = "tarvex/nms/v202406/policy.proto"
POLICY_EVENT = "tarvex/nms/v202406/policy_event.proto"
METRICS = "tarvex/nms/v202505/metrics_schema.proto"
DC_SERVICE = "tarvex/deviceconf/v202511/device_configuration_service.proto"
DEVICESTAT = "tarvex/ingest/devicestat/v0/devicestat.proto"
INTERFACES = "tarvex/ingest/interface/v202512alpha1/interfaces.proto"
OURS = [DELTA, DELTA_SERVICE, DEVICE_CHANGE, POLICY, POLICY_EVENT, METRICS, DC_SERVICE,
        DEVICESTAT, INTERFACES]

DESCSETS = cap.DESCSETS + [
    "schemas_alerting_types_v202303", "schemas_alerting_backend_v0_alertproto",
    "schemas_alerting_types_v202506", "schemas_alerting_backend_v0_alertproto_mitigations",
    "schemas_zytbgp_v202501", "schemas_mitroute_v202212",
    "schemas_tarvex_nms_v202406", "schemas_tarvex_nms_v202505",
    "schemas_tarvex_deviceconf_v202511", "schemas_tarvex_ingest_devicestat_v0",
    "schemas_tarvex_ingest_interface_v202512alpha1"]


def compiler_entries():
    entries, raw = {}, {}
    for lib in DESCSETS:
        for data in cap.raw_entries(lib):
            fdp = descriptor_pb2.FileDescriptorProto.FromString(data)
            entries[fdp.name] = fdp
            raw[fdp.name] = data
    return entries, raw


ENTRIES, RAW_ENTRIES = compiler_entries()


POOL, FACTORY = mgmt.python_pool(ENTRIES)


def py_message(type_name):
    return FACTORY.GetPrototype(POOL.FindMessageTypeByName(type_name))()


def py_parse(type_name, wire):
    """The message Python's runtime reads from the hex wire. Its C++ backend keeps a map's
    entries as read until the map is first used; using each map makes it apply the rule that
    the later key wins."""
    msg = py_message(type_name)
    msg.ParseFromString(unspaced(wire))
    for f in msg.DESCRIPTOR.fields:
        if f.message_type is not None and f.message_type.GetOptions().map_entry:
            len(getattr(msg, f.name))
    return msg


def batch(*commands, ok=True):
    """The output and exit status of each command, all run by one schemadump process."""
    script = "".join("\t".join(c) + "\n" for c in commands)
    r = dump("script", stdin=script.encode())
    chunks = r.stdout.decode().split("\x1d")
    results, statuses = [chunks[0]], []
    for chunk in chunks[1:]:
        status, rest = chunk.split("\n", 1)
        statuses.append(int(status))
        results.append(rest)
    if ok:
        assert statuses == [0] * len(commands), (commands, statuses, results)
        return results[:len(commands)]
    # Standard error carries the same end mark after each command.
    return list(zip(results[:len(commands)], statuses)), re.sub(r"\x1d-?\d+\n", "",
                                                                  r.stderr.decode())


_DESCSET = []


def registered_files():
    """schemadump's descset: every registered file as the runtime stores it (read once)."""
    if not _DESCSET:
        _DESCSET.append(descriptor_pb2.FileDescriptorSet.FromString(dump("descset").stdout))
    return {f.name: f for f in _DESCSET[0].file}


FF9 = " FF" * 9


class Bytes(unittest.TestCase):
    # (type, file, text, wire): the wire written out by hand, checked against schemadump,
    # protoc's encoder and Python's runtime.
    CASES = [
        (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesRequest", DELTA_SERVICE,
         "all_company_ids: false", "08 00"),
        (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesRequest", DELTA_SERVICE,
         "company_ids {}", "12 00"),
        (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesRequest", DELTA_SERVICE, "", ""),
        (NMS6 + "CompanyIds", DELTA_SERVICE, "ids: 1 ids: 300", "0A 03 01 AC 02"),
        (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesResponse", DELTA_SERVICE,
         "messages_sent_per_company { key: 7 value: 3 } total_messages: 3",
         "0A 04 08 07 10 03 10 03"),
        (NMS6 + "Delta", DELTA, 'device_id: "7"', "22 01 37"),
        (NMS6 + "Delta", DELTA, 'float_fields { key: "f" value: 0.5 }',
         "42 0C 0A 01 66 11 00 00 00 00 00 00 E0 3F"),
        (NMS6 + "DeviceEvent", DEVICE_CHANGE, "device_id: 7 kind: DEVICE_EVENT_KIND_CREATED",
         "10 01 20 07"),
        (NMS6 + "DeviceEventSnapshot", DEVICE_CHANGE, "site_id: -1 label_ids: 5",
         "10" + FF9 + " 01 1A 01 05"),
        (NMS6 + "PolicyServiceListRequest", POLICY, "latest: false", "B0 06 00"),
        (NMS6 + "PolicyServiceListRequest", POLICY, "all: true rules: \"r\"",
         "6A 01 72 B8 06 01"),
        (NMS6 + "Target", POLICY, 'entity_type: ""', "A2 01 00"),
        (NMS6 + "Target", POLICY, 'measurements: "m" custom { dimensions: "d" }',
         "0A 01 6D AA 01 03 0A 01 64"),
        (NMS6 + "Level", POLICY, "sum {} clear_manual {}", "82 02 00 AA 03 00"),
        (NMS6 + "Level", POLICY, "settings { acknowledge_required: true } single {}",
         "1A 02 18 01 FA 01 00"),
        (NMS6 + "ConditionGroup", POLICY, "not: true", "10 01"),
        (NMS6 + "ConditionSettingsStateIn", POLICY, "not: true states: 1 states: 2",
         "08 01 12 02 01 02"),
        (NMS6 + "ConditionSettingsThreshold", POLICY,
         "operator: CONDITION_OPERATOR_GREATER_THAN condition_value: 0.5",
         "08 03 11 00 00 00 00 00 00 E0 3F"),
        (NMS6 + "DeviceSelector", POLICY, 'ids: "9" labels: 1', "1A 01 01 42 01 39"),
        (NMS6 + "Policy", POLICY, "rule_revision: 18446744073709551615", "90 01" + FF9 + " 01"),
        (NMS6 + "Policy", POLICY, "enabled: false", ""),
        (NMS6 + "PolicyServiceDeleteResponse", POLICY, "", ""),
        (NMS6 + "PolicyEvent", POLICY_EVENT, "noop {}", "DA 02 00"),
        (NMS6 + "PolicyEvent", POLICY_EVENT, "invalidate { reason: INVALIDATE_REASON_POLICY_DELETED }",
         "D2 02 02 08 02"),
        (NMS6 + "PolicyMatch", POLICY_EVENT, 'previous_status { key: "a" value {} } device_id: 1',
         "28 01 42 05 0A 01 61 12 00"),
        (NMS5 + "FieldSchema", METRICS, "supported_usages: [USAGE_QUERY, USAGE_FLOW_ALERT]",
         "4A 02 01 03"),
        (NMS5 + "FieldSchema", METRICS, "mask: -1", "18" + FF9 + " 01"),
        (NMS5 + "FieldSchema", METRICS, 'values { key: "a" value: "b" }',
         "3A 06 0A 01 61 12 01 62"),
        (NMS5 + "FieldSchema", METRICS, 'description: ""', "22 00"),
        (NMS5 + "FieldDisplay", METRICS, "precision: 0", "08 00"),
        (NMS5 + "FieldDisplay", METRICS, "", ""),
        (NMS5 + "MeasurementSchema", METRICS, 'entity_type: "" id: 0', "12 00"),
        (DS + "StatReply", DEVICESTAT, "status: 0", "08 00"),
        (DS + "StatReply", DEVICESTAT, "", ""),
        (DS + "StatRequest", DEVICESTAT, "company_id: -1", "08" + FF9 + " 01"),
        (DS + "StatRequest", DEVICESTAT, 'flow_type: ""', "22 00"),
        (DS + "BGPStatRequest", DEVICESTAT, "company_id: 18446744073709551615",
         "08" + FF9 + " 01"),
        (DS + "ProxyStateReply", DEVICESTAT, 'hosts { id: "a" } hosts { fps: 1 }',
         "0A 03 0A 01 61 0A 02 18 01"),
        (DS + "SharedPlanRateRequest", DEVICESTAT, "downsampling_method: UNKNOWN_DOWNSAMPLING_METHOD",
         "38 00"),
        (IF + "Interface", INTERFACES, "layer2_override_far_end_device_id: -1",
         "B8 02" + FF9 + " 01"),
        (IF + "Interface", INTERFACES, 'if_mtu: "1500"', "AA 01 04 31 35 30 30"),
        (IF + "Interface", INTERFACES, "site_id: 1 site_market_id: 2", "E0 02 01 E8 02 02"),
        (IF + "InterfaceVRF", INTERFACES, 'route_target: "rt" route_targets { index: 1 }',
         "2A 02 72 74 32 02 08 01"),
        (IF + "ListInterfacesRequest", INTERFACES, "batch_size: 5", "10 05"),
        (DC + "ListDeviceConfigurationRevisionsRequest", DC_SERVICE, "limit: -1",
         "18" + FF9 + " 01"),
        (DC + "GetLatestDeviceConfigurationsResponse", DC_SERVICE, 'configs { key: "d" value {} }',
         "0A 05 0A 01 64 12 00"),
        (DC + "ExecuteCommandRequest", DC_SERVICE, "timeout { seconds: 5 }", "1A 02 08 05"),
        (DC + "GetDeviceAssignmentsRequest", DC_SERVICE, "", ""),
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

    # (type, input, what is written back): undeclared and reserved numbers kept as unknown
    # fields, the oneof member read last, the map key read last, undeclared numbers of open
    # enums kept in the field and of the closed proto2 enum among the unknown fields, packed
    # lists read unpacked, a map value missing from its entry.
    REENCODED = [
        (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesRequest", "08 01 12 00", "12 00"),
        (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesRequest", "12 00 08 00", "08 00"),
        (NMS6 + "Delta", "32 06 0A 01 6B 12 01 61 32 06 0A 01 6B 12 01 62",
         "32 06 0A 01 6B 12 01 62"),
        (NMS6 + "DeviceEvent", "10 09", "10 09"),
        (NMS6 + "PolicyServiceListRequest", "58 01", "58 01"),
        (NMS6 + "PolicyServiceListRequest", "60 01 B0 06 01", "B0 06 01 60 01"),
        (NMS6 + "PolicyServiceListRequest", "B0 06 01 AA 06 00", "AA 06 00"),
        (NMS6 + "Condition", "28 01 30 02", "28 01 30 02"),
        (NMS6 + "Level", "9A 03 00 AA 03 00", "AA 03 00"),
        (NMS6 + "Level", "AA 03 00 82 02 00", "82 02 00 AA 03 00"),
        (NMS6 + "ConditionSettingsThreshold", "08 07", "08 07"),
        (NMS6 + "ConditionRoot", "10 01", "10 01"),
        (NMS6 + "ConditionSettingsStateIn", "10 01 10 02", "12 02 01 02"),
        (NMS6 + "PolicyEvent", "CA 02 00 D2 02 00", "D2 02 00"),
        (NMS6 + "PolicyMatch", "20 05", "20 05"),
        (NMS6 + "PolicyMatch", "08 03", "08 03"),
        (NMS6 + "PolicyMatch", "42 03 0A 01 61", "42 05 0A 01 61 12 00"),
        (NMS6 + "PolicyInvalidate", "08 03", "08 03"),
        (NMS5 + "FieldSchema", "48 01 48 03", "4A 02 01 03"),
        (NMS5 + "FieldSchema", "3A 06 0A 01 61 12 01 62 3A 06 0A 01 61 12 01 63",
         "3A 06 0A 01 61 12 01 63"),
        (NMS5 + "FieldSchema", "08 09", "08 09"),
        (NMS5 + "GetMetricsSchemaRequest", "0A 00", "0A 00"),
        (DS + "SharedPlanRateRequest", "38 03", "38 03"),
        (DS + "StatReply", "10 01", "10 01"),
        (IF + "Interface", "80 01 07", "80 01 07"),
        (IF + "Interface", "B2 01 01 78", "B2 01 01 78"),
        (IF + "Interface", "A8 02 01", "A8 02 01"),
        (DC + "GetDeviceAssignmentsRequest", "0A 01 61", "0A 01 61"),
        (DC + "UpdateCommandAclsResponse", "08 01", "08 01"),
        (DC + "GetLatestDeviceConfigurationsResponse",
         "0A 08 0A 01 64 12 03 0A 01 61 0A 08 0A 01 64 12 03 0A 01 62",
         "0A 08 0A 01 64 12 03 0A 01 62"),
    ]

    def test_reencoded_as_python_writes_them(self):
        ours = batch(*[("recode", t, wire) for t, wire, _ in self.REENCODED])
        for (type_name, wire, want), got in zip(self.REENCODED, ours):
            with self.subTest(type_name=type_name, wire=wire):
                self.assertEqual(got.strip(), want)
                self.assertEqual(spaced(py_parse(type_name, wire).SerializeToString()), want)

    def test_decoded_text_and_json(self):
        # (type, wire, text, JSON): presence of set zeros, 64-bit numbers as JSON strings,
        # undeclared enum numbers.
        cases = [
            (DS + "StatReply", "08 00", "status: 0", {"status": 0}),
            (DS + "StatReply", "", "", {}),
            (DS + "StatRequest", "08" + FF9 + " 01", "company_id: -1", {"companyId": "-1"}),
            (DS + "BGPStatRequest", "08" + FF9 + " 01", "company_id: 18446744073709551615",
             {"companyId": "18446744073709551615"}),
            (DS + "StatRequest", "48 01 50 02", "bgp_routes6: 1 bgp_updates6: 2",
             {"bgpRoutes6": 1, "bgpUpdates6": 2}),
            (DS + "SharedPlanRateRequest", "38 01", "downsampling_method: SHARING_QUOTA",
             {"downsamplingMethod": "SHARING_QUOTA"}),
            (NMS5 + "FieldDisplay", "08 00", "precision: 0", {"precision": 0}),
            (NMS5 + "FieldSchema", "18" + FF9 + " 01", "mask: -1", {"mask": "-1"}),
            (NMS5 + "FieldSchema", "08 09", "type: 9", {"type": 9}),
            (NMS5 + "FieldSchema", "4A 01 02", "supported_usages: USAGE_ZYMETRICS_ALERT",
             {"supportedUsages": ["USAGE_ZYMETRICS_ALERT"]}),
            (IF + "ListInterfacesRequest", "10 05", "batch_size: 5", {"batchSize": "5"}),
            (IF + "Interface", "C0 02 FE" + " FF" * 8 + " 01",
             "layer2_override_far_end_snmp_id: -2", {"layer2OverrideFarEndSnmpId": -2}),
            (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesResponse",
             "0A 04 08 07 10 03 10 03", "messages_sent_per_company { key: 7 value: 3 } "
             "total_messages: 3", {"messagesSentPerCompany": {"7": "3"}, "totalMessages": "3"}),
            (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesRequest", "08 00",
             "all_company_ids: false", {"allCompanyIds": False}),
            (NMS6 + "Policy", "90 01" + FF9 + " 01", "rule_revision: 18446744073709551615",
             {"ruleRevision": "18446744073709551615"}),
            (NMS6 + "PolicyEvent", "DA 02 00", "noop { }", {"noop": {}}),
            (NMS6 + "PolicyMatch", "08 03", "action: 3", {"action": 3}),
            (NMS6 + "DeviceEvent", "10 09", "kind: 9", {"kind": 9}),
            (NMS6 + "ConditionGroup", "10 01", "not: true", {"not": True}),
            (NMS6 + "ConditionSettingsThreshold", "08 07", "operator: 7", {"operator": 7}),
        ]
        ours = batch(*[("decode", t, wire) for t, wire, _, _ in cases])
        for (type_name, wire, text, js), got in zip(cases, ours):
            with self.subTest(type_name=type_name, wire=wire):
                got_text, got_js = got.splitlines()
                self.assertEqual((got_text, json.loads(got_js)), (text, js))
                msg = py_message(type_name)
                msg.ParseFromString(unspaced(wire))
                self.assertEqual(json.loads(json_format.MessageToJson(msg)), js)
        self.assertEqual(ours[10].splitlines()[1], '{"batchSize":"5"}')
        self.assertEqual(ours[7].splitlines()[1], '{"mask":"-1"}')

    def test_undeclared_number_of_the_closed_enum_stays_unknown(self):
        # Field 7 holding 3: the proto2 enum takes declared numbers only, so the field stays
        # absent and the value is kept as an unknown field.
        text = batch(("decode", DS + "SharedPlanRateRequest", "38 03"))[0].splitlines()[0]
        self.assertEqual(text, "7: 3")
        msg = py_parse(DS + "SharedPlanRateRequest", "38 03")
        self.assertFalse(msg.HasField("downsampling_method"))

    def test_json_input(self):
        # A policy from JSON without "enabled" keeps the message default.
        got = batch(("encode", NMS6 + "Policy", '{"name": "p"}'),
                    ("encode", NMS6 + "Policy", '{"name": "p", "enabled": true}'))
        self.assertEqual([g.strip() for g in got], ["2A 01 70", "2A 01 70 40 01"])

    def test_protoc_decodes_what_schemadump_writes(self):
        cases = [
            (NMS6 + "PolicyServiceListRequest", POLICY, "latest: false", "latest: false\n"),
            (NMS6 + "PolicyEvent", POLICY_EVENT, "noop {}", "noop {\n}\n"),
            (DS + "StatReply", DEVICESTAT, "status: 0", "status: 0\n"),
            (NMS5 + "FieldDisplay", METRICS, "precision: 0", "precision: 0\n"),
            (IF + "Interface", INTERFACES, "layer2_override_far_end_device_id: -1",
             "layer2_override_far_end_device_id: -1\n"),
        ]
        ours = batch(*[("encode", t, text) for t, _, text, _ in cases])
        for (type_name, proto, text, want), got in zip(cases, ours):
            with self.subTest(type_name=type_name, text=text):
                wire = unspaced(got.strip())
                self.assertEqual(protoc("decode", wire, type_name, proto).decode(), want)


# Valid values of the well-known types (their JSON forms have ranges).
WELL_KNOWN = {"google.protobuf.Timestamp": timestamp_pb2.Timestamp(seconds=1700000000, nanos=5),
              "google.protobuf.Duration": duration_pb2.Duration(seconds=5, nanos=7)}


def _sample_value(field):
    """A value for one field that differs from the field's default."""
    t = field.type
    fd = descriptor.FieldDescriptor
    if t == fd.TYPE_MESSAGE:
        return None  # filled in place
    if t == fd.TYPE_ENUM:
        return field.enum_type.values[-1].number
    if t == fd.TYPE_BOOL:
        return True
    if t == fd.TYPE_STRING:
        return "s%d" % field.number
    if t == fd.TYPE_BYTES:
        return b"\x00\xffb"
    if t in (fd.TYPE_DOUBLE, fd.TYPE_FLOAT):
        return 1.5 + field.number
    if t in (fd.TYPE_INT32, fd.TYPE_SINT32, fd.TYPE_SFIXED32):
        return -(field.number * 1000 + 7)
    if t in (fd.TYPE_INT64, fd.TYPE_SINT64, fd.TYPE_SFIXED64):
        return -(field.number * 10 ** 12 + 7)
    if t in (fd.TYPE_UINT32, fd.TYPE_FIXED32):
        return 4000000000 - field.number
    return 18000000000000000000 - field.number


def fill(msg, depth=0, skip_oneof_members=()):
    """Sets every field of msg (maps with one entry, lists with two values), nested messages
    down to a few levels; of each oneof the last member stays set unless another one is
    chosen through skip_oneof_members."""
    if depth > 3:
        return
    fd = descriptor.FieldDescriptor
    for field in msg.DESCRIPTOR.fields:
        if field.full_name in skip_oneof_members:
            continue
        if field.message_type is not None and field.message_type.GetOptions().map_entry:
            key_f, value_f = field.message_type.fields_by_name["key"], \
                field.message_type.fields_by_name["value"]
            key = _sample_value(key_f)
            container = getattr(msg, field.name)
            if value_f.type == fd.TYPE_MESSAGE:
                fill(container[key], depth + 1)
            else:
                container[key] = _sample_value(value_f)
        elif field.label == fd.LABEL_REPEATED:
            container = getattr(msg, field.name)
            if field.type == fd.TYPE_MESSAGE:
                fill(container.add(), depth + 1)
                container.add()
            else:
                v = _sample_value(field)
                container.extend([v, v])
        elif field.type == fd.TYPE_MESSAGE:
            sub = getattr(msg, field.name)
            sub.SetInParent()
            if sub.DESCRIPTOR.full_name in WELL_KNOWN:
                sub.ParseFromString(WELL_KNOWN[sub.DESCRIPTOR.full_name].SerializeToString())
            else:
                fill(sub, depth + 1)
        else:
            setattr(msg, field.name, _sample_value(field))


def samples(file_name):
    """(type, message) samples of every message of the file, one more per oneof member that
    the first sample does not hold."""
    out = []

    def walk(d):
        if d.GetOptions().map_entry:
            return
        msg = FACTORY.GetPrototype(d)()
        fill(msg)
        out.append((d.full_name, msg))
        for oneof in d.oneofs:
            members = list(oneof.fields)
            for keep in members[:-1]:
                other = FACTORY.GetPrototype(d)()
                fill(other, skip_oneof_members={f.full_name for f in members if f is not keep})
                out.append((d.full_name, other))
        for nested in d.nested_types:
            walk(nested)

    for d in POOL.FindFileByName(file_name).message_types_by_name.values():
        walk(d)
    return out


# Credential fields among these files, which the one-line text shows as "*****".
MASKED_IN_TEXT = {DC + "DeviceSSHCreds.private_key", DC + "DeviceSSHCreds.passphrase"}


def masked(msg):
    """A copy of msg with the credential fields as the one-line text shows them."""
    out = type(msg)()
    out.CopyFrom(msg)

    def walk(m):
        for field, value in m.ListFields():
            if field.full_name in MASKED_IN_TEXT:
                setattr(m, field.name, "*****")
            elif field.type != descriptor.FieldDescriptor.TYPE_MESSAGE:
                continue
            elif field.message_type.GetOptions().map_entry:
                if field.message_type.fields_by_name["value"].message_type is not None:
                    for v in value.values():
                        walk(v)
            elif field.label == descriptor.FieldDescriptor.LABEL_REPEATED:
                for v in value:
                    walk(v)
            else:
                walk(value)

    walk(out)
    return out


class RoundTrip(unittest.TestCase):
    def test_every_message_both_ways(self):
        all_samples = [s for f in OURS for s in samples(f)]
        names = {t for t, _ in all_samples}
        # Every declared message of the nine files (map entries have no type of their own).
        self.assertEqual(len(names), 85)
        texts = [text_format.MessageToString(m, as_one_line=True) for _, m in all_samples]
        # C++ writes from the text, Python reads; Python writes, C++ reads and prints the text.
        written = batch(*[("encode", t, text) for (t, _), text in zip(all_samples, texts)])
        read = batch(*[("decode", t, spaced(m.SerializeToString())) for t, m in all_samples])
        for (type_name, msg), wire, got in zip(all_samples, written, read):
            with self.subTest(type_name=type_name):
                back = py_message(type_name)
                back.ParseFromString(unspaced(wire.strip()))
                self.assertEqual(back, msg)
                again = py_message(type_name)
                text_format.Parse(got.splitlines()[0], again)
                self.assertEqual(again, masked(msg))
                self.assertEqual(json.loads(got.splitlines()[1]),
                                 json.loads(json_format.MessageToJson(msg)))


class Registration(unittest.TestCase):
    PACKAGE_ORDER = ["tarvex.deviceconf.v202511", "tarvex.ingest.devicestat.v0",
                     "tarvex.ingest.interface.v202512alpha1", "tarvex.zyptr.v202602",
                     "tarvex.nms.v202606", "tarvex.zyagent.v202401", "tarvex.nms.v202406",
                     "tarvex.nms.v202505"]

    def test_files_and_packages_in_order(self):
        files = out("files").split()
        fds = registered_files()
        packages = []
        for name in files:
            if name in fds and fds[name].package in self.PACKAGE_ORDER:
                if not packages or packages[-1] != fds[name].package:
                    packages.append(fds[name].package)
        self.assertEqual(packages, self.PACKAGE_ORDER)
        self.assertEqual([f for f in files if f.startswith(("tarvex/nms/v2024", "tarvex/nms/v2025",
                                                            "tarvex/deviceconf", "tarvex/ingest"))],
                         ["tarvex/deviceconf/v202511/device.proto",
                          "tarvex/deviceconf/v202511/command.proto",
                          "tarvex/deviceconf/v202511/config.proto",
                          "tarvex/deviceconf/v202511/signature.proto", DC_SERVICE, DEVICESTAT,
                          INTERFACES, DELTA, DELTA_SERVICE, DEVICE_CHANGE, DEVICE_PROFILE, POLICY,
                          POLICY_EVENT, METRICS])
        pos = {f: i for i, f in enumerate(files)}
        for name in OURS:
            for dep in ENTRIES[name].dependency:
                self.assertLess(pos[dep], pos[name], "%s before %s" % (dep, name))

    def test_counts_services_and_options(self):
        # (file, messages, enums, the lines of its services, methods and their options)
        pv = "option %svisibility = SERVICE_VISIBILITY_PRIVATE" % CORE
        private = "option %sprivate_service = true" % CORE
        dc_methods = []
        for m, scope in [("GetDeviceAssignments", "read"), ("UpdateDeviceConfiguration", "write"),
                         ("GetDeviceConfiguration", "read"),
                         ("GetLatestDeviceConfigurations", "read"),
                         ("ListDeviceConfigurationRevisions", "read"),
                         ("RequestDeviceConfigurationFetch", "write"),
                         ("ExecuteCommand", "write"), ("GetCommandAcls", "read"),
                         ("UpdateCommandAcls", "write"), ("DeleteDeviceConfiguration", "write")]:
            dc_methods += ["method %s %s%sRequest %s%sResponse" % (m, DC, m, DC, m),
                           'option %smethod_scope = "deviceconf:%s"' % (CORE, scope)]
            if m == "ExecuteCommand":
                dc_methods.append("option %smethod_visibility = METHOD_VISIBILITY_PRIVATE" % CORE)

        def http(verb, path, body=None):
            inner = '%s: "%s"' % (verb, path) + (' body: "%s"' % body if body else "")
            return "option google.api.http = %s" % inner

        cases = [
            (DELTA, 5, 0, []),
            (DELTA_SERVICE, 4, 0, [
                "service %sDeltaService methods 1" % NMS6, private, pv,
                "method SendUpdatePartitionIdMessages %sDeltaServiceSendUpdatePartitionIdMessages"
                "Request %sDeltaServiceSendUpdatePartitionIdMessagesResponse" % (NMS6, NMS6),
                http("post", "/nms/v202406/delta/send_update_partition_id_msgs", "*")]),
            (DEVICE_CHANGE, 2, 1, []),
            (POLICY, 28, 2, [
                "service %sPolicyService methods 5" % NMS6, private, pv,
                "method Create %sPolicyServiceCreateRequest %sPolicyServiceCreateResponse"
                % (NMS6, NMS6), http("post", "/nms/v202406/policy", "*"),
                "method Get %sPolicyServiceGetRequest %sPolicyServiceGetResponse" % (NMS6, NMS6),
                http("get", "/nms/v202406/policy/{id}"),
                "method List %sPolicyServiceListRequest %sPolicyServiceListResponse"
                % (NMS6, NMS6), http("post", "/nms/v202406/policy/list", "*"),
                "method Replace %sPolicyServiceReplaceRequest %sPolicyServiceReplaceResponse"
                % (NMS6, NMS6), http("patch", "/nms/v202406/policy/{id}", "*"),
                "method Delete %sPolicyServiceDeleteRequest %sPolicyServiceDeleteResponse"
                % (NMS6, NMS6), http("delete", "/nms/v202406/policy/{id}")]),
            (POLICY_EVENT, 13, 2, []),
            (METRICS, 10, 2, [
                "service %sMetricsSchemaService methods 1" % NMS5,
                'option google.api.default_host = "grpc.api.tarvex.example"', pv,
                "method GetMetricsSchema %sGetMetricsSchemaRequest %sGetMetricsSchemaResponse"
                % (NMS5, NMS5), http("get", "/nms/v202505/metrics_schema")]),
            (DC_SERVICE, 21, 0, [
                "service %sDeviceConfigurationService methods 10" % DC,
                'option %sservice_scope = "deviceconf:admin"' % CORE,
                "option %svisibility = SERVICE_VISIBILITY_PUBLIC" % CORE] + dc_methods),
            (DEVICESTAT, 11, 1, [
                "service %sDeviceStat methods 6" % DS, private, pv,
                "method SendStats %sStatRequest %sStatReply" % (DS, DS),
                "method SendProxyStats %sProxyStatRequest %sProxyStatReply" % (DS, DS),
                "method CurrentProxyState %sProxyStateRequest %sProxyStateReply" % (DS, DS),
                "method SendProxyDeviceStats %sProxyDeviceStatRequest %sStatReply" % (DS, DS),
                "method SendBGPStats %sBGPStatRequest %sBGPStatReply" % (DS, DS),
                "method GetSharedPlanRate %sSharedPlanRateRequest %sSharedPlanRateReply"
                % (DS, DS)]),
            (INTERFACES, 8, 0, [
                "service %sInterfacesService methods 1" % IF, private, pv,
                "method ListInterfaces %sListInterfacesRequest %sListInterfacesResponse "
                "server_streaming" % (IF, IF)]),
        ]
        ours = batch(*[("file", c[0]) for c in cases])
        for (path, messages, enums, services), got in zip(cases, ours):
            with self.subTest(path=path):
                lines = got.splitlines()
                self.assertEqual(lines[:2], ["messages %d" % messages, "enums %d" % enums])
                self.assertEqual([" ".join(l.split()) for l in lines[2:]], services)

    def test_stored_descriptors(self):
        fds = registered_files()
        # Empty options on every method of DeviceStat, none on the streaming method.
        stat = fds[DEVICESTAT].service[0]
        self.assertEqual([(m.HasField("options"), m.options.SerializeToString())
                          for m in stat.method], [(True, b"")] * 6)
        self.assertFalse(fds[INTERFACES].service[0].method[0].HasField("options"))
        self.assertEqual(fds[DEVICESTAT].syntax, "")  # no syntax stored: proto2
        self.assertEqual({fds[f].syntax for f in OURS if f != DEVICESTAT}, {"proto3"})

        msgs = {m.name: m for f in OURS for m in fds[f].message_type}

        def ranges(m):
            return [(r.start, r.end) for r in msgs[m].reserved_range]

        self.assertEqual(ranges("Interface"),
                         [(16, 17), (17, 18), (18, 19), (19, 20), (20, 21), (22, 23), (37, 38)])
        self.assertEqual(ranges("PolicyServiceListRequest"), [(11, 12), (12, 13)])
        self.assertEqual(ranges("Condition"), [(5, 6), (6, 7)])
        self.assertEqual([m for m in msgs if msgs[m].reserved_range or msgs[m].reserved_name],
                         ["PolicyServiceListRequest", "Condition", "Interface"])

        # Every field stores its JSON name; proto3 optional fields, field behaviours and the one
        # deprecated field.
        optional, behaviours, deprecated, openapi = [], {}, [], {}

        def walk(prefix, m):
            for f in m.field:
                name = prefix + m.name + "." + f.name
                self.assertTrue(f.HasField("json_name"), name)
                if f.proto3_optional:
                    optional.append(name)
                if f.options.deprecated:
                    deprecated.append(name)
                for key, raw in split_fields(f.options.SerializeToString()):
                    if key == 1052 << 3:
                        behaviours[name] = raw[-1]
                    if key == (1042 << 3 | 2):
                        openapi[name] = raw
            for nested in m.nested_type:
                walk(prefix + m.name + ".", nested)

        for f in OURS:
            for m in fds[f].message_type:
                walk("", m)
        self.assertEqual(optional, [
            "FieldDisplay.precision", "FieldSchema.description", "FieldSchema.unit",
            "FieldSchema.label", "MeasurementSchema.entity_type", "MeasurementSchema.description"])
        self.assertEqual(deprecated, ["InterfaceVRF.route_target"])
        self.assertEqual(behaviours, {"Policy." + n: 3 for n in [
            "id", "user_id", "version", "trigger_epoch_major", "archived", "policy_created_at",
            "version_created_at"]})
        schema = py_message("grpc.gateway.protoc_gen_openapiv2.options.JSONSchema")
        docs = {}
        for name, raw in openapi.items():
            docs[name] = type(schema).FromString(_payload(raw))
        self.assertEqual({n: d.default for n, d in docs.items()},
                         {"Policy.description": "", "Policy.enabled": "true",
                          "Policy.scope": "{}"})
        self.assertEqual(len(openapi["Policy.description"]), 3)  # present and empty

        self.assertEqual(list(fds[POLICY].dependency), [
            "google/api/annotations.proto", "google/api/client.proto",
            "google/api/field_behavior.proto", "google/protobuf/duration.proto",
            "google/protobuf/timestamp.proto", "protoc-gen-openapiv2/options/annotations.proto",
            "tarvex/core/v202303/annotations.proto",
            "tarvex/alerting/backend/v0/alertproto/filter.proto",
            "tarvex/alerting/types/v202303/types.proto"])
        self.assertEqual(list(fds[POLICY_EVENT].dependency), [
            "google/protobuf/timestamp.proto", POLICY, DELTA,
            "tarvex/alerting/types/v202303/types.proto"])
        self.assertEqual(list(fds[DC_SERVICE].dependency), [
            "google/protobuf/timestamp.proto", "google/protobuf/duration.proto",
            "tarvex/core/v202303/annotations.proto", "tarvex/deviceconf/v202511/command.proto",
            "tarvex/deviceconf/v202511/config.proto", "tarvex/deviceconf/v202511/device.proto",
            "tarvex/deviceconf/v202511/signature.proto"])
        # None of these files carries OpenAPI file options.
        for f in OURS:
            self.assertEqual([k for k, _ in split_fields(fds[f].options.SerializeToString())
                              if k == (1042 << 3 | 2)], [], f)

    def test_stored_copies_equal_the_compilers_entries(self):
        first = {DELTA: NMS6 + "Delta", DELTA_SERVICE: NMS6 + "CompanyIds",
                 DEVICE_CHANGE: NMS6 + "DeviceEventKind", POLICY: NMS6 + "Policy",
                 POLICY_EVENT: NMS6 + "MatchAction", METRICS: NMS5 + "Usage",
                 DC_SERVICE: DC + "ExecuteCommandRequest", DEVICESTAT: DS + "DownsamplingMethod",
                 INTERFACES: IF + "Interface"}
        ours = batch(*[("descriptor", t) for t in first.values()])
        for name, got in zip(first, ours):
            with self.subTest(name=name):
                gz = got.splitlines()[1].split(" ", 1)[1]
                self.assertEqual(zlib.decompress(unspaced(gz), 16 + zlib.MAX_WBITS),
                                 RAW_ENTRIES[name])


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
            (NMS6 + "Policy", [1, 2, 3, 15, 4, 5, 6, 7, 8, 16, 9, 10, 11, 12, 18, 13, 14, 17, 19]),
            (NMS6 + "DeviceSelector", [1, 2, 8, 3, 4]),
            (NMS6 + "Level", [1, 2, 31, 32, 51, 52, 53, 3]),
            (NMS6 + "PolicyServiceListRequest", [1, 2, 3, 4, 5, 6, 7, 8, 9, 101, 102, 103, 13]),
            (NMS6 + "Condition", [1, 2, 41, 42, 43]),
            (NMS6 + "Target", [1, 20, 21]),
            (NMS6 + "PolicyMatch", [1, 2, 3, 8, 5, 6, 7]),
            (NMS6 + "PolicyEvent", [1, 2, 3, 41, 42, 43]),
            (IF + "Interface", list(range(1, 16)) + [21] + list(range(23, 37)) +
             list(range(38, 46))),
        ]
        ours = batch(*[("fields", c[0]) for c in cases])
        for (type_name, numbers), got in zip(cases, ours):
            with self.subTest(type_name=type_name):
                self.assertEqual([int(l.split()[0]) for l in got.splitlines()], numbers)
                py = POOL.FindMessageTypeByName(type_name)
                self.assertEqual([f.number for f in py.fields], numbers)

    def test_field_kinds(self):
        stat, bgp, display, group, level, mask_field, iface, resp = [
            got.splitlines() for got in batch(
                ("fields", DS + "StatRequest"), ("fields", DS + "BGPStatRequest"),
                ("fields", NMS5 + "FieldDisplay"), ("fields", NMS6 + "ConditionGroup"),
                ("fields", NMS6 + "Level"), ("fields", NMS5 + "FieldSchema"),
                ("fields", IF + "Interface"),
                ("fields", NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesResponse"))]
        self.assertEqual({l.split()[1] for l in stat}, {"optional"})
        self.assertEqual(stat[8], "9 optional bgp_routes6 int32 json=bgpRoutes6")
        self.assertEqual(bgp[3], "4 optional session_state6 uint32 json=sessionState6")
        self.assertEqual(display, ["1 singular precision uint32 oneof synthetic _precision "
                                   "json=precision"])
        self.assertEqual(group[1], "2 singular not bool json=not")
        self.assertEqual(level[6], "53 singular clear_manual %sClearManual oneof clear "
                         "json=clearManual" % NMS6)
        self.assertEqual(mask_field[2], "3 singular mask int64 json=mask")
        self.assertEqual(mask_field[8], "9 repeated supported_usages %sUsage "
                         "json=supportedUsages" % NMS5)
        self.assertEqual(iface[32], "40 singular layer2_override_far_end_snmp_id int32 "
                         "json=layer2OverrideFarEndSnmpId")
        self.assertEqual(resp[0], "1 map messages_sent_per_company %sDeltaServiceSendUpdate"
                         "PartitionIdMessagesResponse.MessagesSentPerCompanyEntry "
                         "json=messagesSentPerCompany" % NMS6)

    def test_enums(self):
        ours, stderr = batch(
            ("enum", DS + "DownsamplingMethod"),
            ("enum", DS + "DownsamplingMethod", '"SHARING_QUOTA"', "7", '"ADAPTIVE_QUOTA"', "3"),
            ("enum", DS + "DownsamplingMethod", '"NOPE"'),
            ("enum", DS + "DownsamplingMethod", "true"),
            ("enum", DS + "DownsamplingMethod", ""),
            ("enum", NMS5 + "Usage", "2"),
            ("enum", NMS6 + "DeviceEventKind", "9", "5"),
            ("enum", NMS6 + "ConditionOperator"),
            ("enum", NMS6 + "MatchAction", "3"), ok=False)
        results = [(text.split("\n") if text else [], status) for text, status in ours]
        self.assertEqual(results, [
            (["UNKNOWN_DOWNSAMPLING_METHOD 0", "SHARING_QUOTA 1", "ADAPTIVE_QUOTA 2", ""], 0),
            (["SHARING_QUOTA", "7", "ADAPTIVE_QUOTA", "3", ""], 0),
            ([], 1), ([], 1), ([], 1),
            (["USAGE_ZYMETRICS_ALERT", ""], 0),
            (["9", "DEVICE_EVENT_KIND_CHANGED", ""], 0),
            (["CONDITION_OPERATOR_UNSPECIFIED 0", "CONDITION_OPERATOR_EQUALS 1",
              "CONDITION_OPERATOR_LESS_THAN 2", "CONDITION_OPERATOR_GREATER_THAN 3",
              "CONDITION_OPERATOR_LESS_THAN_OR_EQUALS 4",
              "CONDITION_OPERATOR_GREATER_THAN_OR_EQUALS 5", ""], 0),
            (["3", ""], 0)])
        name = DS + "DownsamplingMethod"
        self.assertEqual(stderr.splitlines(), [
            'schemadump: invalid value for enum %s: "NOPE"' % name,
            "schemadump: invalid input for enum %s: true" % name,
            "schemadump: invalid input for enum %s: " % name])

    def test_legacy_paths(self):
        cases = [(DS + "SharedPlanRateReply", "10"), (DS + "DownsamplingMethod", "0"),
                 (DS + "StatRequest", "0"), (IF + "ListInterfacesRequest", "0"),
                 (IF + "Interface", "4"), (IF + "InterfaceSource", "7"),
                 (NMS6 + "Delta.TagsEntry", "0 0"), (NMS6 + "Delta.StringFieldsEntry", "0 3"),
                 (NMS6 + "DeltaServiceSendUpdatePartitionIdMessagesResponse"
                  ".MessagesSentPerCompanyEntry", "2 0"),
                 (NMS6 + "DeviceEventKind", "0"), (NMS6 + "DeviceEventSnapshot", "1"),
                 (NMS6 + "PolicyServiceListRequest", "4"), (NMS6 + "Level", "15"),
                 (NMS6 + "Target", "25"), (NMS6 + "Policy", "27"),
                 (NMS6 + "ConditionOperator", "1"), (NMS6 + "PolicyEvent", "5"),
                 (NMS6 + "PolicyMatch.TargetsEntry", "0 3"), (NMS6 + "TargetState.FieldsEntry",
                                                              "2 1"),
                 (NMS6 + "InvalidateReason", "1"), (NMS5 + "FieldSchema.ValuesEntry", "1 0"),
                 (NMS5 + "MeasurementSchema.MetricsEntry", "2 1"),
                 (NMS5 + "GetMetricsSchemaResponse", "5"), (NMS5 + "Usage", "1"),
                 (DC + "GetLatestDeviceConfigurationsResponse.ConfigsEntry", "7 0"),
                 (DC + "DeleteDeviceConfigurationResponse", "19")]
        ours = batch(*[("descriptor", c[0]) for c in cases])
        for (name, want), got in zip(cases, ours):
            with self.subTest(name=name):
                self.assertEqual(got.splitlines()[0], "path " + want)


class Rest(unittest.TestCase):
    def test_patterns(self):
        pats = {}
        for line in out("patterns").splitlines():
            name, rest = line.split(": ", 1)
            ops = rest[rest.index("[") + 1:rest.index("]")]
            pool = json.loads("[" + rest[rest.index("pool [") + 6:rest.rindex("] verb")] + "]")
            ops = [tuple(int(x) for x in op.split()) for op in ops.split(", ")] if ops else []
            pats[name] = ([pool[i] for code, i in ops if code == 2],
                          [pool[i] for code, i in ops if code == 5], rest.endswith('verb ""'))
        nms6 = [n for n in pats if n.split("_")[1] in ("DeltaService", "PolicyService",
                                                        "AgentDeviceProfileService")]
        self.assertEqual(len(nms6), 9)
        policy = ["nms", "v202406", "policy"]
        want = {
            "pattern_DeltaService_SendUpdatePartitionIdMessages_0":
                (["nms", "v202406", "delta", "send_update_partition_id_msgs"], [], True),
            "pattern_PolicyService_Create_0": (policy, [], True),
            "pattern_PolicyService_Get_0": (policy, ["id"], True),
            "pattern_PolicyService_List_0": (policy + ["list"], [], True),
            "pattern_PolicyService_Replace_0": (policy, ["id"], True),
            "pattern_PolicyService_Delete_0": (policy, ["id"], True),
            "pattern_MetricsSchemaService_GetMetricsSchema_0":
                (["nms", "v202505", "metrics_schema"], [], True),
        }
        self.assertEqual({n: pats[n] for n in want}, want)
        names = list(pats)
        # Compiled in package order, then service and method order.
        self.assertEqual([n for n in names if n in want], list(want))
        self.assertLess(names.index("pattern_AgentDeviceProfileService_GetAgentDeviceProfile_0"),
                        names.index("pattern_PolicyService_Create_0"))
        self.assertEqual(names[-1], "pattern_MetricsSchemaService_GetMetricsSchema_0")

    def test_no_filters(self):
        # Every binding of these services has the body "*" or only path-bound fields.
        filters = [l for l in out("filters").splitlines()
                   if l.split("_")[1] in ("DeltaService", "PolicyService", "MetricsSchemaService")]
        self.assertEqual(filters, [])


if __name__ == "__main__":
    unittest.main(verbosity=1)
