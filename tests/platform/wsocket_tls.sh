#!/usr/bin/env bash
# Runs the socket's TLS tests with certificates made here by the test CA:
# mail.pem for 127.0.0.1 and mail.tarvo.test, dns-only.pem whose names are
# all DNS names (one of them "127.0.0.1"), both from the good CA, and a
# rogue CA that signed neither. OpenSSL's own settings are those of an old
# system that still allows TLS 1.0 and 1.1 (security level 0): the socket's
# floor of TLS 1.2 must hold without them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/test-ca.sh"
tests=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-wsocket-tls.XXXXXX")
trap 'rm -rf "$dir"' EXIT
test_ca "$dir" good
test_ca "$dir" rogue
test_cert "$dir" good mail "IP:127.0.0.1,DNS:mail.tarvo.test"
test_cert "$dir" good dns-only "DNS:127.0.0.1,DNS:mail.tarvo.test"
cat >"$dir/openssl.cnf" <<'END'
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = DEFAULT:@SECLEVEL=0
END
OPENSSL_CONF=$dir/openssl.cnf TARVO_TLS=$dir "$tests" "$@"
