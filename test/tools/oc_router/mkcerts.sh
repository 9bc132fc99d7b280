#!/bin/sh
# Makes the files of a mutual TLS test in DIR: a CA (ca.crt), the router's key pair for
# 127.0.0.1 and localhost (server.key, server.crt) and the client's key pair (client.crt and a
# PKCS#1 client.key, as `openssl genrsa -traditional` writes it), all signed by the CA; and a
# second, unrelated CA (other.crt) and the router's key in PKCS#1 form (stray.key).
set -eu
dir="$1"
mkdir -p "$dir"
cd "$dir"
q() { "$@" >/dev/null 2>&1 || { echo "mkcerts: $* failed" >&2; "$@"; exit 1; }; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 \
  -subj /CN=other-ca
q openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=router
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
q openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
  -days 2 -extfile server.ext
q openssl genrsa -traditional -out client.key 2048
q openssl req -new -key client.key -out client.csr -subj /CN=client
q openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt \
  -days 2
q openssl rsa -in server.key -traditional -out stray.key
