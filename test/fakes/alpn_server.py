#!/usr/bin/python3
"""A TLS server on loopback that offers HTTP/2 and HTTP/1.1 and reports what a client chose.

Usage: alpn_server.py CERT KEY

Listens on 127.0.0.1 on a free port and prints "PORT <n>". For one connection it then prints
"ALPN <protocol>" (the protocol the handshake settled on, "none" when the client offered none)
and "LINE <first line>" (the first line the client sent: "POST /bvf HTTP/1.1", or the HTTP/2
preface "PRI * HTTP/2.0"), then "HEADER <line>" for each header line of the request. An HTTP/1.1 request is answered with 200 and an empty body; after an
HTTP/2 preface the connection is closed. The server gives up after 20 s.
"""

import signal
import socket
import ssl
import sys


def main():
    cert, key = sys.argv[1], sys.argv[2]
    signal.alarm(20)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(10)
    tls = ctx.wrap_socket(conn, server_side=True)
    print("ALPN %s" % (tls.selected_alpn_protocol() or "none"), flush=True)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = tls.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    print("LINE %s" % lines[0].decode("latin-1"), flush=True)
    for line in lines[1:]:
        print("HEADER %s" % line.decode("latin-1"), flush=True)
    if lines[0].endswith(b"HTTP/1.1"):
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = tls.recv(4096)
            if not chunk:
                break
            body += chunk
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    tls.close()
    listener.close()


if __name__ == "__main__":
    main()
