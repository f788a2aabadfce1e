#!/usr/bin/env bash
# Makes a throwaway code-signing chain in the folder given (created when
# missing), for signing the Windows executables and installers of a test
# build:
#   ca.pem                          the root a test machine is told to trust
#   signer.pem/.key/.pfx            "Corvana Test Publisher", signed by the CA
#   other_signer.pem/.key/.pfx      "Other Test Publisher", same CA: a signature
#                                   that is trusted but from someone else
#   pfx.password                    the password of both .pfx files (random)
# Nothing here is kept in the repository: every test run makes its own.
set -euo pipefail
out=${1:?usage: make_code_signing.sh DIR}
mkdir -p "$out"
chmod 700 "$out"
cd "$out"
[ -f signer.pfx ] && [ -f other_signer.pfx ] && exit 0
umask 077

days=2
subj() { echo "/CN=$1/O=Corvana test"; }

openssl req -x509 -newkey rsa:2048 -nodes -sha256 \
  -keyout ca.key -out ca.pem -days $days -subj "$(subj 'Corvana Test Code Signing CA')" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null

openssl rand -hex 16 > pfx.password

issue() {  # name, common name
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$1.key" -out "$1.csr" -subj "$(subj "$2")" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days $days -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  openssl pkcs12 -export -in "$1.pem" -inkey "$1.key" -certfile ca.pem -name "$2" \
    -passout file:pfx.password -out "$1.pfx"
  rm -f "$1.csr" "$1.ext"
}
issue signer "Corvana Test Publisher"
issue other_signer "Other Test Publisher"
rm -f ca.key ca.srl
chmod 644 ca.pem signer.pem other_signer.pem
