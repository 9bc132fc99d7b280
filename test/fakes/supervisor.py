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
The test and profiling services of the same socket:
  echo=TEXT             Echo
  misbehave             Misbehave
  client-stream         ClientStream, sending nothing until the answer came ("sent" counts what
  bidi-stream           BidiStream     the client sent before it)
  server-stream         ServerStream ("received" counts the messages before the status)
  cmdline               Cmdline ("reply" holds "command" as a list, split at NUL)
  cpu[=SECONDS]         CPUProfile, without a duration when none is given
  trace[=SECONDS]       Trace
  lookup=NAME[:DEBUG[:gc]]  Lookup
  profiles              Profiles
Byte replies (CPUProfile, Trace, Lookup) are written to --out/<n>.<call> when --out is given and
reported by size ("bytes"); "seconds" is the call's time.

As a module: Supervisor(protos, socket) holds the generated code and a channel; its methods
make the same calls and return (code, details, reply).
"""
import argparse
import importlib
import json
import math
import os
import subprocess
import sys
import tempfile
import threading
import time

SERVICE = "/tarvex.zyagent.v202312.SupervisedService/"
TEST_SERVICE = "/tarvex.zyagent.proxy.v202312.ZydummyService/"
PPROF_SERVICE = "/tarvex.zyagent.proxy.v202312.PprofService/"
SCHEMAS = ["tarvex/zyagent/v202312/supervised.proto",
           "tarvex/zyagent/v202312/capability_state.proto",
           "tarvex/monitoring/v1/component.proto",
           "io/prometheus/client/metrics.proto",
           "tarvex/zyagent/proxy/v202312/zydummy.proto",
           "tarvex/zyagent/proxy/v202312/pprof.proto"]


def with_imports(protos, files):
    """The files and every file they import that the staged tree holds (the well-known types come
    with the protobuf runtime)."""
    out, todo = [], list(files)
    while todo:
        f = todo.pop()
        path = os.path.join(protos, f)
        if f in out or not os.path.exists(path):
            continue
        out.append(f)
        with open(path) as fh:
            for line in fh:
                line = line.strip()
                if line.startswith("import "):
                    todo.append(line.split('"')[1])
    return out


def generate(protos, out):
    files = with_imports(protos, [f for f in SCHEMAS if os.path.exists(os.path.join(protos, f))])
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


class Supervisor:
    """Calls of the supervised, test and profiling services over one channel."""

    def __init__(self, protos, socket_path, gen_dir):
        import grpc
        self.grpc = grpc
        self.pb = generate(protos, gen_dir)
        self.dummy = importlib.import_module("tarvex.zyagent.proxy.v202312.zydummy_pb2")
        self.pprof = importlib.import_module("tarvex.zyagent.proxy.v202312.pprof_pb2")
        self.channel = grpc.insecure_channel("unix:" + socket_path)

    def close(self):
        self.channel.close()

    def _status(self, e):
        return e.code().value[0], e.details()

    def unary(self, path, req, resp_type, timeout=120):
        """(code, details, reply or None)."""
        stub = self.channel.unary_unary(path, request_serializer=type(req).SerializeToString,
                                        response_deserializer=resp_type.FromString)
        try:
            return 0, "", stub(req, timeout=timeout, wait_for_ready=True)
        except self.grpc.RpcError as e:
            return self._status(e) + (None,)

    def unary_future(self, path, req, resp_type, timeout=120):
        stub = self.channel.unary_unary(path, request_serializer=type(req).SerializeToString,
                                        response_deserializer=resp_type.FromString)
        return stub.future(req, timeout=timeout, wait_for_ready=True)

    def echo(self, text):
        return self.unary(TEST_SERVICE + "Echo", self.dummy.EchoRequest(message=text),
                          self.dummy.EchoResponse)

    def misbehave(self):
        return self.unary(TEST_SERVICE + "Misbehave", self.dummy.MisbehaveRequest(),
                          self.dummy.MisbehaveResponse)

    def _held_requests(self, req_type, sent, release):
        # Sends one request only once `release` is set: a server that waited for it would
        # never answer before the release.
        def gen():
            if release.wait(120):
                sent.append(1)
                yield req_type(seq=1)
        return gen()

    def client_stream(self, timeout=60):
        """(code, details, messages the client had sent when the answer came)."""
        sent, release = [], threading.Event()
        d = self.dummy
        stub = self.channel.stream_unary(
            TEST_SERVICE + "ClientStream",
            request_serializer=d.ClientStreamRequest.SerializeToString,
            response_deserializer=d.ClientStreamResponse.FromString)
        fut = stub.future(self._held_requests(self.dummy.ClientStreamRequest, sent, release),
                          timeout=timeout, wait_for_ready=True)
        try:
            fut.result()
            code, details = 0, ""
        except self.grpc.RpcError as e:
            code, details = self._status(e)
        n = len(sent)
        release.set()
        return code, details, n

    def bidi_stream(self, timeout=60):
        sent, release = [], threading.Event()
        d = self.dummy
        stub = self.channel.stream_stream(
            TEST_SERVICE + "BidiStream",
            request_serializer=d.BidiStreamRequest.SerializeToString,
            response_deserializer=d.BidiStreamResponse.FromString)
        responses = stub(self._held_requests(self.dummy.BidiStreamRequest, sent, release),
                         timeout=timeout, wait_for_ready=True)
        got = 0
        try:
            for _ in responses:
                got += 1
            code, details = 0, ""
        except self.grpc.RpcError as e:
            code, details = self._status(e)
        n = len(sent)
        release.set()
        return code, details, n

    def server_stream(self, timeout=60):
        """(code, details, messages received before the status)."""
        d = self.dummy
        stub = self.channel.unary_stream(
            TEST_SERVICE + "ServerStream",
            request_serializer=d.ServerStreamRequest.SerializeToString,
            response_deserializer=d.ServerStreamResponse.FromString)
        got = 0
        try:
            for _ in stub(self.dummy.ServerStreamRequest(response_count=3), timeout=timeout,
                          wait_for_ready=True):
                got += 1
            return 0, "", got
        except self.grpc.RpcError as e:
            return self._status(e) + (got,)

    def cmdline(self):
        return self.unary(PPROF_SERVICE + "Cmdline", self.pprof.CmdlineRequest(),
                          self.pprof.CmdlineResponse)

    def _duration_req(self, req_type, seconds):
        req = req_type()
        if seconds is not None:
            req.duration.FromNanoseconds(int(round(seconds * 1e9)))
        return req

    def cpu(self, seconds=None, future=False, timeout=120):
        req = self._duration_req(self.pprof.CPUProfileRequest, seconds)
        if future:
            return self.unary_future(PPROF_SERVICE + "CPUProfile", req,
                                     self.pprof.CPUProfileResponse, timeout)
        return self.unary(PPROF_SERVICE + "CPUProfile", req, self.pprof.CPUProfileResponse,
                          timeout)

    def trace(self, seconds=None, future=False, timeout=120):
        req = self._duration_req(self.pprof.TraceRequest, seconds)
        if future:
            return self.unary_future(PPROF_SERVICE + "Trace", req, self.pprof.TraceResponse,
                                     timeout)
        return self.unary(PPROF_SERVICE + "Trace", req, self.pprof.TraceResponse, timeout)

    def lookup(self, name, debug=0, gc=False):
        return self.unary(PPROF_SERVICE + "Lookup",
                          self.pprof.LookupRequest(name=name, debug=debug, gc_before_heap=gc),
                          self.pprof.LookupResponse)

    def profiles(self):
        return self.unary(PPROF_SERVICE + "Profiles", self.pprof.ProfilesRequest(),
                          self.pprof.ProfilesResponse)


def proxy_call(sup, call, n, out_dir):
    """One call of the test or profiling service as a JSON line; None for an unknown call."""
    from google.protobuf import json_format
    name, _, arg = call.partition("=")
    line = {"call": call}
    start = time.monotonic()
    if name == "echo":
        code, details, reply = sup.echo(arg)
    elif name == "misbehave":
        code, details, reply = sup.misbehave()
    elif name in ("client-stream", "bidi-stream"):
        code, details, line["sent"] = (sup.client_stream() if name == "client-stream"
                                       else sup.bidi_stream())
        reply = None
    elif name == "server-stream":
        code, details, line["received"] = sup.server_stream()
        reply = None
    elif name == "cmdline":
        code, details, reply = sup.cmdline()
        if reply is not None:
            line["reply"] = {"command": reply.command.split("\0")}
            reply = None
    elif name in ("cpu", "trace"):
        seconds = float(arg) if arg else None
        code, details, reply = (sup.cpu if name == "cpu" else sup.trace)(seconds)
    elif name == "lookup":
        parts = arg.split(":")
        code, details, reply = sup.lookup(parts[0], int(parts[1]) if len(parts) > 1 else 0,
                                          len(parts) > 2 and parts[2] == "gc")
    elif name == "profiles":
        code, details, reply = sup.profiles()
    else:
        return None
    line["seconds"] = round(time.monotonic() - start, 3)
    line["code"], line["details"] = code, details
    if reply is not None and hasattr(reply, "data"):
        line["bytes"] = len(reply.data)
        if out_dir:
            with open(os.path.join(out_dir, "%d.%s" % (n, name)), "wb") as f:
                f.write(reply.data)
    elif reply is not None:
        line["reply"] = json_format.MessageToDict(reply, preserving_proto_field_name=True)
    return line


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
    ap.add_argument("--out", default="")
    ap.add_argument("calls", nargs="+")
    a = ap.parse_args()

    import grpc
    from google.protobuf import json_format

    with tempfile.TemporaryDirectory() as gen:
        sup = Supervisor(a.protos, a.socket, gen)
        pb = sup.pb
        mpb = importlib.import_module("pbio.prometheus.client.metrics_pb2")
        channel = sup.channel
        ops = {
            "state": ("CapabilityState", pb.CapabilityStateRequest, pb.CapabilityStateResponse),
            "metrics": ("GatherMetrics", pb.GatherMetricsRequest, pb.GatherMetricsResponse),
            "metrics-text": ("GatherMetrics", pb.GatherMetricsRequest, pb.GatherMetricsResponse),
            "reload": ("ReloadConfig", pb.ReloadConfigRequest, pb.ReloadConfigResponse),
            "reload-empty": ("ReloadConfig", pb.ReloadConfigRequest, pb.ReloadConfigResponse),
            "bundle": ("ReloadConfigBundle", pb.ReloadConfigBundleRequest,
                       pb.ReloadConfigBundleResponse),
        }
        for n, call in enumerate(a.calls):
            line = proxy_call(sup, call, n, a.out)
            if line is not None:
                print(json.dumps(line, sort_keys=True), flush=True)
                continue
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
