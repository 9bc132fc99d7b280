#!/usr/bin/python3
"""A discarding stand-in of the ingest service, for benchmarks: answers every POST /bvf with 200
after reading (and dropping) its body, and counts the requests.

Usage: discard_ingest.py PORT

Listens on 127.0.0.1:PORT until stopped. Keeps connections open (HTTP/1.1) so that the client's
senders reuse them.
"""

import http.server
import socketserver
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        code = 200 if self.path.split("?")[0].endswith("/bvf") else 404
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port = int(sys.argv[1])
    with Server(("127.0.0.1", port), Handler) as s:
        s.serve_forever()


if __name__ == "__main__":
    main()
