# A private certificate authority for tests that speak TLS. Source it:
#   test_ca DIR NAME         makes DIR/NAME-ca.pem and its key (a CA that no
#                            system trusts)
#   test_cert DIR CA NAME SAN
#                            makes DIR/NAME.pem and DIR/NAME.key, signed by
#                            DIR/CA-ca.pem, for the subjectAltName SAN
#                            ("IP:127.0.0.5,DNS:mail.tarvo.test")
test_ca() {
  local dir=$1 name=$2
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tarvo test CA $name" \
    -keyout "$dir/$name-ca.key" -out "$dir/$name-ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

test_cert() {
  local dir=$1 ca=$2 name=$3 san=$4
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$san" >"$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$ca-ca.pem" -CAkey "$dir/$ca-ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
  chmod 644 "$dir/$name.key"
}
