#!/usr/bin/env bash
# Test certificates for the concentrator: a CA, a second CA nobody trusts, and server certificates
# with the names the tests need. Usage: make_test_pki.sh <directory>
set -euo pipefail
dir="$1"
cd "$dir"
ca() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1 Test Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() {  # name issuer subject-cn [san]
  local name=$1 issuer=$2 cn=$3 san=${4:-}
  openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  {
    echo "basicConstraints=CA:FALSE"
    echo "extendedKeyUsage=serverAuth"
    if [ -n "$san" ]; then echo "subjectAltName=$san"; fi
  } > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial -out "$name.pem" \
    -days 2 -extfile "$name.ext" 2>/dev/null
}
ca ca
ca otherca
leaf good ca concentrator.svc.test "DNS:unrelated.example,DNS:concentrator.svc.test,IP:127.0.0.1"
leaf wildcard ca wild "DNS:*.svc.test"
leaf inside ca concentrator "DNS:svc.test.evil.example,DNS:evilsvc.test"
leaf cnonly ca cn.svc-cn.test
leaf cnother ca other.example
leaf untrusted otherca concentrator.svc.test "DNS:concentrator.svc.test"
