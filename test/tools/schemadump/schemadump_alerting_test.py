"""schemadump on the alerting API package (mitigation records, thresholds, policies,
sub-policies, alarms, baselines, suppressions, insights and the ten services with their REST
bindings) against independent readers: protoc's encoder, decoder and compiler, its descriptor
sets, and Python's protobuf runtime built from those sets.

Usage: schemadump_alerting_test.py SCHEMADUMP PROTOC PROTO_SRC PROTOBUF_INCLUDE GEN_DIR
"""
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

from google.protobuf import (any_pb2, descriptor_pb2, descriptor_pool, duration_pb2, empty_pb2,
                             field_mask_pb2, json_format, message_factory, struct_pb2, text_format,
                             timestamp_pb2, wrappers_pb2)

from samples import all_messages, fill
from session import Session

SCHEMADUMP, PROTOC, PROTO_SRC, PB_INCLUDE, GEN = sys.argv[1:6]
del sys.argv[1:6]
SCHEMADUMP_SESSION = Session(SCHEMADUMP)

AV0 = "tarvex.api.alerting.v0."
DIR = "tarvex/alerting/backend/v0/alertproto/"
NAMES = ["common", "filter", "mitigation", "threshold", "policy", "alarms", "baseline", "insights",
         "subpolicy", "suppression", "alert", "errors"]
FILES = {n: DIR + n + ".proto" for n in NAMES}
# The files this test samples message by message (common and filter have tests of their own).
NEW = [FILES[n] for n in NAMES if n not in ("common", "filter", "alert")]
DESCSETS = ["schemas_third_party", "schemas_tarvex_core_v202303",
            "schemas_alerting_types_v202303", "schemas_zytbgp_v202501",
            "schemas_alerting_types_v202506", "schemas_mitroute_v202212",
            "schemas_alerting_backend_v0_alertproto_mitigations",
            "schemas_alerting_backend_v0_alertproto"]


def dump(*args, stdin=None, check=True):
    r = SCHEMADUMP_SESSION.run(*args, stdin=stdin)
    if check and r.returncode != 0:
        raise AssertionError("schemadump %s: %d %s" % (args, r.returncode, r.stderr.decode()))
    return r


def out(*args, stdin=None):
    return dump(*args, stdin=stdin).stdout.decode()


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


_CACHED = {}


def script(*commands):
    """(exit status, output) of each command (a list of arguments) run by one schemadump
    process through its "script" command."""
    text = "".join("\t".join(c) + "\n" for c in commands)
    chunks = out("script", stdin=text.encode()).split("\x1d")
    assert len(chunks) == len(commands) + 1, chunks
    outputs = [chunks[0]] + [c.split("\n", 1)[1] for c in chunks[1:-1]]
    return [(int(c.split("\n", 1)[0]), o) for c, o in zip(chunks[1:], outputs)]


def cached(command):
    """The output of a listing command (files, patterns, filters, bindings), run once."""
    if not _CACHED:
        names = ["files", "patterns", "filters", "bindings"]
        for name, (_, text) in zip(names, script(*[[n] for n in names])):
            _CACHED[name] = text
    return _CACHED[command]


def protoc_run(args, data=None, include=PROTO_SRC):
    return subprocess.run([PROTOC, "-I" + include, "-I" + PB_INCLUDE, *args], input=data,
                          capture_output=True, timeout=60)


def protoc(mode, type_name, proto, data):
    r = protoc_run(["--%s=%s" % (mode, type_name), proto], data)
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
    """A message of a registered file by its name below the package."""
    holder = None
    for i, name in enumerate(dotted.split(".")):
        types = registered()[path].message_type if i == 0 else holder.nested_type
        holder = next(m for m in types if m.name == name)
    return holder


def varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def fields_of(options):
    """The top-level fields of an options message as (number, payload bytes), read from the
    wire by hand, in wire order."""
    data, pos, fields = options.SerializeToString(), 0, []
    while pos < len(data):
        key, start = varint(data, pos)
        wire = key & 7
        if wire == 0:
            _, pos = varint(data, start)
        elif wire == 1:
            pos = start + 8
        elif wire == 5:
            pos = start + 4
        elif wire == 2:
            n, start = varint(data, start)
            pos = start + n
        else:
            raise AssertionError("wire type %d in options" % wire)
        fields.append((key >> 3, data[start:pos]))
    return fields


def extension(options, number, type_name):
    """The message held by extension field `number` of an options message, decoded by Python's
    runtime; None when the field is absent."""
    found = [payload for n, payload in fields_of(options) if n == number]
    return py_class(type_name).FromString(found[-1]) if found else None


OPENAPI = "grpc.gateway.protoc_gen_openapiv2.options."

