#!/bin/sh
# Makes the certificates of the certificate-check tests in directory $1:
# a root CA, an intermediate CA and leaf certificates issued by the
# intermediate, each naming the CRL at http://127.0.0.1:$2/inter.crl and
# the OCSP responder at http://127.0.0.1:$3/; $4 is a port whose server
# never answers.
#   good      localhost and 127.0.0.1, valid now
#   expired   valid in 2020 only
#   notyet    valid from 2035 on
#   wronghost for wrong.example only
#   iponly    no common name, 127.0.0.1 as its only name
#   wildaddr  names that are patterns over an address: the CN *.*.*.* and
#             the DNS names *.*.*.* and 127.0.0.*
#   addrname  127.0.0.1 as its CN and as a DNS name (not an IP name)
#   starname  patterns a resolver's address text could fall under: the CN *
#             and the DNS names * and 127.*
#   revoked   like good, then revoked (in the CRL and the OCSP index)
#   unknown   issued by the intermediate outside its database (OCSP: unknown)
#   otherlist like good but naming the root's CRL, which lists its serial
#   deadend   like good but naming a CRL and a responder on port $4
#   refused   like good but naming a CRL and a responder on port 1
#   nocheck   like good but naming neither a CRL nor an OCSP responder
#   selfsigned  a self-signed leaf for localhost and 127.0.0.1
# plus www/inter.crl (the intermediate's CRL), short.crl (one that is
# outdated a second after it was made), www/root.crl (the root's CRL,
# which revokes the serial number that "otherlist" has under the
# intermediate: a list of another CA) and a delegated OCSP signer of the
# intermediate.
set -eu
D=$1
CRLPORT=$2
OCSPPORT=$3
DEADPORT=$4
cd "$D"
mkdir -p inter/newcerts root/newcerts www
: > inter/index.txt
: > root/index.txt
echo 1000 > inter/serial
echo 01 > inter/crlnumber
echo 01 > root/crlnumber
echo 2000 > root/serial

