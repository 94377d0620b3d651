#!/usr/bin/env bash
# RETR of a 50 MB message over TLS (POP3S, TLS from the first byte) from a
# private Dovecot instance with a certificate of a test CA made here:
# TPop3Cli (lines delivered to a counting handler) against curl fetching
# the same message with pop3s://, both verifying the certificate, alternated,
# as whole processes. Prints each run, the medians and the ratio.
#   pop3_tls_bench.sh PATH/TO/pop3_retr_bench [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
. "$here/../tools/dovecot-instance.sh"
. "$here/../tools/test-ca.sh"
client=$1
rounds=${2:-7}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-pop3-tls-bench.XXXXXX")
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/tls"
test_ca "$dir/tls" bench
test_cert "$dir/tls" bench mail "IP:127.0.0.5"
chmod -R a+rX "$dir/tls"
ca=$dir/tls/bench-ca.pem
DOVECOT_ADDR=127.0.0.5 DOVECOT_CERT=$dir/tls/mail.pem DOVECOT_KEY=$dir/tls/mail.key dovecot_start "$dir" bench:secret
/usr/bin/python3 "$here/big_message.py" "$DOVECOT_MAIL/bench/new/1000000001.M1.tarvo"
chown mail:mail "$DOVECOT_MAIL/bench/new/"*
port=$DOVECOT_TLS_PORT
url=pop3s://127.0.0.5:$port/1

now() { date +%s%N; }
ours=() theirs=()
# One run of each first, untimed, so that both find the message in the cache.
echo "message: $(stat -c %s "$DOVECOT_MAIL/bench/new/"* 2>/dev/null || stat -c %s "$DOVECOT_MAIL/bench/cur/"*) bytes;" \
  "TPop3Cli got $("$client" 127.0.0.5 "$port" bench secret 1 "$ca")," \
  "curl got $(curl -s --cacert "$ca" -u bench:secret "$url" | wc -c) bytes; $(openssl version)," \
  "$(curl --version | head -n 1)"
for ((i = 1; i <= rounds; i++)); do
  t0=$(now)
  "$client" 127.0.0.5 "$port" bench secret 1 "$ca" >/dev/null
  t1=$(now)
  curl -s -o /dev/null --cacert "$ca" -u bench:secret "$url"
  t2=$(now)
  ours+=($(((t1 - t0) / 1000000)))
  theirs+=($(((t2 - t1) / 1000000)))
  echo "round $i: TPop3Cli ${ours[-1]} ms, curl ${theirs[-1]} ms"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
echo "median: TPop3Cli $m_ours ms, curl $m_theirs ms, ratio $(awk -v a="$m_ours" -v b="$m_theirs" 'BEGIN {printf "%.2f", a / b}')"