# The 74 REST bindings of the ten services, as the API publishes them: service, RPC, verb,
# template, body.
BINDINGS = [
    ("Alarms", "List", "GET", "/alarms", ""),
    ("Alarms", "GetCompanyAlarms", "POST", "/alarms:search", "*"),
    ("Alarms", "Get", "GET", "/alarms/{id}", ""),
    ("Alarms", "Ack", "POST", "/alarms/{id}/ack", "*"),
    ("Alarms", "GetAlarmBaselineExplanationGraph", "POST", "/alarms/{alarmID}/explain", "*"),
    ("Alarms", "GetAlarmStatistics", "POST", "/alarms/stats", "*"),
    ("Subpolicies", "List", "GET", "/subpolicies", ""),
    ("Subpolicies", "List", "POST", "/subpolicies:search", "*"),
    ("Subpolicies", "List", "GET", "/policies/{parentIDs}/subpolicies", ""),
    ("Subpolicies", "List", "POST", "/policies/{parentIDs}/subpolicies:search", "*"),
    ("Subpolicies", "Create", "POST", "/policies/{subpolicy.parentID}/subpolicies", "*"),
    ("Subpolicies", "Get", "GET", "/policies/{parentID}/subpolicies/{id}", ""),
    ("Subpolicies", "Update", "PATCH",
     "/policies/{subpolicy.parentID}/subpolicies/{subpolicy.id}", "subpolicy"),
    ("Subpolicies", "Delete", "DELETE", "/policies/{parentID}/subpolicies/{id}", ""),
    ("Subpolicies", "Enable", "POST", "/policies/{parentID}/subpolicies/{id}/enable", "*"),
    ("Subpolicies", "Disable", "POST", "/policies/{parentID}/subpolicies/{id}/disable", "*"),
    ("Policies", "List", "GET", "/policies", ""),
    ("Policies", "Create", "POST", "/policies", "*"),
    ("Policies", "Get", "GET", "/policies/{id}", ""),
    ("Policies", "Search", "POST", "/policies:search", "*"),
    ("Policies", "Update", "PATCH", "/policies/{policy.id}", "policy"),
    ("Policies", "Delete", "DELETE", "/policies/{id}", ""),
    ("Policies", "Enable", "POST", "/policies/{id}/enable", "*"),
    ("Policies", "Disable", "POST", "/policies/{id}/disable", "*"),
    ("Policies", "Mute", "POST", "/policies/{id}/mute", "*"),
    ("Policies", "Unmute", "POST", "/policies/{id}/unmute", "*"),
    ("Policies", "MigrateFields", "POST", "/policies/{id}/migrate:fields", "*"),
    ("Policies", "GetSupportedDimensions", "GET", "/dimensions/supported", ""),
    ("Policies", "GetSupportedMetrics", "GET", "/metrics/supported", ""),
    ("Policies", "GetDimensionDisplayNames", "GET", "/dimensions/display", ""),
    ("Policies", "GetAllActive", "GET", "/internal/policies/active", ""),
    ("Policies", "ExplainPolicyBaselineEntries", "GET", "/policies/{id}/explain/baseline", ""),
    ("Policies", "ExplainPolicyCurrentEntries", "GET", "/policies/{id}/explain/current", ""),
    ("Policies", "ExplainPolicyGraph", "POST", "/policies/{id}/explain/graph", "*"),
    ("Suppressions", "CreateSuppression", "POST", "/suppressions", "*"),
    ("Suppressions", "ListSuppressions", "GET", "/suppressions", ""),
    ("Suppressions", "DeleteSuppression", "DELETE", "/suppressions/{id}", ""),
    ("Baseline", "CreateBaselineBackfillJob", "POST", "/baseline/backfill/jobs", "*"),
    ("Baseline", "ListBaselineBackfillJobs", "GET", "/baseline/backfill/jobs", ""),
    ("Baseline", "GetBaselineBackfillJob", "GET", "/baseline/backfill/jobs/{id}", ""),
    ("Baseline", "ListBaselineSlots", "GET", "/baseline/policy/{policyID}/slots", ""),
    ("Baseline", "DeleteBaselineSlot", "DELETE", "/baseline/policy/{policyID}/slots", ""),
    ("Baseline", "DeleteBaselineEntry", "DELETE", "/baseline/policy/{policyID}/entries", ""),
    ("Baseline", "GetBaselineExplanationGraph", "POST", "/baselines/explain", "*"),
    ("Baseline", "RetryBaselineBackfillJobs", "POST", "/internal/baseline/backfill/jobs:retry",
     "*"),
    ("Mitigations", "List", "GET", "/mitigations", ""),
    ("Mitigations", "GetCompanyMitigations", "POST", "/mitigations:search", "*"),
    ("Mitigations", "Create", "POST", "/mitigations", "*"),
    ("Mitigations", "Get", "GET", "/mitigations/{id}", ""),
    ("Mitigations", "Act", "POST", "/mitigations/{id}/{action}", "*"),
    ("Mitigations", "AvailableActions", "GET", "/mitigations/actions", ""),
    ("Mitigations", "Pump", "POST", "/mitigations/pump", "*"),
    ("Mitigations", "ListRequests", "POST", "/mitigations/requests:search", "*"),
    ("Mitigations", "GetBGPUpdatesSummary", "POST", "/mitigations/bgp/update-stats", "*"),
    ("Mitigations", "GetBGPUpdates", "POST", "/mitigations/bgp/updates", "*"),
    ("Mitigations", "GetBGPUpdate", "POST", "/mitigations/bgp/updates:search", "*"),
    ("Mitigations", "ComputeBGPUpdate", "POST", "/mitigations/bgp/compute", "*"),
    ("MitigationMethods", "List", "GET", "/mitigations/methods", ""),
    ("MitigationMethods", "Create", "POST", "/mitigations/methods", "*"),
    ("MitigationMethods", "Get", "GET", "/mitigations/methods/{id}", ""),
    ("MitigationMethods", "Update", "PATCH", "/mitigations/methods/{method.id}", "method"),
    ("MitigationMethods", "Delete", "DELETE", "/mitigations/methods/{id}", ""),
    ("MitigationPlatforms", "List", "GET", "/mitigations/platforms", ""),
    ("MitigationPlatforms", "Create", "POST", "/mitigations/platforms", "*"),
    ("MitigationPlatforms", "Get", "GET", "/mitigations/platforms/{id}", ""),
    ("MitigationPlatforms", "ListStatuses", "GET", "/mitigations/platforms/status", ""),
    ("MitigationPlatforms", "Update", "PATCH", "/mitigations/platforms/{platform.id}",
     "platform"),
    ("MitigationPlatforms", "Delete", "DELETE", "/mitigations/platforms/{id}", ""),
    ("Insights", "SearchInsightPolicies", "POST", "/insights/policies:search", "*"),
    ("SavedFilters", "List", "GET", "/filters", ""),
    ("SavedFilters", "Get", "GET", "/filters/{id}", ""),
    ("SavedFilters", "Create", "POST", "/filters", "*"),
    ("SavedFilters", "Update", "PATCH", "/filters/{filter.id}", "filter"),
    ("SavedFilters", "Delete", "DELETE", "/filters/{id}", ""),
]

