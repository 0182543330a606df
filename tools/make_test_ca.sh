#!/bin/sh
# Creates throw-away TLS material for tests in OUTDIR:
#   ca.pem, ca.key                  test certificate authority
#   server.pem, server.key          server certificate for 127.0.0.1 and localhost, signed by the CA
#   untrusted.pem, untrusted.key    self-signed certificate for the same names (not trusted by the CA)
# Clients trust the test CA with SSL_CERT_FILE=OUTDIR/ca.pem (or curl --cacert OUTDIR/ca.pem).
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# A self-contained configuration, so the system openssl.cnf plays no part.
cat >"$work/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

newkey() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null
  chmod 600 "$1"
}

newkey "$out/ca.key"
openssl req -config "$work/openssl.cnf" -new -x509 -sha256 -days 3650 \
  -key "$out/ca.key" -subj "/CN=Bridge Test CA" -extensions ca_ext -out "$out/ca.pem"

newkey "$out/server.key"
openssl req -config "$work/openssl.cnf" -new -sha256 \
  -key "$out/server.key" -subj "/CN=localhost" -out "$work/server.csr"
openssl x509 -req -sha256 -days 825 -in "$work/server.csr" \
  -CA "$out/ca.pem" -CAkey "$out/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
  -extfile "$work/openssl.cnf" -extensions server_ext -out "$out/server.pem" 2>/dev/null

newkey "$out/untrusted.key"
openssl req -config "$work/openssl.cnf" -new -x509 -sha256 -days 825 \
  -key "$out/untrusted.key" -subj "/CN=localhost" -extensions server_ext \
  -out "$out/untrusted.pem"
