#!/usr/bin/python3
"""Stand-ins of the maker's web API, ingest service and tagging service for tests.

Usage: fake_service.py {webapi|ingest|tagging} --script FILE --record FILE [--listen ADDR]
                       [--tls-cert FILE --tls-key FILE] [--answers FILE]

Listens on 127.0.0.1 (or ADDR) on a free port, over https when given a certificate, and prints
"PORT <n>" on its first output line. Every request is appended to the record file as one JSON
line before it is answered: {"method", "path", "query", "headers": [[name, value], ...], "body_b64"}.
With --answers, every answer written whole to a client that was still connected when it was due
(over plain http; over https the check is left out) is appended to that file as one JSON line
{"method", "path", "status", "headers": [[name, value], ...]} with the request's headers, so that
a slow answer the client gave up waiting for is told apart from one it got.

The script file is JSON and is read again for every request, so a test may replace it while the
stand-in runs. Keys:

  "routes": [{"method": "GET", "path": "/api/internal/zyproxy",
              "responses": [{"status": 500, "body": "text"}, {"status": 200, "json": {...}},
                            {"status": 200, "body": "x", "delay_ms": 50,
                             "headers": {"Name": "value"}}]}]
      Exact method and path (a path ending in "*" matches by prefix). The responses are given in
      turn; the last one repeats. Routes are tried before anything else.

  webapi only, the device registry, under any path prefix (normally "/api/internal"):
  "identity": {"company_id": "5", "zyproxy_device_id": "9", "zyproxy_device_name": "edge"}
      answers GET .../zyproxy (404 when absent).
  "devices": [device records]
      GET .../device/<key> and .../site/<n>/device/<key> answer {"device": record} for the record
      whose "id" is the key or whose "sending_ips" hold it (404 otherwise); GET .../devices
      answers {"devices": [...]}; POST .../device registers a new record (id assigned from 1000
      up, with the keys of "create_defaults" added where the request has none) and answers
      {"device": record}; POST .../devices/changedById answers
      {"updated": script["updated"] or {}, "notfound": [ids of the body unknown here]}.
  "delay_ms": N
      every answer of the device registry (not of "routes") waits N ms first, as a web API that
      takes its time; requests are answered in parallel, each waiting its own N ms.

  tagging only, under any API root; each answer has the form of a route response:
  "populators": [answers]   to POST .../api/internal/batch/customdimensions/<name>/populators in
      turn, the last one repeating (default: 200 with {"guid": "G-1"});
  "dimensions": answer      to GET .../api/internal/customdimensions (default: 200 with
      {"customDimensions": []});
  "create": [answers]       to POST .../api/internal/customdimension in turn, the last one
      repeating (default: 200 with {}).
  Its records also hold "time" (arrival, in seconds since the epoch) and, for a gzip body,
  "gunzipped_b64" (or "gzip_error" when the body does not decompress).

  ingest only:
  "statuses": [200, 500, ...]   answers to POST /bvf in turn, the last one repeating (200 when
      absent); other paths get 404.
"""

import argparse
import base64
import gzip
import http.server
import json
import re
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

_lock = threading.Lock()
_route_turns = {}
_created = []
_ingest_turn = [0]
_tagging_turns = {}


