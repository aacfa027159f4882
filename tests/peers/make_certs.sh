#!/usr/bin/env bash
# Makes a throw-away test CA and a server certificate for "localhost" and
# 127.0.0.1 signed by it, in the given folder:
#   ca.pem, ca.key        the test CA (self-signed)
#   server.pem, server.key the server certificate and its key
# Idempotent: an existing, still valid set that chains to the CA is kept.
# Usage: make_certs.sh DIR
set -euo pipefail

dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
# Tests run in parallel and each may ask for the set: one makes it, the
# others wait and then find it complete.
exec 9>.lock
flock 9

if [[ -s ca.pem && -s ca.key && -s server.pem && -s server.key ]] &&
   openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1 &&
   openssl x509 -in server.pem -noout -checkend 86400 >/dev/null 2>&1; then
  exit 0
fi

rm -f ca.pem ca.key ca.srl server.pem server.key server.csr server.ext

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout ca.key -out ca.pem -subj "/CN=wpk test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -sha256 \
  -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null

cat >server.ext <<'EOF'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EOF
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -days 825 -sha256 -extfile server.ext -out server.pem 2>/dev/null

rm -f server.csr server.ext ca.srl
chmod 600 ca.key server.key
