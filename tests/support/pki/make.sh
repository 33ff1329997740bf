#!/usr/bin/env bash
# Makes the test PKI in this folder. The files are committed; run this again only to replace
# them (every certificate then changes, and so do the pins in pins.txt and deploy/local).
#
#   root.pem           pinned test root (CA)
#   intermediate.pem   CA signed by root.pem
#   leaf.pem/.key      server certificate for 127.0.0.1 and localhost, signed by intermediate
#   chain.pem          leaf.pem then intermediate.pem: what a server sends
#   other-root.pem     a second root, trusted by the tests but pinned nowhere
#   other-leaf.pem/.key  server certificate for 127.0.0.1 and localhost, signed by other-root
#   other-chain.pem    other-leaf.pem alone (its root is the issuer)
#   bundle.pem         root.pem and other-root.pem: the trusted roots (SSL_CERT_FILE)
#   pins.txt           NAME=pin for root, intermediate, leaf, other-root: SHA-256 of the DER
#                      SubjectPublicKeyInfo in standard base64
# Validity is about 100 years so the tests never see an expired certificate.
set -euo pipefail
cd "$(dirname "$0")"
days=36500
rm -f ./*.pem ./*.key ./*.srl pins.txt

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
ext=$(mktemp)
trap 'rm -f "$ext" ./*.csr ./*.srl' EXIT

root() {  # root NAME SUBJECT
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days $days -sha256 -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
}

signed() {  # signed NAME SUBJECT ISSUER EXTENSIONS
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  printf '%s\n' "$4" >"$ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days $days \
    -sha256 -extfile "$ext" -out "$1.pem"
}

ca_ext='basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid'
leaf_ext='basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid'

root root "/CN=Tovlen Test Root"
signed intermediate "/CN=Tovlen Test Intermediate" root "$ca_ext"
signed leaf "/CN=127.0.0.1" intermediate "$leaf_ext"
root other-root "/CN=Tovlen Test Other Root"
signed other-leaf "/CN=127.0.0.1" other-root "$leaf_ext"

cat leaf.pem intermediate.pem >chain.pem
cp other-leaf.pem other-chain.pem
cat root.pem other-root.pem >bundle.pem
for name in root intermediate leaf other-root; do
  pin=$(openssl x509 -in "$name.pem" -pubkey -noout | openssl pkey -pubin -outform DER |
    openssl dgst -sha256 -binary | base64)
  echo "$name=$pin" >>pins.txt
done
# The CA keys are of no further use to the tests; keep only the servers' keys.
rm -f root.key intermediate.key other-root.key
cat pins.txt