def _load(path):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read() or b"{}")
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One buffered write per answer (flushed after each request): headers and body in separate
    # segments cost a delayed acknowledgement each.
    wbufsize = 65536
    server_version = "fake-service"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        parsed = urllib.parse.urlsplit(self.path)
        record = {
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        }
        if self.server.kind == "tagging":
            record["time"] = time.time()
            if body:
                try:
                    record["gunzipped_b64"] = base64.b64encode(gzip.decompress(body)).decode()
                except (OSError, EOFError) as e:
                    record["gzip_error"] = str(e)
        with _lock:
            with open(self.server.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
                f.flush()
        script = _load(self.server.script_path)
        answer = self._route(script, parsed.path, body)
        if answer is None:
            answer = {"webapi": self._webapi, "ingest": self._ingest,
                      "tagging": self._tagging}[self.server.kind](script, parsed.path, body)
        self._send(answer)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

    def _route(self, script, path, body):
        for i, route in enumerate(script.get("routes", [])):
            want = route.get("path", "")
            if route.get("method", self.command) != self.command:
                continue
            if want.endswith("*"):
                if not path.startswith(want[:-1]):
                    continue
            elif want != path:
                continue
            responses = route.get("responses") or [{"status": 200}]
            with _lock:
                turn = _route_turns.get(i, 0)
                _route_turns[i] = turn + 1
            return responses[min(turn, len(responses) - 1)]
        return None

    def _webapi(self, script, path, body):
        answer = self._registry(script, path, body)
        if script.get("delay_ms"):
            answer = dict(answer, delay_ms=script["delay_ms"])
        return answer

    def _registry(self, script, path, body):
        devices = list(script.get("devices", [])) + _created
        if re.search(r"/zyproxy$", path):
            if "identity" in script:
                return {"status": 200, "json": script["identity"]}
            return {"status": 404, "body": "no identity"}
        m = re.search(r"/device/([^/]+)$", path)
        if m and self.command == "GET":
            key = urllib.parse.unquote(m.group(1))
            for d in devices:
                if str(d.get("id")) == key or key in (d.get("sending_ips") or []):
                    return {"status": 200, "json": {"device": d}}
            return {"status": 404, "body": "device not found"}
        if re.search(r"/devices$", path) and self.command == "GET":
            return {"status": 200, "json": {"devices": devices}}
        if re.search(r"/device$", path) and self.command == "POST":
            try:
                req = json.loads(body or b"{}").get("device", {})
            except ValueError:
                return {"status": 400, "body": "bad json"}
            with _lock:
                record = dict(req)
                for k, v in (script.get("create_defaults") or {}).items():
                    record.setdefault(k, v)
                record["id"] = str(1000 + len(_created))
                record.setdefault("company_id", script.get("company_id", "1"))
                _created.append(record)
            return {"status": 200, "json": {"device": record}}
        if re.search(r"/devices/changedById$", path) and self.command == "POST":
            try:
                ids = json.loads(body or b"{}").get("ids", [])
            except ValueError:
                return {"status": 400, "body": "bad json"}
            known = {str(d.get("id")) for d in devices}
            return {"status": 200, "json": {"updated": script.get("updated", {}),
                                             "notfound": [i for i in ids if str(i) not in known]}}
        return {"status": 404, "body": "not found"}

    def _ingest(self, script, path, body):
        if path != "/bvf" or self.command != "POST":
            return {"status": 404, "body": "not found"}
        statuses = script.get("statuses") or [200]
        with _lock:
            turn = _ingest_turn[0]
            _ingest_turn[0] += 1
        return {"status": statuses[min(turn, len(statuses) - 1)]}

    def _tagging(self, script, path, body):
        def in_turn(name, default):
            answers = script.get(name) or [default]
            with _lock:
                turn = _tagging_turns.get(name, 0)
                _tagging_turns[name] = turn + 1
            return answers[min(turn, len(answers) - 1)]

        if re.search(r"/api/internal/batch/customdimensions/[^/]+/populators$", path) \
                and self.command == "POST":
            return in_turn("populators", {"status": 200, "json": {"guid": "G-1"}})
        if re.search(r"/api/internal/customdimensions$", path) and self.command == "GET":
            return script.get("dimensions") or {"status": 200, "json": {"customDimensions": []}}
        if re.search(r"/api/internal/customdimension$", path) and self.command == "POST":
            return in_turn("create", {"status": 200, "json": {}})
        return {"status": 404, "body": "not found"}

    def _peer_gone(self):
        """Whether the client closed the connection (plain sockets only)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except ValueError:  # a TLS socket takes no flags
            return False
        except OSError:
            return True

    def _note_answer(self, status):
        record = {"method": self.command, "path": urllib.parse.urlsplit(self.path).path,
                  "status": status, "headers": [[k, v] for k, v in self.headers.items()]}
        with _lock:
            with open(self.server.answers_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

    def _send(self, answer):
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        noted = self.server.answers_path is not None and not self._peer_gone()
        if "json" in answer:
            payload = json.dumps(answer["json"]).encode()
            ctype = "application/json"
        else:
            payload = str(answer.get("body", "")).encode()
            ctype = "text/plain"
        status = int(answer.get("status", 200))
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for k, v in (answer.get("headers") or {}).items():
            self.send_header(k, v)
        if status != 204 and status >= 200:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if status != 204 and status >= 200:
            self.wfile.write(payload)
        if noted:
            try:
                self.wfile.flush()
            except OSError:  # the client went while the answer was written
                self.close_connection = True
                return
            self._note_answer(status)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["webapi", "ingest", "tagging"])
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--answers")
    args = parser.parse_args()
    server = Server((args.listen, 0), Handler)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.kind = args.kind
    server.script_path = args.script
    server.record_path = args.record
    server.answers_path = args.answers
    open(args.record, "a").close()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
