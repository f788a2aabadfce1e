#!/usr/bin/env bash
# Makes a throwaway certificate authority and server certificates for the
# test peers, in the folder given (created when missing):
#   ca.pem                the CA the linker is told to trust (CORVANA_CA_FILE)
#   server.pem/.key       for localhost and 127.0.0.1, signed by the CA
#   wrong_host.pem/.key   for wrong-host.invalid only, signed by the CA
#   other_ca.pem          a second CA that signed nothing the peers serve
# Nothing here is kept: every test run makes its own.
set -euo pipefail
out=${1:?usage: make_test_ca.sh DIR}
mkdir -p "$out"
cd "$out"
[ -f server.pem ] && [ -f wrong_host.pem ] && [ -f other_ca.pem ] && exit 0

days=2
subj() { echo "/CN=$1/O=Corvana test"; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 \
  -keyout ca.key -out ca.pem -days $days -subj "$(subj 'Corvana Test CA')" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null

issue() {  # name, common name, subjectAltName
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 \
    -keyout "$1.key" -out "$1.csr" -subj "$(subj "$2")" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days $days -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
issue server localhost "DNS:localhost,IP:127.0.0.1"
issue wrong_host wrong-host.invalid "DNS:wrong-host.invalid"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 \
  -keyout other_ca.key -out other_ca.pem -days $days -subj "$(subj 'Untrusted Test CA')" \
  -addext basicConstraints=critical,CA:TRUE 2>/dev/null
rm -f other_ca.key ca.srl