# RPC -> (operation id, tags) of every RPC with an operation id.
OPERATIONS = {
    ("Alarms", "List"): ("AlarmList", []),
    ("Alarms", "GetCompanyAlarms"): ("AlarmSearch", []),
    ("Alarms", "Get"): ("AlarmGet", []),
    ("Alarms", "Ack"): ("AlarmAck", []),
    ("Alarms", "GetAlarmBaselineExplanationGraph"): ("AlarmBaselineExplain", []),
    ("Alarms", "GetAlarmStatistics"): ("AlarmStats", []),
    ("Subpolicies", "Enable"): ("SubpolicyEnable", []),
    ("Subpolicies", "Disable"): ("SubpolicyDisable", []),
    ("Policies", "List"): ("PolicyList", []),
    ("Policies", "Create"): ("PolicyCreate", []),
    ("Policies", "Get"): ("PolicyGet", []),
    ("Policies", "Search"): ("PolicySearch", []),
    ("Policies", "Update"): ("PolicyUpdate", []),
    ("Policies", "Delete"): ("PolicyDelete", []),
    ("Policies", "Enable"): ("PolicyEnable", []),
    ("Policies", "Disable"): ("PolicyDisable", []),
    ("Policies", "Mute"): ("PolicyMute", []),
    ("Policies", "Unmute"): ("PolicyUnmute", []),
    ("Policies", "MigrateFields"): ("PolicyMigrateFields", []),
    ("Policies", "GetSupportedDimensions"): ("DimensionList", ["Utility"]),
    ("Policies", "GetSupportedMetrics"): ("MetricList", ["Utility"]),
    ("Policies", "GetDimensionDisplayNames"): ("DimensionListNames", ["Utility"]),
    ("Suppressions", "CreateSuppression"): ("CreateSuppression", []),
    ("Suppressions", "ListSuppressions"): ("ListSuppressions", []),
    ("Suppressions", "DeleteSuppression"): ("DeleteSuppression", []),
    ("Mitigations", "List"): ("MitigateList", []),
    ("Mitigations", "GetCompanyMitigations"): ("MitigationsListPost", []),
    ("Mitigations", "Create"): ("MitigateCreate", []),
    ("Mitigations", "Get"): ("MitigateGet", []),
    ("Mitigations", "Act"): ("MitigateAct", []),
    ("Mitigations", "AvailableActions"): ("MitigateAvailableActions", []),
    ("MitigationMethods", "List"): ("MitigationMethodList", ["Mitigation Methods"]),
    ("MitigationMethods", "Create"): ("MitigationMethodCreate", ["Mitigation Methods"]),
    ("MitigationMethods", "Get"): ("MitigationMethodGet", ["Mitigation Methods"]),
    ("MitigationMethods", "Update"): ("MitigationMethodUpdate", ["Mitigation Methods"]),
    ("MitigationMethods", "Delete"): ("MitigationMethodDelete", ["Mitigation Methods"]),
    ("MitigationPlatforms", "List"): ("MitigationPlatformList", ["Mitigation Platforms"]),
    ("MitigationPlatforms", "Create"): ("MitigationPlatformCreate", ["Mitigation Platforms"]),
    ("MitigationPlatforms", "Get"): ("MitigationPlatformGet", ["Mitigation Platforms"]),
    ("MitigationPlatforms", "ListStatuses"): ("MitigationPlatformStatusList",
                                              ["Mitigation Platforms"]),
    ("MitigationPlatforms", "Update"): ("MitigationPlatformUpdate", ["Mitigation Platforms"]),
    ("MitigationPlatforms", "Delete"): ("MitigationPlatformDelete", ["Mitigation Platforms"]),
}


def our_bindings():
    """schemadump's bindings lines of the alerting services, split into fields."""
    rows = []
    for line in cached("bindings").splitlines():
        if not line.startswith(AV0) or line.startswith(AV0 + "mitigations."):
            continue
        head, rest = line.split(' body "', 1)
        body, op = rest.split('" operation "', 1)
        service, method, index, verb, template = head.split(" ")
        rows.append((service[len(AV0):], method, int(index), verb, template, body, op[:-1]))
    return rows


class Files(unittest.TestCase):
    def test_order_after_the_mitigations_package(self):
        files = cached("files").split()
        pos = {f: i for i, f in enumerate(files)}
        ours = [f for f in files if f.startswith(DIR) and "/mitigations/" not in f]
        self.assertEqual(ours, [FILES[n] for n in NAMES])
        last_mitigations = max(i for f, i in pos.items() if f.startswith(DIR + "mitigations/"))
        self.assertLess(last_mitigations, pos[FILES["common"]])
        for name in ours:
            for dep in registered()[name].dependency:
                self.assertLess(pos[dep], pos[name], "%s before %s" % (dep, name))

    def test_imports_kept_as_declared(self):
        wkt = "google/protobuf/"
        oa = "protoc-gen-openapiv2/options/annotations.proto"
        cases = {
            "mitigation": [oa, DIR + "mitigations/types.proto",
                           "tarvex/alerting/types/v202303/types.proto",
                           "tarvex/alerting/types/v202506/mitigation.proto",
                           "tarvex/zytbgp/v202501/route_service.proto", wkt + "timestamp.proto",
                           wkt + "duration.proto", wkt + "struct.proto"],
            "threshold": [wkt + "duration.proto", oa, FILES["common"], FILES["mitigation"],
                          FILES["filter"]],
            "policy": [wkt + "duration.proto", wkt + "timestamp.proto", wkt + "field_mask.proto", oa,
                       FILES["common"], FILES["filter"], FILES["threshold"]],
            "subpolicy": [wkt + "field_mask.proto", wkt + "timestamp.proto", FILES["common"],
                          FILES["filter"], FILES["threshold"]],
            "errors": [wkt + "field_mask.proto", wkt + "timestamp.proto", FILES["threshold"],
                       FILES["subpolicy"]],
            "alarms": [wkt + "timestamp.proto", wkt + "duration.proto", oa, FILES["common"],
                       FILES["policy"], FILES["threshold"], FILES["mitigation"]],
            "baseline": [wkt + "duration.proto", wkt + "timestamp.proto", oa, FILES["policy"]],
            "suppression": [wkt + "timestamp.proto", oa],
            "insights": [FILES["policy"]],
            "alert": ["google/api/annotations.proto", wkt + "empty.proto", oa,
                      "tarvex/core/v202303/annotations.proto", FILES["alarms"],
                      FILES["baseline"], FILES["insights"], FILES["mitigation"],
                      FILES["policy"], FILES["subpolicy"], FILES["filter"],
                      FILES["suppression"], DIR + "mitigations/method.proto",
                      DIR + "mitigations/platform.proto"],
        }
        for name, deps in cases.items():
            with self.subTest(file=name):
                self.assertEqual(list(registered()[FILES[name]].dependency), deps)

    def test_type_counts(self):
        # (messages with nested and map-entry ones, enums with nested ones, services)
        want = {"mitigation": (34, 4, 0), "threshold": (7, 7, 0), "policy": (47, 5, 0),
                "subpolicy": (18, 0, 0), "errors": (2, 0, 0), "alarms": (27, 4, 0),
                "baseline": (26, 0, 0), "suppression": (8, 1, 0), "insights": (2, 0, 0),
                "alert": (0, 0, 10)}

        def count(m):
            messages, enums = 1, len(m.enum_type)
            for n in m.nested_type:
                a, b = count(n)
                messages, enums = messages + a, enums + b
            return messages, enums

        for name, counts in want.items():
            with self.subTest(file=name):
                f = registered()[FILES[name]]
                got = [count(m) for m in f.message_type]
                self.assertEqual((sum(a for a, _ in got),
                                  len(f.enum_type) + sum(b for _, b in got), len(f.service)),
                                 counts)

    def test_registered_descriptions_equal_the_compilers(self):
        for path in FILES.values():
            if path == FILES["alert"]:
                continue
            with self.subTest(path=path):
                self.assertEqual(registered()[path], ENTRIES[path])
        # The runtime writes the custom options of a method in number order and the map entries
        # of the document's options in its own order, the compiler in source order: the service
        # file compares with its options read field by field.
        ours, theirs = (descriptor_pb2.FileDescriptorProto(), descriptor_pb2.FileDescriptorProto())
        ours.CopyFrom(registered()[FILES["alert"]])
        theirs.CopyFrom(ENTRIES[FILES["alert"]])
        self.assertEqual(extension(ours.options, 1042, OPENAPI + "Swagger"),
                         extension(theirs.options, 1042, OPENAPI + "Swagger"))
        self.assertEqual([n for n, _ in fields_of(ours.options)], [1042])
        for mine, other in zip(ours.service, theirs.service):
            for a, b in [(mine, other)] + list(zip(mine.method, other.method)):
                with self.subTest(element=a.name):
                    self.assertEqual(sorted(fields_of(a.options)), sorted(fields_of(b.options)))
                    a.ClearField("options")
                    b.ClearField("options")
        ours.ClearField("options")
        theirs.ClearField("options")
        self.assertEqual(ours, theirs)

    def test_creation_response_keeps_its_spelling(self):
        (rc, spelt), (rc_regular, _) = script(["fields", AV0 + "SubpolciesCreateResponse"],
                                              ["fields", AV0 + "SubpoliciesCreateResponse"])
        self.assertEqual((rc, spelt.split()[:3]), (0, ["1", "singular", "subpolicy"]))
        self.assertEqual(rc_regular, 1)

    def test_compiler_refuses_the_reserved_policy_number(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(PROTO_SRC, tmp, dirs_exist_ok=True)
            path = os.path.join(tmp, FILES["policy"])
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("  uint64 revision = 41;\n",
                                     "  uint64 revision = 41;\n  int64 extra = 10;\n", 1))
            r = protoc_run(["-o", os.devnull, FILES["policy"]], include=tmp)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"reserved", r.stderr)
            # The unchanged file compiles.
            self.assertEqual(protoc_run(["-o", os.devnull, FILES["policy"]]).returncode, 0)


