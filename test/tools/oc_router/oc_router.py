#!/usr/bin/python3
"""A stand-in for a Juniper router's OpenConfig telemetry service, for tests.

Usage:
  oc_router.py --protos DIR [--tls DIR] [--script FILE] [--record FILE]

Serves "/authentication.Login/LoginCheck" and "/telemetry.OpenConfigTelemetry/telemetrySubscribe"
on 127.0.0.1 at a free port, which it prints as "PORT n" on its first line. The Python code of
the services is generated from openconfig/telemetry.proto and openconfig/authentication.proto in
DIR with grpc_tools.protoc into a temporary directory at each start.

--tls DIR serves mutual TLS with DIR/server.key and DIR/server.crt, requiring a client
certificate signed by DIR/ca.crt (the files of mkcerts.sh); without it the service is plaintext.

--record FILE appends one JSON line per call: {"rpc": "LoginCheck", "user_name", "password",
"client_id"} or {"rpc": "telemetrySubscribe", "paths": [[path, sample_frequency], ...], "others":
the other fields set on the request and its paths, by name}; and one per scripted message
written: {"rpc": "sent", "stream": the subscription's number from 0, "t": Unix time}.

--script FILE is a JSON object:
  "login": the LoginReply result (default true);
  "streams": one entry per subscription, in order; past the list a stream stays open and sends
  nothing. Each entry: "messages" (OpenConfigData objects in protobuf's JSON form, sent in
  order, except that the text fields the schema reads as bytes are given as text, a JSON escape
  of a lone low surrogate U+DC80..U+DCFF standing for a byte 0x80..0xFF that is not UTF-8),
  "pace" (seconds between messages, default none), "delay" (seconds before the first message,
  default none), "sync" (send a sync response first), "end": "ok" (a clean end), "hold" (stay
  open until the client goes; the default) or {"code": N, "message": TEXT} (end with that
  status). A stream the client cancels stops sending.
"""

import argparse
import base64
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

import grpc
from google.protobuf import json_format


def load_modules(protos):
    out = tempfile.mkdtemp(prefix="oc_router")
    try:
        src = os.path.join(out, "src", "openconfig")
        os.makedirs(src)
        for name in ("telemetry.proto", "authentication.proto"):
            shutil.copy(os.path.join(protos, name), src)
        subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I" + os.path.join(out, "src"),
                        "--python_out=" + out, "--grpc_python_out=" + out,
                        "openconfig/telemetry.proto", "openconfig/authentication.proto"],
                       check=True, timeout=60)
        sys.path.insert(0, out)
        mods = [importlib.import_module("openconfig." + m) for m in
                ("telemetry_pb2", "telemetry_pb2_grpc", "authentication_pb2",
                 "authentication_pb2_grpc")]
        return mods
    finally:
        shutil.rmtree(out, ignore_errors=True)


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def add(self, obj):
        if not self.path:
            return
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(obj) + "\n")


def message(obj, cls):
    """`obj`, a script's message, as a `cls` message: the fields the schema reads as bytes (other
    than bytes_value, which is base64 as in protobuf's JSON form) are given as text."""
    def to_json(obj, desc):
        out = dict(obj)
        for f in desc.fields:
            if f.json_name not in out:
                continue
            v = out[f.json_name]
            if f.type == f.TYPE_BYTES and f.name != "bytes_value":
                out[f.json_name] = base64.b64encode(
                    v.encode("utf-8", "surrogateescape")).decode("ascii")
            elif f.type == f.TYPE_MESSAGE and f.label == f.LABEL_REPEATED:
                out[f.json_name] = [to_json(x, f.message_type) for x in v]
            elif f.type == f.TYPE_MESSAGE:
                out[f.json_name] = to_json(v, f.message_type)
        return out
    return json_format.ParseDict(to_json(obj, cls.DESCRIPTOR), cls())


def wait_while_active(context, seconds):
    """Sleeps `seconds` unless the call ends first; whether it is still active."""
    deadline = time.monotonic() + seconds
    while context.is_active() and time.monotonic() < deadline:
        time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
    return context.is_active()


def others(msg):
    """The fields set on `msg`, by name, leaving out path_list and each Path's path and
    sample_frequency."""
    out = []
    for field, value in msg.ListFields():
        if field.name == "path_list":
            for p in value:
                out += ["path." + f.name for f, _ in p.ListFields()
                        if f.name not in ("path", "sample_frequency")]
        else:
            out.append(field.name)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--protos", required=True)
    ap.add_argument("--tls")
    ap.add_argument("--script")
    ap.add_argument("--record")
    args = ap.parse_args()
    tel, tel_grpc, auth, auth_grpc = load_modules(args.protos)
    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    rec = Recorder(args.record)
    subs = [0]
    lock = threading.Lock()

    class Login(auth_grpc.LoginServicer):
        def LoginCheck(self, request, context):
            rec.add({"rpc": "LoginCheck", "user_name": request.user_name,
                     "password": request.password, "client_id": request.client_id})
            return auth.LoginReply(result=script.get("login", True))

    class Telemetry(tel_grpc.OpenConfigTelemetryServicer):
        def telemetrySubscribe(self, request, context):
            rec.add({"rpc": "telemetrySubscribe",
                     "paths": [[p.path, p.sample_frequency] for p in request.path_list],
                     "others": others(request)})
            with lock:
                n = subs[0]
                subs[0] += 1
            streams = script.get("streams", [])
            stream = streams[n] if n < len(streams) else {}
            if stream.get("sync"):
                yield tel.OpenConfigData(sync_response=True)
            for i, m in enumerate(stream.get("messages", [])):
                wait = stream.get("delay") if i == 0 else stream.get("pace")
                if wait and not wait_while_active(context, wait):
                    return
                yield message(m, tel.OpenConfigData)
                rec.add({"rpc": "sent", "stream": n, "t": time.time()})
            end = stream.get("end", "hold")
            if end == "ok":
                return
            if end == "hold":
                while context.is_active():
                    time.sleep(0.05)
                return
            context.abort(grpc.StatusCode(next(c for c in grpc.StatusCode
                                               if c.value[0] == end["code"])), end["message"])

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    auth_grpc.add_LoginServicer_to_server(Login(), server)
    tel_grpc.add_OpenConfigTelemetryServicer_to_server(Telemetry(), server)
    if args.tls:
        def read(name):
            with open(os.path.join(args.tls, name), "rb") as f:
                return f.read()
        creds = grpc.ssl_server_credentials([(read("server.key"), read("server.crt"))],
                                            root_certificates=read("ca.crt"),
                                            require_client_auth=True)
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("PORT %d" % port, flush=True)
    try:
        server.wait_for_termination()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
