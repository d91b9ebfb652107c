#!/bin/sh
# Makes the TLS test set into DIR: a test CA (ca.pem), and server certificates with their keys:
#   valid       127.0.0.1 and localhost, signed by the test CA
#   wrong-host  only wrong.example.org, signed by the test CA
#   expired     127.0.0.1 and localhost, signed by the test CA, no longer valid
#   unknown-ca  127.0.0.1 and localhost, signed by a CA that nobody trusts
# Tests trust the test CA through SSL_CERT_FILE=DIR/ca.pem.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

ca() {  # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 30 -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

leaf() {  # name ca days san
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=tarnix test server" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days "$3" -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "Tarnix Test CA"
ca other-ca "Tarnix Untrusted CA"
leaf valid ca 30 "IP:127.0.0.1,DNS:localhost"
leaf wrong-host ca 30 "DNS:wrong.example.org"
leaf expired ca -1 "IP:127.0.0.1,DNS:localhost"
leaf unknown-ca other-ca 30 "IP:127.0.0.1,DNS:localhost"
rm -f other-ca.key
echo "TLS test set made in $dir"