class Declarations(unittest.TestCase):
    def test_field_orders(self):
        cases = [
            ("mitigation", "Mitigation",
             [1, 2, 3, 4, 23, 17, 5, 6, 24, 7, 19, 8, 9, 10, 11, 12, 13, 18, 16, 20, 22, 21]),
            ("mitigation", "MitigationsListRequest",
             [1, 2, 3, 4, 5, 27, 6, 7, 8, 9, 10, 28, 16, 17, 18, 19, 24, 25, 26]),
            ("mitigation", "MitigationsCreateRequest", [1, 2, 3, 7, 8, 4, 6, 5]),
            ("mitigation", "MitigationThreshold", [1, 10, 11, 6, 8, 7, 9, 12]),
            ("threshold", "Threshold", [1, 2, 3, 6, 22, 8, 17, 18, 19, 20, 21, 23]),
            ("threshold", "ThresholdCondition", [1, 2, 3, 23, 4, 5, 20, 21, 22]),
            ("policy", "Policy",
             [1, 2, 3, 24, 25, 4, 23, 14, 11, 19, 13, 12, 34, 50, 40, 5, 8, 9, 16, 20, 22, 26, 27,
              28, 29, 30, 31, 32, 42, 33, 35, 36, 37, 38, 39, 41]),
            ("policy", "DeviceSelector", [1, 2, 8, 3, 4, 5, 6, 7, 9]),
            ("policy", "BaselineSettings", [1, 7, 2, 8, 3, 5, 4, 6, 9]),
            ("policy", "PolicySearchRequest",
             [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 18, 13, 14, 15, 16, 17]),
            ("policy", "PolicyUpdateRequest", [2, 3]),
            ("policy", "ExplainGraphEntry", [2, 3, 4, 5, 6]),
            ("subpolicy", "Subpolicy", [1, 2, 3, 6, 11, 4, 5, 8, 10, 9, 7, 12, 13, 14]),
            ("subpolicy", "SubpoliciesUpdateRequest", [1, 2]),
            ("alarms", "AlarmsRequest",
             [2, 3, 42, 43, 4, 5, 31, 32, 33, 34, 35, 36, 37, 38, 39, 6, 7, 8, 9, 22, 13, 14, 21,
              15, 16, 17, 18, 12, 10, 30, 11, 19, 20, 23, 24, 25, 40, 41]),
            ("alarms", "AlarmsResponse", [1, 2, 6, 3, 4, 5]),
            ("alarms", "AlarmStat", [1, 2, 3, 5, 6]),
            ("baseline", "BaselineExplanationGraphRequest", [1, 5, 2, 3]),
            ("baseline", "BaselineBackfillJobRequest", [1, 4, 2, 3]),
            ("baseline", "DeleteBaselineEntryRequest", [1, 10, 2, 3, 4, 5]),
            ("baseline", "RetryBaselineBackfillJobsRequest", [1, 2, 4, 3]),
        ]
        for name, dotted, numbers in cases:
            with self.subTest(message=dotted):
                self.assertEqual([f.number for f in find(FILES[name], dotted).field], numbers)

    def test_names_json_names_and_oneofs(self):
        # (message, field, JSON name, oneof or "")
        cases = [
            ("Mitigation", "structured_target", "structuredTarget", ""),
            ("Mitigation", "flowspec", "flowspec", "details"),
            ("Mitigation", "autoStopTTL", "autoStopTTL", ""),
            ("PolicyMuteRequest", "for", "for", "time"),
            ("PolicyMuteRequest", "until", "until", "time"),
            ("DimensionGroupingOptions", "MaxPerGroup", "MaxPerGroup", ""),
            ("DimensionGroupingOptions", "GroupingDimensions", "GroupingDimensions", ""),
            ("Policy", "companyID", "companyID", ""),
            ("Policy", "parentId", "parentId", ""),
            ("Suppression", "policyID", "policyID", ""),
            ("MitigationsGetBGPUpdateSummaryResponse", "total_updates", "totalUpdates", ""),
            ("MitigationsBGPUpdateDetails", "device_id", "deviceId", ""),
            ("MitigationsBGPUpdateDetails", "rtbh", "rtbh", "update"),
            ("AlarmsStatsResponse", "companyId", "companyId", ""),
            ("BaselineBackfillSlotJob", "dimensionsToZdeColumns", "dimensionsToZdeColumns", ""),
            ("FieldMigration", "from", "from", ""),
        ]
        lines = batch(["fields %s%s" % (AV0, c[0]) for c in cases])
        for (message, field, json_name, oneof), answer in zip(cases, lines):
            with self.subTest(message=message, field=field):
                rows = [l.split(" ") for l in answer.split("\t")]
                row = next(r for r in rows if r[2] == field)
                self.assertEqual(row[-1], "json=" + json_name)
                self.assertEqual(row[4:6] if oneof else row[4:5],
                                 ["oneof", oneof] if oneof else ["json=" + json_name])

    def test_nested_types_reserved_numbers_and_deprecations(self):
        self.assertEqual([m.name for m in find(FILES["alarms"], "AlarmsRequest").nested_type],
                         ["DimensionToKeyPartEntry", "DTKP", "RelatedEntityToValueEntry"])
        self.assertEqual([e.name for e in find(FILES["alarms"], "AlarmsRequest").enum_type],
                         ["PastOrPresent"])
        self.assertEqual([(r.start, r.end) for r in find(FILES["policy"], "Policy").reserved_range],
                         [(10, 11)])
        self.assertEqual(list(find(FILES["policy"], "Policy").reserved_name), [])
        for path in NEW:
            for m in registered()[path].message_type:
                if m.name != "Policy":
                    self.assertEqual(list(m.reserved_range), [], m.name)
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
            "MitigationsListRequest.alarms", "Threshold.filtersJSON", "Policy.migrationSettings",
            "Subpolicy.migrationSettings", "Subpolicy.injectDimensionsIntoParent",
            "AlarmsRequest.pastOrPresent"]))

    def test_enums(self):
        cases = [
            ("MitigationState", None, "mitigationStateNone 0 ackRequired 2 archived 3"),
            ("ThresholdRatioSettings.Direction", None,
             "DirectionBoth 0 DirectionRight 1 DirectionLeft 3"),
            ("ThresholdCondition.Operator", None,
             "noneOperator 0 less 1 greaterThanOrEquals 2 equals 3 notEquals 4 inSet 5 "
             "notInSet 6 greaterThan 7"),
            ("BaselineAggregate", None, "None 0 REL_P05 1"),
            ("AlarmsRequest.PastOrPresent", None, "pastOrPresent_unspecified 0 presentOnly 1"),
            ("SuppressionDimensionType", None, "typeUnknown 0 full 1 partial 2 policy 3"),
            ("MitigationSource", None, "noneMitigationType 0 manual 1 auto 2"),
            ("ThresholdMode", None, "thresholdModeNone 0 static 1 baseline 2 exist 3 forecast 4"),
            ("MitigationState", "1 17", "1 startWait"),
            ("ThresholdRatioSettings.Direction", "2 3", "2 DirectionLeft"),
            ("BaselineAlarmTrigger", "18 19", "ACT_CURRENT_MISSING_DEFAULT_INSTEAD_OF_HIGHEST 19"),
        ]
        answers = script(*[["enum", AV0 + c[0]] + (c[1].split() if c[1] else []) for c in cases],
                         ["enum", AV0 + "MitigationState"], ["enum", AV0 + "BaselineAlarmTrigger"])
        for (name, numbers, want), (rc, got) in zip(cases, answers):
            with self.subTest(enum=name, numbers=numbers):
                self.assertEqual(rc, 0)
                self.assertTrue(" ".join(got.split()).startswith(want), got)
        self.assertEqual([len(a[1].splitlines()) for a in answers[-2:]], [17, 19])

    def test_index_paths_and_compressed_file(self):
        cases = [("AlarmsRequest.DTKP", "0 1"), ("AlarmsRequest.PastOrPresent", "0 0"),
                 ("AlarmAckResponse", "13"), ("AlarmState", "1"),
                 ("MitigationThreshold.Strategy", "11 0"), ("MitigationState", "1"),
                 ("MissingDimsForFlowspec.Item", "0 0"), ("DeviceSelector.DeviceTag", "11 0"),
                 ("SubpolciesCreateResponse", "5"), ("ThresholdRatioSettings.Direction", "6 0")]
        answers = batch(["descriptor %s%s" % (AV0, name) for name, _ in cases])
        for (name, path), answer in zip(cases, answers):
            with self.subTest(name=name):
                self.assertEqual(answer.split("\t")[0], "path " + path)
        gz = answers[0].split("\t")[1].split(" ", 1)[1]
        got = zlib.decompress(unspaced(gz), 16 + zlib.MAX_WBITS)
        self.assertEqual(descriptor_pb2.FileDescriptorProto.FromString(got), ENTRIES[FILES["alarms"]])


