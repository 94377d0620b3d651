#!/usr/bin/env bash
# Sealed sessions against the specified links: the program Tarvo started as
# a CGI process for each request, as a web server runs it, against one
# private Dovecot on loopback, from two folders that differ only in
# SessaoSegura (and the key file beside the sealed one). The page timed is
# the list, 5 messages of a mailbox of 20 (USER, PASS, STAT, LIST n and
# TOP n 0 for n = 1..5, QUIT); the sealed one asked with a token, so that
# each run opens one and seals a fresh one, as every request of a session
# does. Runs alternate after one untimed, checked warm-up of each; prints
# each round, the medians and the ratio (sealed / plain), the goal being at
# most 1.05. Most of the difference is OpenSSL 3 setting itself up in each
# process (its configuration, the default provider, the first digest and
# cipher fetched: about 2.5 ms here), which a resident server pays once.
# Then the size a phone receives: the list deck and the view deck (the
# first window of message 1), each compiled to WMLC by Kannel's WML
# compiler as a WAP gateway does, with and without the key, and the ratio,
# the goal being at most 1.1.
#
#   sessao_bench.sh PATH/TO/Tarvo [ROUNDS]      (default 11 rounds)
#   cmake --build build --target bench_sessao
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
. "$here/../tools/dovecot-instance.sh"
program=$(realpath "$1")
rounds=${2:-11}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number, not '$rounds'" >&2; exit 2; }
wml_tester=/usr/lib/kannel/test/wml_tester

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-sessao-bench.XXXXXX")
chmod 755 "$dir"
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/dovecot"
dovecot_start "$dir/dovecot" lista:segredo
/usr/bin/python3 "$here/list_mailbox.py" "$DOVECOT_MAIL"
chown -R mail:mail "$DOVECOT_MAIL"

setup() {
  local name=$1 settings=$2
  mkdir -p "$dir/$name/log"
  cp "$program" "$dir/$name/Tarvo"
  printf 'ServidorPop=127.0.0.1:%s\nDominio=example.org\nMensagensPorPagina=5\n%s' "$DOVECOT_PORT" "$settings" \
    >"$dir/$name/Tarvo.Cfg"
}
setup plain ""
setup sealed "SessaoSegura=Sim
ChaveSessao=$dir/sealed/sessao.key
"

# ask NAME QUERY OUT: one request to the gateway in folder NAME, its body
# (the CGI header cut off) into OUT; MS its wall time in milliseconds.
ask() {
  local t0 t1
  t0=${EPOCHREALTIME//[!0-9]/}
  (cd "$dir/$1" && env -i "SERVER_SOFTWARE=Apache/2.4.72 (Debian)" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET \
    SCRIPT_NAME=/cgi-bin/Tarvo HTTP_ACCEPT=text/vnd.wap.wml REMOTE_ADDR=127.0.0.1 "CGI_LOG_DIR=$dir/$1/log" \
    "QUERY_STRING=parametros=$2" ./Tarvo </dev/null >"$dir/response")
  t1=${EPOCHREALTIME//[!0-9]/}
  MS=$(((t1 - t0) / 1000)).$(((t1 - t0) % 1000 / 100))
  [ "$3" = /dev/null ] || /usr/bin/python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data[data.index(b"\r\n\r\n") + 4:])' "$dir/response" "$3"
}
fail() {
  echo "$*" >&2
  exit 1
}
# wmlc DECK: the size in bytes of DECK compiled to WMLC.
wmlc() {
  "$wml_tester" -b -f "$1.wmlc" -c ISO-8859-1 "$1" >/dev/null 2>&1 || fail "the WML compiler refuses $1"
  stat -c %s "$1.wmlc"
}
token() { grep -o '<setvar name="s" value="~[-_A-Za-z0-9]*"' "$1" | sed 's/.*value="//; s/"$//'; }

echo "mailbox: 20 messages, 5 a page; Dovecot on 127.0.0.1:$DOVECOT_PORT; $(openssl version)"
ask plain "lista;segredo" "$dir/plain-list.wml"
ask sealed "lista;segredo" "$dir/login.wml"
tok=$(token "$dir/login.wml")
[ -n "$tok" ] || fail "the sealed gateway's list sets no token: $(head -c 600 "$dir/login.wml")"
ask sealed "$tok;1;1;0" "$dir/sealed-list.wml"
ask plain "lista;segredo;2;1;0" "$dir/plain-view.wml"
ask sealed "$(token "$dir/sealed-list.wml");2;1;0" "$dir/sealed-view.wml"
for deck in plain-list sealed-list; do
  grep -q '<b>20 Mensagens</b>' "$dir/$deck.wml" || fail "$deck: not the list card: $(head -c 600 "$dir/$deck.wml")"
  [ "$(grep -o '[0-9]) Mensagem numero' "$dir/$deck.wml" | wc -l)" -eq 5 ] || fail "$deck: not 5 entries"
done
for deck in plain-view sealed-view; do
  grep -q '<p>Linha 0 do texto da mensagem 1,' "$dir/$deck.wml" || fail "$deck: not the view card"
done
! grep -q segredo "$dir/sealed-list.wml" "$dir/sealed-view.wml" || fail "a sealed deck holds the password"
echo "warm-up: both give the list card of 5 entries and the view card; the sealed decks hold no password"

plain=() sealed=()
for ((i = 1; i <= rounds; i++)); do
  ask plain "lista;segredo" /dev/null
  plain+=("$MS")
  ask sealed "$tok;1;1;0" /dev/null
  sealed+=("$MS")
  echo "round $i: plain ${plain[-1]} ms, sealed ${sealed[-1]} ms"
done
. "$here/measure.sh"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
m_p=$(median "${plain[@]}") m_s=$(median "${sealed[@]}")
r=$(ratio "$m_s" "$m_p")
echo "median list page: plain $m_p ms, sealed $m_s ms, ratio $r" \
  "($(awk -v r="$r" 'BEGIN {print (r <= 1.05 ? "within" : "OVER")}') the goal of 1.05)"

for page in list view; do
  p=$(wmlc "$dir/plain-$page.wml") s=$(wmlc "$dir/sealed-$page.wml")
  r=$(ratio "$s" "$p")
  echo "$page deck: WML $(stat -c %s "$dir/plain-$page.wml") / $(stat -c %s "$dir/sealed-$page.wml") bytes;" \
    "WMLC plain $p bytes, sealed $s bytes, ratio $r" \
    "($(awk -v r="$r" 'BEGIN {print (r <= 1.1 ? "within" : "OVER")}') the goal of 1.10)"
done
