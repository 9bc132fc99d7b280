#!/usr/bin/python3
"""A stand-in of the host agent's supervisor side: calls the supervised operations of a
capability on "unix:$TARVEX_SERVER_SOCKET_PATH" (or --socket) and prints, per call, one JSON line
{"call": ..., "code": <gRPC status code>, "details": ..., "reply": <reply as JSON>}.

The message code is generated at run time with protoc from the schema files under --protos
(the build's staged schema tree) into a temporary directory.

Usage:
  supervisor.py --protos DIR [--socket PATH] [--timeout S] CALL...
CALL is one of
  state                 CapabilityState
  metrics               GatherMetrics
  metrics-text          GatherMetrics, the families printed in the text exposition format
                        (one JSON line with "text")
  reload                ReloadConfig with the runtime of --from-pid (its arguments and
                        environment, with --set NAME=VALUE and --unset NAME applied)
  reload-empty          ReloadConfig without a runtime
  bundle                ReloadConfigBundle
"""
import argparse
import importlib
import json
import math
import os
import subprocess
import sys
import tempfile

SERVICE = "/tarvex.zyagent.v202312.SupervisedService/"
SCHEMAS = ["tarvex/zyagent/v202312/supervised.proto",
           "tarvex/zyagent/v202312/capability_state.proto",
           "tarvex/monitoring/v1/component.proto",
           "io/prometheus/client/metrics.proto"]


def generate(protos, out):
    files = [f for f in SCHEMAS if os.path.exists(os.path.join(protos, f))]
    subprocess.run(["protoc", "-I" + protos, "-I/usr/include", "--python_out=" + out] + files,
                   check=True, stderr=subprocess.DEVNULL)
    # The top-level package "io" would shadow Python's own module: move it aside.
    os.rename(os.path.join(out, "io"), os.path.join(out, "pbio"))
    for root, _, names in os.walk(out):
        for n in names:
            if n.endswith("_pb2.py"):
                path = os.path.join(root, n)
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(text.replace("from io.prometheus.", "from pbio.prometheus."))
    sys.path.insert(0, out)
    return importlib.import_module("tarvex.zyagent.v202312.supervised_pb2")


def runtime_of(pb, pid, sets, unsets):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
    with open("/proc/%d/environ" % pid, "rb") as f:
        env = [e.decode() for e in f.read().split(b"\0") if b"=" in e]
    pairs = [e.split("=", 1) for e in env]
    for u in unsets:
        pairs = [p for p in pairs if p[0] != u]
    for s in sets:
        name, value = s.split("=", 1)
        pairs = [p for p in pairs if p[0] != name] + [[name, value]]
    rt = pb.RuntimeConfig(binary=argv[0], args=argv[1:])
    for name, value in pairs:
        rt.env.add(name=name, value=value)
    return rt


def fmt_float(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "+Inf" if v > 0 else "-Inf"
    return repr(float(v))


def escape(v, quote):
    v = v.replace("\\", "\\\\").replace("\n", "\\n")
    return v.replace('"', '\\"') if quote else v


def labels(pairs):
    if not pairs:
        return ""
    return "{" + ",".join('%s="%s"' % (n, escape(v, True)) for n, v in pairs) + "}"


def text_format(families, mpb):
    kinds = {mpb.COUNTER: "counter", mpb.GAUGE: "gauge", mpb.SUMMARY: "summary",
             mpb.UNTYPED: "untyped", mpb.HISTOGRAM: "histogram"}
    out = []
    for f in families:
        if f.help:
            out.append("# HELP %s %s" % (f.name, escape(f.help, False)))
        out.append("# TYPE %s %s" % (f.name, kinds[f.type]))
        for m in f.metric:
            base = [(l.name, l.value) for l in m.label]
            if f.type == mpb.COUNTER:
                out.append(f.name + labels(base) + " " + fmt_float(m.counter.value))
            elif f.type == mpb.GAUGE:
                out.append(f.name + labels(base) + " " + fmt_float(m.gauge.value))
            elif f.type == mpb.UNTYPED:
                out.append(f.name + labels(base) + " " + fmt_float(m.untyped.value))
            elif f.type == mpb.SUMMARY:
                for q in m.summary.quantile:
                    out.append(f.name + labels(base + [("quantile", fmt_float(q.quantile))]) +
                               " " + fmt_float(q.value))
                out.append(f.name + "_sum" + labels(base) + " " + fmt_float(m.summary.sample_sum))
                out.append(f.name + "_count" + labels(base) + " %d" % m.summary.sample_count)
            elif f.type == mpb.HISTOGRAM:
                for b in m.histogram.bucket:
                    out.append(f.name + "_bucket" + labels(base + [("le", fmt_float(b.upper_bound))]) +
                               " %d" % b.cumulative_count)
                out.append(f.name + "_bucket" + labels(base + [("le", "+Inf")]) +
                           " %d" % m.histogram.sample_count)
                out.append(f.name + "_sum" + labels(base) + " " + fmt_float(m.histogram.sample_sum))
                out.append(f.name + "_count" + labels(base) + " %d" % m.histogram.sample_count)
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--protos", required=True)
    ap.add_argument("--socket", default=os.environ.get("TARVEX_SERVER_SOCKET_PATH", ""))
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--from-pid", type=int, default=0)
    ap.add_argument("--set", action="append", default=[])
    ap.add_argument("--unset", action="append", default=[])
    ap.add_argument("calls", nargs="+")
    a = ap.parse_args()

    import grpc
    from google.protobuf import json_format

    with tempfile.TemporaryDirectory() as gen:
        pb = generate(a.protos, gen)
        mpb = importlib.import_module("pbio.prometheus.client.metrics_pb2")
        channel = grpc.insecure_channel("unix:" + a.socket)
        ops = {
            "state": ("CapabilityState", pb.CapabilityStateRequest, pb.CapabilityStateResponse),
            "metrics": ("GatherMetrics", pb.GatherMetricsRequest, pb.GatherMetricsResponse),
            "metrics-text": ("GatherMetrics", pb.GatherMetricsRequest, pb.GatherMetricsResponse),
            "reload": ("ReloadConfig", pb.ReloadConfigRequest, pb.ReloadConfigResponse),
            "reload-empty": ("ReloadConfig", pb.ReloadConfigRequest, pb.ReloadConfigResponse),
            "bundle": ("ReloadConfigBundle", pb.ReloadConfigBundleRequest,
                       pb.ReloadConfigBundleResponse),
        }
        for call in a.calls:
            method, req_type, resp_type = ops[call]
            req = req_type()
            if call == "reload":
                req.runtime.CopyFrom(runtime_of(pb, a.from_pid, a.set, a.unset))
            stub = channel.unary_unary(SERVICE + method,
                                       request_serializer=req_type.SerializeToString,
                                       response_deserializer=resp_type.FromString)
            line = {"call": call}
            try:
                reply = stub(req, timeout=a.timeout, wait_for_ready=True)
                line["code"] = 0
                line["details"] = ""
                if call == "metrics-text":
                    line["text"] = text_format(reply.metrics, mpb)
                else:
                    line["reply"] = json_format.MessageToDict(reply,
                                                              preserving_proto_field_name=True)
            except grpc.RpcError as e:
                line["code"] = e.code().value[0]
                line["details"] = e.details()
            print(json.dumps(line, sort_keys=True), flush=True)
        channel.close()


if __name__ == "__main__":
    main()