class Services(unittest.TestCase):
    def test_services_methods_and_options(self):
        f = registered()[FILES["alert"]]
        self.assertEqual([(s.name, len(s.method)) for s in f.service],
                         [("Alarms", 7), ("Subpolicies", 7), ("Policies", 18), ("Suppressions", 3),
                          ("Baseline", 8), ("Mitigations", 12), ("MitigationMethods", 5),
                          ("MitigationPlatforms", 6), ("Insights", 1), ("SavedFilters", 5)])
        for s in f.service:
            with self.subTest(service=s.name):
                # 5503 << 3 = 44024 (F8 D7 02), 5506 << 3 = 44048 (90 D8 02): private_service
                # true, and the zero visibility written all the same; nothing else.
                self.assertEqual(spaced(s.options.SerializeToString()), "F8 D7 02 01 90 D8 02 00")
                for m in s.method:
                    self.assertFalse(m.client_streaming or m.server_streaming, m.name)
        details = next(m for m in f.service[0].method if m.name == "GetCompanyAlarmDetails")
        self.assertEqual(details.options.SerializeToString(), b"")
        self.assertEqual((details.input_type, details.output_type),
                         ("." + AV0 + "AlarmDetailsRequest", "." + AV0 + "AlarmDetailsResponse"))
        create = next(m for m in f.service[1].method if m.name == "Create")
        self.assertEqual(create.output_type, "." + AV0 + "SubpolciesCreateResponse")
        summary = next(m for m in f.service[5].method if m.name == "GetBGPUpdatesSummary")
        self.assertEqual((summary.input_type, summary.output_type),
                         ("." + AV0 + "MitigationsGetBGPUpdatesSummaryRequest",
                          "." + AV0 + "MitigationsGetBGPUpdateSummaryResponse"))

    def test_bindings(self):
        rows = our_bindings()
        self.assertEqual([r[:2] + r[3:6] for r in rows], BINDINGS)
        self.assertEqual([r[2] for r in rows if r[:2] == ("Subpolicies", "List")], [0, 1, 2, 3])
        self.assertEqual(collections.Counter(r[3] for r in rows),
                         {"POST": 34, "GET": 27, "DELETE": 8, "PATCH": 5})
        bodies = collections.Counter("*" if r[5] == "*" else ("field" if r[5] else "none")
                                     for r in rows)
        self.assertEqual(bodies, {"*": 34, "field": 5, "none": 35})
        ops = [r[6] for r in rows if r[6]]
        self.assertEqual(len(set(ops)), 42)
        # Every additional binding carries its RPC's operation id again; the 42 ids are unique
        # among the RPCs.
        by_rpc = {(r[0], r[1]): r[6] for r in rows if r[6]}
        self.assertEqual(len(by_rpc), 42)
        self.assertEqual({k: v for k, v in by_rpc.items()},
                         {k: v[0] for k, v in OPERATIONS.items()})

    def test_bindings_read_by_python_agree(self):
        # The HTTP rules and OpenAPI operations of the registered descriptors, read by Python's
        # runtime: the same as schemadump prints.
        rows = []
        for s in registered()[FILES["alert"]].service:
            for m in s.method:
                rule = extension(m.options, 72295728, "google.api.HttpRule")
                op = extension(m.options, 1042, OPENAPI + "Operation")
                if op is not None:
                    want = OPERATIONS.get((s.name, m.name))
                    with self.subTest(rpc=m.name):
                        self.assertEqual((op.operation_id, list(op.tags)),
                                         want if want else ("", []))
                        self.assertTrue(op.summary)
                        self.assertEqual(bool(op.description),
                                         m.name not in ("ListSuppressions", "DeleteSuppression"))
                        self.assertEqual(op.deprecated, (s.name, m.name) == ("Policies", "Search"))
                elif rule is not None:
                    self.assertNotIn((s.name, m.name), OPERATIONS)
                if rule is None:
                    continue
                for i, r in enumerate([rule] + list(rule.additional_bindings)):
                    verb = r.WhichOneof("pattern")
                    rows.append((s.name, m.name, i, verb.upper(), getattr(r, verb), r.body,
                                 op.operation_id if op else ""))
        self.assertEqual(rows, our_bindings())
        # Documented without an operation id: every Baseline and Insights RPC and one Policies RPC.
        documented = {(s.name, m.name) for s in registered()[FILES["alert"]].service
                      for m in s.method if extension(m.options, 1042, OPENAPI + "Operation")}
        self.assertEqual(sorted(documented - set(OPERATIONS)),
                         sorted([("Baseline", b[1]) for b in BINDINGS if b[0] == "Baseline"] +
                                [("Insights", "SearchInsightPolicies"),
                                 ("Policies", "ExplainPolicyGraph")]))

    def test_document_options(self):
        doc = extension(registered()[FILES["alert"]].options, 1042, OPENAPI + "Swagger")
        self.assertEqual(doc.base_path, "/api/v5/alerting")
        scheme = POOL.FindEnumTypeByName(OPENAPI + "Scheme")
        self.assertEqual([scheme.values_by_number[s].name for s in doc.schemes], ["HTTPS"])
        sec = doc.security_definitions.security
        self.assertEqual(sorted(sec), ["email", "token"])
        kinds = POOL.FindMessageTypeByName(OPENAPI + "SecurityScheme")
        for key, header in (("email", "X-BV-Auth-Email"), ("token", "X-BV-Auth-API-Token")):
            with self.subTest(key=key):
                self.assertEqual(sec[key].name, header)
                self.assertEqual(kinds.enum_types_by_name["Type"].values_by_number[
                    sec[key].type].name, "TYPE_API_KEY")
                self.assertEqual(kinds.enum_types_by_name["In"].values_by_number[
                    getattr(sec[key], "in")].name, "IN_HEADER")
        self.assertEqual(len(doc.security), 1)
        self.assertEqual(sorted(doc.security[0].security_requirement), ["email", "token"])

    def test_patterns_and_filters_follow_the_bindings(self):
        services = {b[0] for b in BINDINGS}
        pats = [l.split(":", 1)[0] for l in cached("patterns").splitlines()
                if l.split("_")[1] in services]
        want = []
        for service, method, *_ in BINDINGS:
            n = sum(1 for p in want if p.startswith("pattern_%s_%s_" % (service, method)))
            want.append("pattern_%s_%s_%d" % (service, method, n))
        self.assertEqual(pats, want)
        self.assertEqual((pats[0], pats[-1]), ("pattern_Alarms_List_0",
                                               "pattern_SavedFilters_Delete_0"))
        self.assertFalse([p for p in pats if "GetCompanyAlarmDetails" in p])
        verbs = collections.Counter(l.rsplit(' verb "', 1)[1][:-1]
                                    for l in cached("patterns").splitlines()
                                    if l.split("_")[1] in services)
        self.assertEqual(verbs, {"": 64, "search": 8, "fields": 1, "retry": 1})

        filters = [l for l in cached("filters").splitlines() if l.split("_")[1] in services]
        self.assertEqual(len(filters), 22)
        self.assertEqual(sum(1 for l in filters if l.endswith(": []")), 11)
        self.assertIn("filter_Subpolicies_Update_0: [subpolicy, subpolicy.parentID, subpolicy.id]",
                      filters)
        self.assertFalse([l for l in filters if "GetSupportedDimensions" in l])


