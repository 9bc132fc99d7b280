#!/usr/bin/python3
"""Checks the discarding ingest stand-in: replies per path on one kept-alive connection, bodies
split across reads, pipelined requests, and a head too large to hold.

Usage: discard_ingest_test.py DISCARD_INGEST_BINARY
"""

import http.client
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_replies(sock, count):
    data = b""
    sock.settimeout(5)
    while data.count(b"\r\n\r\n") < count:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return [r for r in data.split(b"\r\n\r\n") if r]


def main():
    port = free_port()
    server = subprocess.Popen([sys.argv[1], str(port)])
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        cases = [("/bvf", b"\0" * (3 << 20), 200), ("/api/bvf?sid=1", b"x", 200),
                 ("/other", b"abc", 404), ("/bvf", b"", 200)]
        first_sock = None
        for path, body, want in cases:
            conn.request("POST", path, body=body, headers={"Content-Type": "application/bvf"})
            resp = conn.getresponse()
            resp.read()
            assert resp.status == want, (path, resp.status)
            first_sock = first_sock or conn.sock
            assert conn.sock is first_sock, "the connection was not kept"

        # Two requests in one write, the second's head cut in two, bodies split across writes.
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"POST /bvf HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nab")
        time.sleep(0.05)
        s.sendall(b"cdePOST /nope HTTP/1.1\r\nContent-Len")
        time.sleep(0.05)
        s.sendall(b"gth:  2 \r\n\r\nzz")
        replies = read_replies(s, 2)
        assert [r.split(b"\r\n")[0] for r in replies] == \
            [b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found"], replies
        s.close()

        # A client that waits for "100 Continue" before its body gets it, then the reply.
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"POST /bvf HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")
        assert read_replies(s, 1) == [b"HTTP/1.1 100 Continue"]
        s.sendall(b"xyz")
        assert read_replies(s, 1)[0].startswith(b"HTTP/1.1 200 OK")
        s.close()

        # A head that never ends within 64 KiB, and one with a length that is no number.
        for bad in (b"POST /bvf HTTP/1.1\r\n" + b"x" * (70 << 10),
                    b"POST /bvf HTTP/1.1\r\nContent-Length: 12x\r\n\r\n"):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            try:
                s.sendall(bad)
            except OSError:
                pass
            assert read_replies(s, 1) == [], "a bad request was answered"
            s.close()

        assert server.poll() is None, "the stand-in ended"
    finally:
        server.kill()
        server.wait()
    print("ok")


if __name__ == "__main__":
    main()
