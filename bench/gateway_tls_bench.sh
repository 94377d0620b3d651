#!/usr/bin/env bash
# The gateway's list page over TLS against the same page in the clear: the
# program Tarvo started as a CGI process for each request, as a web server
# runs it, against one private Dovecot (on 127.0.0.5, with a certificate of
# a test CA made here) that takes plain logins on one port and TLS from the
# first byte on another. The page: 5 messages of a mailbox of 20 (USER,
# PASS, STAT, LIST n and TOP n 0 for n = 1..5, QUIT). The two settings
# differ only in SegurancaPop and the port. Runs alternate after one
# untimed, checked warm-up of each; prints each round, the medians and the
# ratio (TLS / plain).
#
#   gateway_tls_bench.sh PATH/TO/Tarvo [ROUNDS]      (default 11 rounds)
#   cmake --build build --target bench_gateway_tls
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
. "$here/../tools/dovecot-instance.sh"
. "$here/../tools/test-ca.sh"
program=$(realpath "$1")
rounds=${2:-11}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number, not '$rounds'" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-gateway-tls-bench.XXXXXX")
chmod 755 "$dir"
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/dovecot" "$dir/tls"
test_ca "$dir/tls" bench
test_cert "$dir/tls" bench mail "IP:127.0.0.5"
chmod -R a+rX "$dir/tls"
DOVECOT_ADDR=127.0.0.5 DOVECOT_SSL=yes DOVECOT_CERT=$dir/tls/mail.pem DOVECOT_KEY=$dir/tls/mail.key \
  dovecot_start "$dir/dovecot" lista:segredo
/usr/bin/python3 "$here/list_mailbox.py" "$DOVECOT_MAIL"
chown -R mail:mail "$DOVECOT_MAIL"

# One folder per setting: the program, its Tarvo.Cfg, its log folder.
setup() {
  local name=$1 settings=$2
  mkdir -p "$dir/$name/log"
  cp "$program" "$dir/$name/Tarvo"
  printf '%sDominio=example.org\nMensagensPorPagina=5\n' "$settings" >"$dir/$name/Tarvo.Cfg"
}
setup plain "ServidorPop=127.0.0.5:$DOVECOT_PORT
"
setup tls "ServidorPop=127.0.0.5:$DOVECOT_TLS_PORT
SegurancaPop=TLS
CertificadosCA=$dir/tls/bench-ca.pem
"

# page NAME OUT: one list page from the gateway in folder NAME; MS its wall
# time in milliseconds.
page() {
  local t0 t1
  t0=${EPOCHREALTIME//[!0-9]/}
  (cd "$dir/$1" && env -i "SERVER_SOFTWARE=Apache/2.4.72 (Debian)" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET \
    SCRIPT_NAME=/cgi-bin/Tarvo HTTP_ACCEPT=text/vnd.wap.wml REMOTE_ADDR=127.0.0.1 "CGI_LOG_DIR=$dir/$1/log" \
    "QUERY_STRING=parametros=lista;segredo" ./Tarvo </dev/null >"$2")
  t1=${EPOCHREALTIME//[!0-9]/}
  MS=$(((t1 - t0) / 1000)).$(((t1 - t0) % 1000 / 100))
}

echo "mailbox: 20 messages; Dovecot on 127.0.0.5, plain port $DOVECOT_PORT, TLS port $DOVECOT_TLS_PORT; $(openssl version)"
for name in plain tls; do
  page "$name" "$dir/$name.out"
  grep -q '<b>20 Mensagens</b>' "$dir/$name.out" || { echo "$name: not the list card: $(head -c 600 "$dir/$name.out")" >&2; exit 1; }
done
cmp -s "$dir/plain.out" "$dir/tls.out" || { echo "the two pages differ" >&2; exit 1; }
tls_logins=$(grep -c 'Login: user=<lista>.*TLS' "$dir/dovecot/dovecot.log" || true)
[ "$tls_logins" -ge 1 ] || { echo "Dovecot logged no login over TLS" >&2; exit 1; }
echo "warm-up: both give the same list card ($(stat -c %s "$dir/tls.out") bytes); Dovecot logged the TLS login as such"

plain=() tls=()
for ((i = 1; i <= rounds; i++)); do
  page plain /dev/null
  plain+=("$MS")
  page tls /dev/null
  tls+=("$MS")
  echo "round $i: plain ${plain[-1]} ms, TLS ${tls[-1]} ms"
done
. "$here/measure.sh"
m_p=$(median "${plain[@]}") m_t=$(median "${tls[@]}")
echo "median list page: plain $m_p ms, TLS $m_t ms, ratio $(awk -v a="$m_t" -v b="$m_p" 'BEGIN {printf "%.2f", a / b}')"