class Bytes(unittest.TestCase):
    # (type, file, text, wire written out by hand); protoc's encoder must agree.
    CASES = [
        ("Mitigation", "mitigation",
         'id: 1 type: adaptiveFlowspec structured_target { flowspec { dst_prefix: "10.0.0.0/8" } }',
         "08 01 68 06 C2 01 0E 12 0C 0A 0A 31 30 2E 30 2E 30 2E 30 2F 38"),
        ("Mitigation", "mitigation", "flowspec {}", "AA 01 00"),
        ("MitigationsListRequest", "mitigation", "alarms: [3, 4] states: [mitigating]",
         "2A 02 03 04 3A 01 0E"),
        ("MitigationThreshold", "mitigation", "applyStrategy: userAckOrTimeout clearTimeout {}",
         "30 03 4A 00"),
        ("MitigationsGetBGPUpdateResponse", "mitigation", "flowspec {} device_ids: 9",
         "12 00 1A 01 09"),
        ("Threshold", "threshold", "filters { isInclude: true } notificationChannels: [1, 2]",
         "AA 01 02 01 02 B2 01 02 10 01"),
        ("ThresholdCondition", "threshold", "comparisonValueList: [1] type: ratio",
         "20 07 BA 01 08 00 00 00 00 00 00 F0 3F"),
        ("Policy", "policy", "thresholds {}", "92 03 00"),
        ("Policy", "policy", "subpolicyCount: 1 migrationSettings {}", "B2 02 00 D0 02 01"),
        ("PolicyMuteRequest", "policy", "for { seconds: 60 }", "1A 02 08 3C"),
        ("PolicyMuteRequest", "policy", "until {}", "12 00"),
        ("DimensionGroupingOptions", "policy", "MaxPerGroup: 3", "08 03"),
        ("BaselineSettings", "policy", "startOffset {} neighbourhoodRadius: 2", "20 02 3A 00"),
        ("Subpolicy", "subpolicy", "parentID: 4294967295 injectDimensionsIntoParent: true",
         "08 FF FF FF FF 0F 38 01"),
        ("SubpolciesCreateResponse", "subpolicy", "subpolicy { id: 2 }", "0A 02 10 02"),
        ("MissingDimsForFlowspec", "errors", "items { policyID: -1 }",
         "0A 0B 08 FF FF FF FF FF FF FF FF FF 01"),
        ("AlarmGetResponse", "alarms", "alarm { id: 1 } policy { id: 2 } threshold { thresholdID: 3 }",
         "0A 02 08 01 8A 01 02 08 02 92 01 02 08 03"),
        ("AlarmDetailsResponse", "alarms",
         "alarm { id: 1 } policy { id: 2 } threshold { thresholdID: 3 }",
         "0A 02 08 01 8A 01 02 08 02 92 01 02 08 03"),
        ("AlarmsRequest", "alarms", "pastOrPresent: pastOnly severities: [critical]",
         "3A 01 05 B8 01 02"),
        ("AlarmsStatsRequest", "alarms", "groupBy: deviceId", "28 03"),
        ("AlarmsStatsResponse", "alarms", "groupBy: deviceId", "20 03"),
        ("BaselineBackfillSlotJob", "baseline", "storeNumber: -1",
         "68 FF FF FF FF FF FF FF FF FF 01"),
        ("BaselineBackfillSlotJob", "baseline", "policyWindow: -2",
         "70 FE FF FF FF FF FF FF FF FF 01"),
        ("DeleteBaselineEntryRequest", "baseline",
         'policyID: 1 dimensionToKeyPart { key: "k" value: "v" }',
         "08 01 52 06 0A 01 6B 12 01 76"),
        ("RetryBaselineBackfillJobsResponse", "baseline", "", ""),
        ("Suppression", "suppression", "policyID: 7 type: partial", "18 07 28 02"),
        ("InsightPolicy", "insights", 'policy {} displayName: "d"', "0A 00 1A 01 64"),
        ("AlarmAckResponse", "alarms", "", ""),
        ("MitigationsActionResponse", "mitigation", "", ""),
    ]

    def test_encoding_agrees_with_protoc(self):
        ours = batch(["encode %s%s %s" % (AV0, c[0], c[2]) for c in self.CASES])
        for (type_name, name, text, want), got in zip(self.CASES, ours):
            with self.subTest(type_name=type_name, text=text):
                self.assertEqual(got, want)
                self.assertEqual(spaced(protoc("encode", AV0 + type_name, FILES[name],
                                               text.encode())), want)

    def test_parent_id_beyond_32_bits_is_refused(self):
        text = b"parentID: 4294967296"
        self.assertNotEqual(dump("encode", AV0 + "Subpolicy", stdin=text, check=False).returncode, 0)
        r = protoc_run(["--encode=" + AV0 + "Subpolicy", FILES["subpolicy"]], text)
        self.assertNotEqual(r.returncode, 0)

    # (type, file, input, encoded again, text, JSON, protoc's reading): numbers without a name
    # and undeclared fields survive, a oneof keeps the member read last.
    RECODE = [
        ("Mitigation", "mitigation", "38 01", "38 01", "state: 1", {"state": 1}, "state: 1"),
        ("ThresholdRatioSettings", "threshold", "30 02", "30 02", "direction: 2", {"direction": 2},
         "direction: 2"),
        ("ExplainGraphEntry", "policy", "30 13", "30 13", "baselineUsed: 19", {"baselineUsed": 19},
         "baselineUsed: 19"),
        ("PolicyMuteRequest", "policy", "12 00 1A 02 08 05", "1A 02 08 05",
         "for { seconds: 5 }", {"for": "5s"}, None),
        ("PolicyMuteRequest", "policy", "1A 00 12 00", "12 00", "until { }",
         {"until": "1970-01-01T00:00:00Z"}, None),
        ("Policy", "policy", "50 05", "50 05", "10: 5", {}, "10: 5"),
        ("ActivationSettings", "common", "10 01", "10 01", "2: 1", {}, "2: 1"),
        ("Mitigation", "mitigation", "70 07", "70 07", "14: 7", {}, "14: 7"),
        ("MitigationsListRequest", "mitigation", "38 01 38 0E", "3A 02 01 0E",
         "states: 1 states: mitigating", {"states": [1, "mitigating"]}, None),
    ]

    def test_decoding_keeps_what_it_does_not_know(self):
        requests = []
        for c in self.RECODE:
            requests += ["recode %s%s %s" % (AV0, c[0], c[2]), "decode %s%s %s" % (AV0, c[0], c[2])]
        answers = batch(requests)
        for i, (type_name, name, data, again, text, js, theirs) in enumerate(self.RECODE):
            with self.subTest(type_name=type_name, data=data):
                self.assertEqual(answers[2 * i], again)
                got_text, got_json = answers[2 * i + 1].split("\t")
                self.assertEqual(got_text, text)
                self.assertEqual(json.loads(got_json), js)
                if theirs is not None:
                    self.assertEqual(protoc("decode", AV0 + type_name, FILES[name],
                                            unspaced(data)).decode().strip(), theirs)


    def test_malformed_input_is_refused(self):
        # (type, file, bytes): a cut length, a cut varint, a nested length past the end, wire
        # type 7, an end-group with no group, a map entry cut short.
        cases = [("Mitigation", "mitigation", "2A 05 31 30"), ("Mitigation", "mitigation", "38 FF"),
                 ("Mitigation", "mitigation", "C2 01 05 12"), ("Policy", "policy", "0F"),
                 ("Threshold", "threshold", "0C"),
                 ("DeleteBaselineEntryRequest", "baseline", "52 06 0A 01 6B 12 05 76")]
        answers = script(*[["decode", AV0 + c[0], c[2]] for c in cases])
        for (type_name, name, data), (rc, text) in zip(cases, answers):
            with self.subTest(type_name=type_name, data=data):
                self.assertEqual((rc, text), (1, ""))
                self.assertNotEqual(protoc_run(["--decode=" + AV0 + type_name, FILES[name]],
                                               unspaced(data)).returncode, 0)

