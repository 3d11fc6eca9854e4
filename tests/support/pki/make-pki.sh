#!/usr/bin/env bash
# Makes the test PKI in the folder given as $1:
#   ca.pem / ca.key            the test CA that tests place as "cacert.pem"
#   server.pem / server.key    a leaf of that CA for the built-in resolver addresses, the check
#                              hosts, the example domain, the service host and loopback
#   wrong.pem / wrong.key      a leaf of that CA for a name and address no test dials
#   other-ca.pem               an unrelated CA
#   untrusted.pem / .key       a leaf of that unrelated CA with the same names as server.pem
#   intermediate.pem / .key    a CA issued by the test CA
#   deep.pem / .key            a leaf of that CA with the names of server.pem, followed in its
#                              file by the intermediate CA: the chain a server shows
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
days=3650
subj_ca="/CN=ORVANTIX Test CA"
names="DNS:localhost,DNS:example.com,DNS:cp.cloudflare.com,DNS:connectivitycheck.gstatic.com,DNS:api.orvantix.example,IP:127.0.0.1,IP:::1,IP:1.1.1.1,IP:8.8.8.8,IP:2606:4700:4700::1111,IP:2001:4860:4860::8888"

make_ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days $days \
    -subj "$2" -keyout "$1.key" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
make_sub_ca() { # name issuer subject
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "$3" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days $days \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
make_leaf() { # name ca sans
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days $days \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "$subj_ca"
make_leaf server ca "$names"
make_leaf wrong ca "DNS:wrong.invalid,IP:192.0.2.1"
make_ca other-ca "/CN=Unrelated Test CA"
make_leaf untrusted other-ca "$names"
make_sub_ca intermediate ca "/CN=ORVANTIX Test Intermediate CA"
make_leaf deep intermediate "$names"
cat intermediate.pem >> deep.pem
touch stamp
