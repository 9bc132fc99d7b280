#!/usr/bin/python3
"""Stand-in of a device's client process, for tests of the proxy's launcher and sender.

Usage: flow_client.py --host H --port P --record FILE [--hc-status N] [--ignore-usr1]

Takes datagrams on UDP H:P and answers GET /hc on TCP H:P with the given status (200 by
default) and the body "OK". Appends one line per event to the record file, flushed at once:
"hc" for every health-check request, "udp <hex>" for every datagram, "start <pid>" first.
Exits 60 on SIGUSR1 (unless --ignore-usr1) and 0 on SIGTERM, writing "signal <name>" first.
"""
import argparse
import http.server
import os
import signal
import socket
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--host", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--record", required=True)
parser.add_argument("--hc-status", type=int, default=200)
parser.add_argument("--ignore-usr1", action="store_true")
args = parser.parse_args()

lock = threading.Lock()
record = open(args.record, "a", buffering=1)


def note(line):
    with lock:
        record.write(line + "\n")
        record.flush()


def on_signal(code):
    def handler(signum, _frame):
        note("signal " + signal.Signals(signum).name)
        os._exit(code)
    return handler


if args.ignore_usr1:
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
else:
    signal.signal(signal.SIGUSR1, on_signal(60))
signal.signal(signal.SIGTERM, on_signal(0))

family = socket.AF_INET6 if ":" in args.host else socket.AF_INET


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/hc":
            note("hc")
            body = b"OK"
            self.send_response(args.hc_status)
        else:
            body = b"not found"
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class Server(http.server.ThreadingHTTPServer):
    address_family = family


udp = socket.socket(family, socket.SOCK_DGRAM)
udp.bind((args.host, args.port))
server = Server((args.host, args.port), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
note("start %d" % os.getpid())
while True:
    data = udp.recv(70000)
    note("udp " + data.hex())
