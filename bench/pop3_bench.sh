#!/usr/bin/env bash
# RETR of a 50 MB message from a private Dovecot instance: TPop3Cli (lines
# delivered to a counting handler) against curl fetching the same message,
# alternated, as whole processes. Prints each run, the medians and the ratio.
#   pop3_bench.sh PATH/TO/pop3_retr_bench [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
. "$here/../tools/dovecot-instance.sh"
client=$1
rounds=${2:-7}
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-pop3-bench.XXXXXX")
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT
dovecot_start "$dir" bench:secret
/usr/bin/python3 "$here/big_message.py" "$DOVECOT_MAIL/bench/new/1000000001.M1.tarvo"
chown mail:mail "$DOVECOT_MAIL/bench/new/"*

now() { date +%s%N; }
ours=() theirs=()
# One run of each first, untimed, so that both find the message in the cache.
echo "message: $(stat -c %s "$DOVECOT_MAIL/bench/new/"* 2>/dev/null || stat -c %s "$DOVECOT_MAIL/bench/cur/"*) bytes;" \
  "TPop3Cli got $("$client" 127.0.0.1 "$DOVECOT_PORT" bench secret 1)," \
  "curl got $(curl -s -u bench:secret "pop3://127.0.0.1:$DOVECOT_PORT/1" | wc -c) bytes"
for ((i = 1; i <= rounds; i++)); do
  t0=$(now)
  "$client" 127.0.0.1 "$DOVECOT_PORT" bench secret 1 >/dev/null
  t1=$(now)
  curl -s -o /dev/null -u bench:secret "pop3://127.0.0.1:$DOVECOT_PORT/1"
  t2=$(now)
  ours+=($(((t1 - t0) / 1000000)))
  theirs+=($(((t2 - t1) / 1000000)))
  echo "round $i: TPop3Cli ${ours[-1]} ms, curl ${theirs[-1]} ms"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
echo "median: TPop3Cli $m_ours ms, curl $m_theirs ms, ratio $(awk -v a="$m_ours" -v b="$m_theirs" 'BEGIN {printf "%.2f", a / b}')"