class Json(unittest.TestCase):
    # (type, text, the JSON object written); Python's reader writes the same object, and the
    # object reads back to the same bytes.
    CASES = [
        ("Mitigation",
         'id: 1 type: adaptiveFlowspec structured_target { flowspec { dst_prefix: "10.0.0.0/8" } }',
         {"id": "1", "type": "adaptiveFlowspec",
          "structuredTarget": {"flowspec": {"dstPrefix": "10.0.0.0/8"}}}),
        ("Suppression", "policyID: 7 type: partial", {"policyID": "7", "type": "partial"}),
        ("Suppression", 'dimensionToKeyPart { key: "i_device_name" value: "r1" }',
         {"dimensionToKeyPart": {"i_device_name": "r1"}}),
        ("DimensionGroupingOptions", 'MaxPerGroup: 3 GroupingDimensions: "a"',
         {"MaxPerGroup": 3, "GroupingDimensions": ["a"]}),
        ("MitigationsGetBGPUpdateSummaryResponse",
         "total_updates: 5 full_route_mismatch_updates: 1 filter_only_mismatch_updates: 2",
         {"totalUpdates": "5", "fullRouteMismatchUpdates": "1", "filterOnlyMismatchUpdates": "2"}),
        ("AlarmsResponse",
         "policyIDToDetails { key: -3 value { id: 1 } } thresholdIDToDetails { key: 4 value {} } "
         "totals { policies { key: 6 value: 9 } states { key: \"alarm\" value: 2 } }",
         {"policyIDToDetails": {"-3": {"id": "1"}}, "thresholdIDToDetails": {"4": {}},
          "totals": {"policies": {"6": "9"}, "states": {"alarm": "2"}}}),
        ("PolicyMuteRequest", "id: 4 for { seconds: 60 }", {"id": "4", "for": "60s"}),
        ("Alarm", "state: ackReq severity: major2 metricToValue { key: \"bits\" value: 1.5 }",
         {"state": "ackReq", "severity": "major2", "metricToValue": {"bits": 1.5}}),
        ("ThresholdCondition", "operator: greaterThan type: static direction: historyToCurrent",
         {"operator": "greaterThan", "type": "static", "direction": "historyToCurrent"}),
        ("BaselineSettings", "datapointAggregationMethod: REL_MAX seasonality: weekly",
         {"datapointAggregationMethod": "REL_MAX", "seasonality": "weekly"}),
        ("FieldMigration", 'from: "a" to: "b"', {"from": "a", "to": "b"}),
        ("MitigationThreshold", "applyStrategy: none clearStrategy: userAck",
         {"clearStrategy": "userAck"}),
        ("MitigationsActionResponse", "", {}),
        ("AlarmAckResponse", "", {}),
    ]

    def test_names_and_map_keys(self):
        wires = batch(["encode %s%s %s" % (AV0, c[0], c[1]) for c in self.CASES])
        answers = batch(["decode %s%s %s" % (AV0, c[0], w) for c, w in zip(self.CASES, wires)] +
                        ["encode %s%s %s" % (AV0, c[0], json.dumps(c[2])) for c in self.CASES])
        n = len(self.CASES)
        for (type_name, text, want), wire, decoded, from_json in zip(
                self.CASES, wires, answers[:n], answers[n:]):
            with self.subTest(type_name=type_name, text=text):
                self.assertEqual(json.loads(decoded.split("\t")[1]), want)
                msg = py_class(AV0 + type_name).FromString(unspaced(wire))
                self.assertEqual(json.loads(json_format.MessageToJson(msg)), want)
                self.assertEqual(from_json, wire)

    def test_field_names_read_as_well(self):
        # JSON input under the declared names reads like the JSON names.
        cases = [
            ("MitigationsGetBGPUpdateSummaryResponse",
             {"total_updates": "5", "full_route_mismatch_updates": 1,
              "filter_only_mismatch_updates": "2"}, "08 05 10 01 18 02"),
            ("MitigationsBGPUpdateDetails", {"device_id": "3", "creation_time": "1970-01-01T00:00:01Z"},
             "28 03 32 02 08 01"),
            ("Mitigation", {"structured_target": {"ip_cidr": "10.0.0.0/8"}},
             "C2 01 0C 0A 0A 31 30 2E 30 2E 30 2E 30 2F 38"),
        ]
        got = batch(["encode %s%s %s" % (AV0, c[0], json.dumps(c[1])) for c in cases])
        for (type_name, obj, want), wire in zip(cases, got):
            with self.subTest(type_name=type_name):
                self.assertEqual(wire, want)
                msg = json_format.Parse(json.dumps(obj), py_class(AV0 + type_name)())
                self.assertEqual(spaced(msg.SerializeToString()), want)


class PythonReader(unittest.TestCase):
    def test_every_message_both_ways(self):
        samples = []
        for path in NEW:
            for d in all_messages(POOL, path):
                oneofs = [o for o in d.oneofs if not (o.name.startswith("_") and len(o.fields) == 1)]
                for variant in range(max([len(o.fields) for o in oneofs] + [1])):
                    msg = FACTORY.GetPrototype(d)()
                    fill(msg, variant, 2)
                    samples.append((d, variant, msg))
        # Every message of the nine files, nested ones included, map entries aside.
        self.assertEqual(len({d.full_name for d, _, _ in samples}), 144)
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
