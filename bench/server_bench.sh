#!/usr/bin/env bash
# Requests per second and median latency of one page of the engine's test
# CGI, served three ways by the same Apache on loopback under the same
# bounded concurrent load (ab): as a plain CGI process per request, and
# relayed by the CGI processes to a resident server in ServerMode and in
# ServerThreadMode. The modes take turns, ROUNDS times, so that drifts in
# machine load fall on all alike; every figure is printed, then the ratios
# of the medians to plain CGI. "other" counts the answers that were not the
# page (ab's length failures: the busy card of a client that found too many
# requests waiting), "non-2xx" the answers that were not even that.
#
# Usage: server_bench.sh TESTCGI [REQUESTS [CONCURRENCY [ROUNDS]]]
set -euo pipefail
testcgi=$1 requests=${2:-400} concurrency=${3:-10} rounds=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/webserver.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-server-bench.XXXXXX")
WEB_PID=
servers=()
cleanup() {
  local pid
  rm -f "$dir"/*/temp/*_[sS] 2>/dev/null || true
  for pid in "${servers[@]}"; do stop_pid "$pid"; done
  stop_pid "$WEB_PID"
  rm -rf "$dir"
}
trap cleanup EXIT

web_prepare "$dir" "$testcgi"
name=$(basename "$testcgi")
extra=
for sub in srv:server thr:threads; do
  folder=${sub%%:*}
  mkdir -p "$dir/$folder"
  cp "$testcgi" "$dir/$folder/"
  chmod 755 "$dir/$folder"
  [ "$(id -u)" = 0 ] && chown -R www-data:www-data "$dir/$folder"
  extra+="ScriptAlias /$folder/ \"$dir/$folder/\"
<Directory \"$dir/$folder\">
  Options +ExecCGI
  Require all granted
  SetEnv TARVO_TEST_CGIMODE ${sub#*:}
</Directory>
"
done
WEB_APACHE_EXTRA=$extra
port=$(free_port)
web_start_apache "$dir" "$port"
wait_port "$port" 20
declare -A path=([cgi]=cgi-bin [server]=srv [threads]=thr)
modes=(cgi server threads)

# The first request of each resident mode starts its server; then a short
# warm-up for every mode.
for mode in "${modes[@]}"; do
  curl -sS --noproxy '*' -o /dev/null "http://127.0.0.1:$port/${path[$mode]}/$name?page=plain"
  ab -q -n 50 -c "$concurrency" "http://127.0.0.1:$port/${path[$mode]}/$name?page=plain" >/dev/null
done
for folder in srv thr; do
  m=$(ls "$dir/$folder"/temp/*_s)
  servers+=("$(cat "$m")")
done

declare -A rps lat
echo "page=plain of $name through Apache on 127.0.0.1, $requests requests, $concurrency at once, $rounds rounds"
for ((round = 1; round <= rounds; round++)); do
  for mode in "${modes[@]}"; do
    out=$(ab -q -n "$requests" -c "$concurrency" "http://127.0.0.1:$port/${path[$mode]}/$name?page=plain")
    failed=$(awk '/^Failed requests:/ {print $3}' <<<"$out")
    non2xx=$(awk '/^Non-2xx responses:/ {print $3}' <<<"$out")
    r=$(awk '/^Requests per second:/ {print $4}' <<<"$out")
    l=$(awk '$1 == "50%" {print $2}' <<<"$out")
    printf '  round %d  %-8s %9s req/s  median %4s ms  other %s  non-2xx %s\n' "$round" "$mode" "$r" "$l" "$failed" "${non2xx:-0}"
    rps[$mode]+="$r "
    lat[$mode]+="$l "
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "medians of the rounds:"
for mode in "${modes[@]}"; do
  printf '  %-8s %9s req/s  median latency %4s ms\n' "$mode" "$(median "${rps[$mode]}")" "$(median "${lat[$mode]}")"
done
base_r=$(median "${rps[cgi]}") base_l=$(median "${lat[cgi]}")
for mode in server threads; do
  awk -v m="$mode" -v r="$(median "${rps[$mode]}")" -v l="$(median "${lat[$mode]}")" -v br="$base_r" -v bl="$base_l" \
    'BEGIN {printf "  %-8s / cgi: throughput x%.2f, median latency x%.2f\n", m, r / br, (bl > 0 ? l / bl : 0)}'
done
