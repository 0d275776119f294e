#!/bin/sh
# Makes throw-away TLS certificates for the tests in the folder given (created if missing):
#   ca.pem                 a test authority (its key stays in the folder)
#   localhost.pem/.key     signed by it, for "localhost" and 127.0.0.1
#   other.pem/.key         signed by it, for "other.invalid" only
#   expired.pem/.key       signed by it, for "localhost" and 127.0.0.1, expired in 2001
#   selfsigned.pem/.key    self-signed, for "localhost" and 127.0.0.1
#   dnsonly.pem/.key       signed by it, for "localhost" alone (no address)
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }

quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=Vandoro Test Authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# name, subject alternative names
request() {
    quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$2" > "$1.ext"
}

sign() {
    request "$1" "$2"
    quiet openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem"
}

sign localhost "DNS:localhost,IP:127.0.0.1"
sign other "DNS:other.invalid"
sign dnsonly "DNS:localhost"

# "openssl x509" cannot date a certificate in the past; "openssl ca" can.
request expired "DNS:localhost,IP:127.0.0.1"
: > index.txt
echo 01 > serial
mkdir -p issued
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = index.txt
serial = serial
new_certs_dir = issued
default_md = sha256
policy = anything
copy_extensions = none
[anything]
commonName = supplied
CNF
quiet openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
    -startdate 20010101000000Z -enddate 20010201000000Z -extfile expired.ext -notext

quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout selfsigned.key -out selfsigned.pem -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