cat > ca.cnf <<CNF
[ca]
default_ca = inter_ca
[inter_ca]
dir = $D/inter
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $D/inter.pem
private_key = $D/inter.key
default_md = sha256
default_days = 30
default_crl_days = 7
policy = policy_any
unique_subject = no
copy_extensions = none
[root_ca]
dir = $D/root
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $D/root.pem
private_key = $D/root.key
default_md = sha256
default_days = 30
default_crl_days = 7
policy = policy_any
unique_subject = no
[policy_any]
commonName = optional
organizationName = optional
[inter_ext]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = \$ENV::SAN
crlDistributionPoints = URI:http://127.0.0.1:$CRLPORT/inter.crl
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$OCSPPORT/
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[otherlist_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
subjectAltName = \$ENV::SAN
crlDistributionPoints = URI:http://127.0.0.1:$CRLPORT/root.crl
[deadend_ext]
basicConstraints = critical,CA:false
subjectAltName = \$ENV::SAN
crlDistributionPoints = URI:http://127.0.0.1:$DEADPORT/inter.crl
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$DEADPORT/
[refused_ext]
basicConstraints = critical,CA:false
subjectAltName = \$ENV::SAN
crlDistributionPoints = URI:http://127.0.0.1:1/inter.crl
authorityInfoAccess = OCSP;URI:http://127.0.0.1:1/
[nocheck_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
subjectAltName = \$ENV::SAN
[ocsp_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
CNF

# The configuration names $SAN, so it must always be set.
export SAN=DNS:localhost
q() { "$@" >/dev/null 2>&1; }

q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout root.key -out root.pem -days 3650 -subj "/O=Corvanta Test/CN=Test Root CA" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign"
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout inter.key -out inter.csr -subj "/O=Corvanta Test/CN=Test Intermediate CA"
q openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 0x0100 -days 3650 -out inter.pem \
  -extfile ca.cnf -extensions inter_ext

leaf() {  # name subject SAN [extra ca arguments]
  N=$1; SUBJ=$2; SAN=$3; shift 3
  q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$N.key" -out "$N.csr" -subj "$SUBJ"
  SAN=$SAN q openssl ca -batch -config ca.cnf -name inter_ca -extensions leaf_ext -in "$N.csr" -out "$N.pem" -notext "$@"
}
leaf good "/CN=localhost" "DNS:localhost,IP:127.0.0.1"
leaf expired "/CN=localhost" "DNS:localhost,IP:127.0.0.1" -startdate 20200101000000Z -enddate 20210101000000Z
leaf notyet "/CN=localhost" "DNS:localhost,IP:127.0.0.1" -startdate 20350101000000Z -enddate 20360101000000Z
leaf wronghost "/CN=wrong.example" "DNS:wrong.example"
leaf iponly "/O=Corvanta Test" "IP:127.0.0.1"
leaf wildaddr "/CN=*.*.*.*" "DNS:*.*.*.*,DNS:127.0.0.*"
leaf addrname "/CN=127.0.0.1" "DNS:127.0.0.1"
leaf starname "/CN=*" "DNS:*,DNS:127.*"
leaf revoked "/CN=localhost" "DNS:localhost,IP:127.0.0.1"
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout nocheck.key -out nocheck.csr -subj "/CN=localhost"
SAN="DNS:localhost,IP:127.0.0.1" q openssl ca -batch -config ca.cnf -name inter_ca -extensions nocheck_ext \
  -in nocheck.csr -out nocheck.pem -notext
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout otherlist.key -out otherlist.csr -subj "/CN=localhost"
SAN="DNS:localhost,IP:127.0.0.1" q openssl ca -batch -config ca.cnf -name inter_ca -extensions otherlist_ext \
  -in otherlist.csr -out otherlist.pem -notext
for N in deadend refused; do
  q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $N.key -out $N.csr -subj "/CN=localhost"
  SAN="DNS:localhost,IP:127.0.0.1" q openssl ca -batch -config ca.cnf -name inter_ca -extensions ${N}_ext \
    -in $N.csr -out $N.pem -notext
done
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout unknown.key -out unknown.csr -subj "/CN=localhost"
SAN="DNS:localhost,IP:127.0.0.1" q openssl x509 -req -in unknown.csr -CA inter.pem -CAkey inter.key -set_serial 0x7777 \
  -days 30 -out unknown.pem -extfile ca.cnf -extensions leaf_ext
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ocspsigner.key -out ocspsigner.csr -subj "/CN=Test OCSP Signer"
q openssl x509 -req -in ocspsigner.csr -CA inter.pem -CAkey inter.key -set_serial 0x0200 -days 30 -out ocspsigner.pem \
  -extfile ca.cnf -extensions ocsp_ext
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout selfsigned.key -out selfsigned.pem -days 30 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"

q openssl ca -config ca.cnf -name inter_ca -revoke revoked.pem
q openssl ca -config ca.cnf -name inter_ca -gencrl -out inter.crl.pem
openssl crl -in inter.crl.pem -outform DER -out www/inter.crl
# A list whose next update is one second after it was made.
q openssl ca -config ca.cnf -name inter_ca -gencrl -crlsec 1 -out short.crl.pem
openssl crl -in short.crl.pem -outform DER -out short.crl

# The root's list revokes the serial number that "otherlist" has under the
# intermediate.
SERIAL=$(openssl x509 -in otherlist.pem -noout -serial | sed 's/serial=//')
printf 'R\t350101000000Z\t240101000000Z\t%s\tunknown\t/CN=another\n' "$SERIAL" > root/index.txt
q openssl ca -config ca.cnf -name root_ca -gencrl -out root.crl.pem
openssl crl -in root.crl.pem -outform DER -out www/root.crl
cat good.pem inter.pem > good_chain.pem

# OCSP answers made offline, for the parser: about "good", signed by the
# intermediate, by its delegated signer and by the root (which may not
# answer for the intermediate's certificates).
q openssl ocsp -issuer inter.pem -cert good.pem -reqout good.ocspreq
q openssl ocsp -index inter/index.txt -CA inter.pem -rsigner inter.pem -rkey inter.key -reqin good.ocspreq \
  -respout good.byinter.ocsp -ndays 1
q openssl ocsp -index inter/index.txt -CA inter.pem -rsigner ocspsigner.pem -rkey ocspsigner.key -reqin good.ocspreq \
  -respout good.bysigner.ocsp -ndays 1
q openssl ocsp -index inter/index.txt -CA inter.pem -rsigner root.pem -rkey root.key -reqin good.ocspreq \
  -respout good.byroot.ocsp -ndays 1
