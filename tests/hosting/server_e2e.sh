#!/usr/bin/env bash
# End to end: the resident server under a real Apache. Short-lived CGI
# processes relay their requests through files to one resident copy of the
# program, which is either started by hand (the gateway) or started by the
# first CGI process that finds none (the engine's test CGI in ServerMode and
# ServerThreadMode). curl plays the phones, many at once.
#
# Usage: server_e2e.sh TESTCGI TARVO
set -euo pipefail
testcgi=$1 tarvo=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/checks.sh"
. "$root/tools/webserver.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-server-e2e.XXXXXX")
WEB_PID=
servers=()  # every server process this run started or caused to start
cleanup() {
  local pid
  rm -f "$dir"/*/temp/*_[sS] 2>/dev/null || true  # a server stops when its marker goes
  for pid in "${servers[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    stop_pid "$pid"
  done
  stop_pid "$WEB_PID"
  rm -rf "$dir"
}
trap cleanup EXIT

# The CGI programs run as www-data when this runs as root; so must a server
# started by hand, and each program folder must be its to create temp/ in.
as_cgi=()
[ "$(id -u)" = 0 ] && as_cgi=(setpriv --reuid=www-data --regid=www-data --clear-groups)
own() { [ "$(id -u)" = 0 ] && chown -R www-data:www-data "$@" || true; }

web_prepare "$dir" "$tarvo"
own "$dir/cgi-bin"
extra=
for sub in srv:server thr:threads hung:server race:server sweep:server; do
  name=${sub%%:*} mode=${sub#*:}
  mkdir -p "$dir/$name"
  cp "$testcgi" "$dir/$name/"
  chmod 755 "$dir/$name" "$dir/$name/$(basename "$testcgi")"
  own "$dir/$name"
  reply=
  [ "$name" = hung ] && reply='SetEnv TARVO_SERVER_REPLY_SECONDS 2'
  # A stale age of 1 s: a request served longer than that is older than any
  # file a client leaves by age.
  [ "$name" = sweep ] && reply='SetEnv TARVO_SERVER_STALE_SECONDS 1
  SetEnv TARVO_SERVER_REPLY_SECONDS 15'
  extra+="ScriptAlias /$name/ \"$dir/$name/\"
<Directory \"$dir/$name\">
  Options +ExecCGI
  Require all granted
  SetEnv TARVO_TEST_CGIMODE $mode
  $reply
</Directory>
"
done
# Workers for the 50 phones at once from the start: Apache's own spawning
# would make the first of them wait for it.
WEB_APACHE_EXTRA="StartServers 60
MinSpareServers 60
MaxSpareServers 80
$extra"
port=$(free_port)
web_start_apache "$dir" "$port"
wait_port "$port" 20 || { cat "$dir"/*error.log >&2; exit 1; }
url="http://127.0.0.1:$port"
wap='text/vnd.wap.wml, */*'
log="$dir/log"

mode_of() { stat -c %a "$1"; }
# get URL [CURL-ARGS...]: the body on stdout; the status into $dir/status.
get() {
  local u=$1
  shift
  curl -sS --noproxy '*' --max-time 30 -o - -w '%{stderr}%{http_code}' "$@" "$u" 2>"$dir/status" || true
}
status() { tail -c 3 "$dir/status"; }
marker() { ls "$1"/temp/*_[sS] 2>/dev/null | head -n1; }
has_marker() { [ -n "$(marker "$1")" ]; }
marker_pid() { local m; m=$(marker "$1") && [ -n "$m" ] && cat "$m"; }
# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }
# deck FILE: Kannel's WML compiler takes the deck a phone would get.
deck() { /usr/lib/kannel/test/wml_tester -c ISO-8859-1 "$1" 2>/dev/null | grep -q 'wml_compile returned: 0'; }
# decks DIR N: every one of the N bodies in DIR (1 .. N) passes as a deck;
# each distinct body is compiled once.
decks() {
  local i sum bad=0
  declare -A seen=()
  for i in $(seq 1 "$2"); do
    sum=$(md5sum <"$1/$i" | cut -c1-32)
    [ -n "${seen[$sum]:-}" ] && continue
    seen[$sum]=1
    deck "$1/$i" || { echo "    not a deck: $1/$i"; bad=1; }
  done
  [ "$bad" = 0 ]
}
# clients PROGRAM SERVER: the pids of the CGI processes of PROGRAM now, the
# server SERVER left out.
clients() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && [ "${p#/proc/}" != "$2" ] && echo "${p#/proc/}"
  done
  true
}
no_requests() { [ "$(ls "$1/temp" | grep -c '_\(TMP\|REQ\|cnf\|ind\|rsp\)$')" = 0 ]; }
busy_card() { grep -q 'Servidor ocupado. Tente novamente em alguns instantes.' "$1"; }
# older FILE SECONDS: FILE was last changed at least SECONDS ago.
older() { [ -e "$1" ] && [ $(($(date +%s) - $(stat -c %Y "$1"))) -ge "$2" ]; }
count() { local n; n=$(ls "$1" 2>/dev/null | grep -c -- "$2" || true); echo "$n"; }
requests_waiting() { [ "$(count "$1/temp" '_REQ$')" -ge "$2" ]; }
one_request() { [ "$(count "$1/temp" '_REQ$')" = 1 ]; }
# many N PARALLEL URL-PREFIX OUT: N GETs of URL-PREFIX&id=I, PARALLEL at a
# time; the body of request I goes to OUT/I, its status to OUT/I.status.
many() {
  local n=$1 parallel=$2 prefix=$3 out=$4
  mkdir -p "$out"
  seq 1 "$n" | xargs -P "$parallel" -I{} sh -c \
    'curl -sS --noproxy "*" --max-time 60 -H "Accept: $4" -o "$3/{}" -w "%{http_code}" "$1&id={}" >"$3/{}.status" 2>/dev/null || true' \
    _ "$prefix" x "$out" "$wap"
}

# ---------------------------------------------------------------- the gateway, started by hand
gw=$dir/cgi-bin
gwname=$(basename "$tarvo")
echo "== gateway: a marker 40 s old is stale, the CGI process serves itself"
get "$url/cgi-bin/$gwname" -H "Accept: $wap" >"$dir/plain.deck"
check "plain: 200" is "$(status)" 200
check "plain: a deck (the relayed ones below are compared with it)" deck "$dir/plain.deck"
# A body over the gateway's 1 MiB limit is refused before it is read.
head -c 1100000 /dev/zero | tr '\0' x >"$dir/big.body"
get "$url/cgi-bin/$gwname" -H "Accept: $wap" --data-binary @"$dir/big.body" >"$dir/plain-refused.deck"
check "plain, over the limit: 200" is "$(status)" 200
check "plain, over the limit: the engine's refusal" grep -q 'Content length exceeds allowed limit' "$dir/plain-refused.deck"
"${as_cgi[@]}" mkdir -m 700 "$gw/temp"
echo $$ >"$gw/temp/${gwname}_S"
own "$gw/temp"
touch -d '40 seconds ago' "$gw/temp/${gwname}_S"
get "$url/cgi-bin/$gwname" -H "Accept: $wap" >"$dir/stale.deck"
check "stale marker: 200" is "$(status)" 200
check "stale marker: the same deck as without a server" cmp -s "$dir/plain.deck" "$dir/stale.deck"
check "stale marker: no request file was written" is "$(ls "$gw/temp")" "${gwname}_S"
rm -rf "$gw/temp"

echo "== gateway: a server started by hand (no arguments, no SERVER_SOFTWARE)"
(cd / && exec "${as_cgi[@]}" env -i PATH=/usr/bin:/bin CGI_LOG_DIR="$log" "$gw/$gwname" </dev/null >/dev/null 2>&1) &
hand=$!
servers+=("$hand")
check "by hand: the marker appears" wait_for 10 has_marker "$gw"
check "by hand: the marker records the server's id" is "$(marker_pid "$gw")" "$hand"
check "by hand: the work folder is owner-only" is "$(mode_of "$gw/temp")" 700
check "by hand: the marker is owner-only" is "$(mode_of "$(marker "$gw")")" 600

kill -STOP "$hand"
get "$url/cgi-bin/$gwname" -H "Accept: $wap" >"$dir/relayed.deck" &
client=$!
check "by hand: a client's request file waits for the server" wait_for 10 requests_waiting "$gw" 1
req=$(ls "$gw/temp" | grep '_REQ$' | head -n1 || true)
check "by hand: the request is named after the client's address" \
  bash -c "[[ '$req' =~ ^${gwname}_127-0-0-1_[0-9A-F]{5,}_REQ\$ ]]"
check "by hand: the request file is owner-only" is "$(mode_of "$gw/temp/$req")" 600
check "by hand: it holds the variables, an empty line and no body" python3 -c '
import sys
b = open(sys.argv[1], "rb").read()
sys.exit(not (b.endswith(b"\r\n\r\n") and b"\r\nREMOTE_ADDR=127.0.0.1\r\n" in b))' "$gw/temp/$req"
kill -CONT "$hand"
wait "$client" || true
check "by hand: the relayed deck is the deck" cmp -s "$dir/plain.deck" "$dir/relayed.deck"
check "by hand: the client cleaned up after itself" is "$(count "$gw/temp" "^${gwname}_1")" 0

echo "== gateway: a body over the limit is refused by the client, as plain CGI refuses it"
kill -STOP "$hand"  # a request handed over would wait
get "$url/cgi-bin/$gwname" -H "Accept: $wap" --data-binary @"$dir/big.body" >"$dir/relayed-refused.deck"
check "over the limit: 200 at once, from the client" is "$(status)" 200
check "over the limit: the same refusal as plain CGI" cmp -s "$dir/plain-refused.deck" "$dir/relayed-refused.deck"
check "over the limit: a deck" deck "$dir/relayed-refused.deck"
check "over the limit: no request file was written" no_requests "$gw"
kill -CONT "$hand"

echo "== gateway: clients killed while they wait leave nothing, and do not count"
kill -STOP "$hand"
for i in $(seq 1 20); do get "$url/cgi-bin/$gwname" -H "Accept: $wap" >/dev/null & done
check "killed clients: 20 requests wait" wait_for 20 requests_waiting "$gw" 20
mapfile -t victims < <(clients "$gw/$gwname" "$hand")
check "killed clients: 20 CGI processes found" is "${#victims[@]}" 20
kill -KILL "${victims[@]}" 2>/dev/null || true
wait_for 5 bash -c "! kill -0 ${victims[*]} 2>/dev/null" || true
get "$url/cgi-bin/$gwname" -H "Accept: $wap" >"$dir/after-killed.deck" &
client=$!
check "killed clients: theirs are gone, the next client's request waits alone" wait_for 10 one_request "$gw"
kill -CONT "$hand"
wait "$client" || true
check "killed clients: the next client got the deck" cmp -s "$dir/plain.deck" "$dir/after-killed.deck"

echo "== gateway: clients and then the server killed; the next server starts clean"
kill -STOP "$hand"
for i in 1 2 3; do get "$url/cgi-bin/$gwname" -H "Accept: $wap" >/dev/null & done
check "all killed: 3 requests wait" wait_for 20 requests_waiting "$gw" 3
mapfile -t victims < <(clients "$gw/$gwname" "$hand")
disown "$hand"  # no word from the shell when it is killed
kill -KILL "${victims[@]}" "$hand" 2>/dev/null || true
check "all killed: the server is gone" wait_for 5 gone "$hand"
check "all killed: their request files are left behind" test "$(count "$gw/temp" '_REQ$')" -ge 1
get "$url/cgi-bin/$gwname" -H "Accept: $wap" >"$dir/self.deck"
check "all killed: the next CGI process serves itself" cmp -s "$dir/plain.deck" "$dir/self.deck"
check "all killed: and removes what the dead left" no_requests "$gw"
# A request left by a client that died, as a server that starts finds it.
printf 'QUERY_STRING=parametros=ana;segredo\r\n\r\n' >"$gw/temp/${gwname}_10-0-0-7_DEAD9_REQ"
own "$gw/temp"
(cd / && exec "${as_cgi[@]}" env -i PATH=/usr/bin:/bin CGI_LOG_DIR="$log" "$gw/$gwname" </dev/null >/dev/null 2>&1) &
hand=$!
servers+=("$hand")
check "all killed: a new server starts" wait_for 10 bash -c "[ \"\$(cat '$gw/temp/${gwname}_s' 2>/dev/null)\" = $hand ]"
check "all killed: it swept what they left" no_requests "$gw"
get "$url/cgi-bin/$gwname" -H "Accept: $wap" >"$dir/after-all.deck"
check "all killed: the new server serves" cmp -s "$dir/plain.deck" "$dir/after-all.deck"

echo "== gateway: 50 phones at once each get a card, and the server stays"
many 150 50 "$url/cgi-bin/$gwname?x=1" "$dir/gw50"
bad=0 busy=0
for i in $(seq 1 150); do
  [ "$(cat "$dir/gw50/$i.status")" = 200 ] || { bad=$((bad + 1)); continue; }
  if busy_card "$dir/gw50/$i"; then busy=$((busy + 1)); else cmp -s "$dir/gw50/$i" "$dir/plain.deck" || bad=$((bad + 1)); fi
done
echo "    $busy of 150 were told the server is busy"
check "50 at once: every phone got the deck or the busy card" is "$bad" 0
check "50 at once: each is a deck a phone takes" decks "$dir/gw50" 150
check "50 at once: the same server still runs" is "$(marker_pid "$gw")" "$hand"
check "50 at once: no request file is left" wait_for 5 no_requests "$gw"

echo "== gateway: 200 requests from 20 clients at once"
many 200 20 "$url/cgi-bin/$gwname?x=1" "$dir/gw"
bad=0
for i in $(seq 1 200); do
  [ "$(cat "$dir/gw/$i.status")" = 200 ] && cmp -s "$dir/gw/$i" "$dir/plain.deck" || bad=$((bad + 1))
done
check "20 at once: every client got the complete deck" is "$bad" 0
check "20 at once: the same server still runs" is "$(marker_pid "$gw")" "$hand"

echo "== gateway: deleting the marker stops the server within 5 s"
rm -f "$(marker "$gw")"
check "marker deleted: the server ended" wait_for 5 gone "$hand"
check "marker deleted: its files are gone" is "$(count "$gw/temp" "^${gwname}_")" 0

# ---------------------------------------------------------------- ServerMode, launched by a CGI process
srv=$dir/srv
name=$(basename "$testcgi")
echo "== ServerMode: the first CGI process starts the server"
body=$(get "$url/srv/$name?page=slow&ms=0&id=first")
check "launch: 200" is "$(status)" 200
spid=$(marker_pid "$srv" || true)
servers+=("${spid:-0}")
check "launch: the server answered" is "$body" "overlap=1 id=first pid=$spid server"$'\r'
check "launch: the server stays" kill -0 "${spid:-0}"
check "launch: started as the server" is "$(tr '\0' ' ' </proc/"$spid"/cmdline)" "$srv/$name \$\$START_SERVER X "
check "launch: without the client's request variables" \
  bash -c "! tr '\0' '\n' </proc/$spid/environ | grep -qE '^(QUERY_STRING|HTTP_ACCEPT|REMOTE_ADDR)='"
check "launch: with the web server's own" bash -c "tr '\0' '\n' </proc/$spid/environ | grep -q '^TARVO_TEST_CGIMODE=server$'"

echo "== ServerMode: 200 requests from 20 clients at once, each its own answer"
many 200 20 "$url/srv/$name?page=slow&ms=0" "$dir/srv-many"
bad=0
for i in $(seq 1 200); do
  [ "$(cat "$dir/srv-many/$i.status")" = 200 ] && [ "$(cat "$dir/srv-many/$i")" = "overlap=1 id=$i pid=$spid server"$'\r' ] ||
    { bad=$((bad + 1)); [ $bad -gt 3 ] || echo "    request $i: $(cat "$dir/srv-many/$i.status") $(cat "$dir/srv-many/$i")"; }
done
check "ServerMode: all 200 answered, each with its own id, one at a time" is "$bad" 0

echo "== ServerMode: a POST body of 5000 bytes arrives unchanged"
value=$(python3 -c 'import random; r=random.Random(7); print("".join(r.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") for _ in range(4998)))')
get "$url/srv/$name?page=echo" --data-binary "f=$value" >"$dir/post"
check "POST: 200" is "$(status)" 200
check "POST: the field is whole" grep -qxF "f=$value"$'\r' "$dir/post"
# A length the engine reads ("+" and digits) is the length the client
# copies into the request file.
printf 'f=abc' | "${as_cgi[@]}" env -i SERVER_SOFTWARE=Apache/2.4.72 REQUEST_METHOD=POST CONTENT_LENGTH=+5 \
  CONTENT_TYPE=application/x-www-form-urlencoded QUERY_STRING=page=echo REMOTE_ADDR=10.0.0.8 CGI_LOG_DIR="$log" \
  "$srv/$name" >"$dir/plus"
check "POST: a CONTENT_LENGTH of +5 brings its 5 bytes" grep -qxF $'f=abc\r' "$dir/plus"

echo "== ServerMode: files nobody holds go at once; other programs' after 15 min"
t=$srv/temp
for f in "${name}_10-0-0-7_DEAD1_rsp:40 seconds" "${name}_10-0-0-7_DEAD2_rsp:10 seconds" \
  "Other_10-0-0-7_BEEF1_rsp:16 minutes" "Other_10-0-0-7_BEEF2_rsp:14 minutes"; do
  "${as_cgi[@]}" touch -d "${f#*:} ago" "$t/${f%%:*}"
done
get "$url/srv/$name?page=slow&ms=0&id=x" >/dev/null
check "old files: this program's response for nobody went" test ! -e "$t/${name}_10-0-0-7_DEAD1_rsp"
check "old files: so did a young one" test ! -e "$t/${name}_10-0-0-7_DEAD2_rsp"
check "old files: another program's older than 15 min went" test ! -e "$t/Other_10-0-0-7_BEEF1_rsp"
check "old files: another program's younger than 15 min stayed" test -e "$t/Other_10-0-0-7_BEEF2_rsp"
rm -f "$t/Other_10-0-0-7_BEEF2_rsp"

echo "== ServerMode: the response file is owner-only while it is written"
get "$url/srv/$name?page=slow&ms=1500&id=slow" >"$dir/slow" &
client=$!
check "response file: appears" wait_for 5 bash -c "ls '$t' | grep -q '_ind\$'"
ind=$(ls "$t" | grep '_ind$' | head -n1 || true)
check "response file: 0600" is "$(mode_of "$t/$ind" 2>/dev/null)" 600
check "response file: its request is claimed" test -e "$t/${ind%_ind}_cnf"
wait "$client" || true
check "response file: the slow client got its answer" grep -q "id=slow pid=$spid" "$dir/slow"

echo "== ServerMode: with 20 requests waiting, the 21st client is told the server is busy"
kill -STOP "$spid"
touch -d '10 seconds ago' "$(marker "$srv")"  # still alive for the clients
mkdir -p "$dir/wait"
for i in $(seq 1 20); do
  get "$url/srv/$name?page=slow&ms=0&id=w$i" >"$dir/wait/$i" &
  eval "w$i=\$!"
done
check "20 waiting: all 20 requests are written" wait_for 30 requests_waiting "$srv" 20
get "$url/srv/$name?page=slow&ms=0&id=21" -H "Accept: $wap" >"$dir/21st"
check "21st: 200" is "$(status)" 200
check "21st: the busy card" busy_card "$dir/21st"
check "21st: a deck" deck "$dir/21st"
check "21st: the refusal is logged" grep -q 'Server mode - Too many clients' "$log/${name}.Log"
kill -CONT "$spid"
for i in $(seq 1 20); do wait "$(eval echo "\$w$i")" || true; done
bad=0
for i in $(seq 1 20); do grep -q "id=w$i pid=$spid" "$dir/wait/$i" || bad=$((bad + 1)); done
check "20 waiting: each got its answer once the server went on" is "$bad" 0

echo "== ServerMode: a killed server makes its waiting clients answer busy, clean up and end"
kill -STOP "$spid"
for i in 1 2 3; do
  get "$url/srv/$name?page=slow&ms=0&id=k$i" -H "Accept: $wap" >"$dir/k$i" &
  eval "k$i=\$!"
done
check "killed: 3 requests wait" wait_for 20 requests_waiting "$srv" 3
kill -KILL "$spid"
start=$SECONDS
for i in 1 2 3; do wait "$(eval echo "\$k$i")" || true; done
check "killed: the clients ended within 5 s" test $((SECONDS - start)) -le 5
check "killed: each got the busy card" bash -c "grep -l 'Servidor ocupado' '$dir'/k1 '$dir'/k2 '$dir'/k3 | wc -l | grep -qx 3"
check "killed: a deck" deck "$dir/k1"
check "killed: they removed their files" no_requests "$srv"
body=$(get "$url/srv/$name?page=slow&ms=0&id=again")
spid2=$(marker_pid "$srv" || true)
servers+=("${spid2:-0}")
check "killed: the next client starts a new server" is "$body" "overlap=1 id=again pid=$spid2 server"$'\r'
check "killed: a new process" test "$spid2" != "$spid"
rm -f "$(marker "$srv")"
check "killed: the new server stops when its marker goes" wait_for 5 gone "$spid2"

# ---------------------------------------------------------------- ServerThreadMode
thr=$dir/thr
echo "== ServerThreadMode: a thread per request"
get "$url/thr/$name?page=slow&ms=0&id=first" >/dev/null
tpid=$(marker_pid "$thr" || true)
servers+=("${tpid:-0}")
many 20 20 "$url/thr/$name?page=slow&ms=2000" "$dir/thr-slow"
bad=0 most=0
for i in $(seq 1 20); do
  line=$(cat "$dir/thr-slow/$i")
  [[ "$line" =~ ^overlap=([0-9]+)\ id=$i\ pid=$tpid\ server$'\r'$ ]] || { bad=$((bad + 1)); continue; }
  [ "${BASH_REMATCH[1]}" -gt "$most" ] && most=${BASH_REMATCH[1]}
done
check "threads: 20 slow requests answered, each its own" is "$bad" 0
check "threads: they were served at once ($most together at most)" test "$most" -ge 3
many 200 20 "$url/thr/$name?page=slow&ms=0" "$dir/thr-many"
bad=0
for i in $(seq 1 200); do
  grep -q "^overlap=[0-9]* id=$i pid=$tpid server"$'\r'"$" "$dir/thr-many/$i" ||
    { bad=$((bad + 1)); [ $bad -gt 3 ] || echo "    request $i: $(cat "$dir/thr-many/$i.status") $(head -c 200 "$dir/thr-many/$i")"; }
done
check "threads: 200 requests from 20 clients, each its own answer" is "$bad" 0
get "$url/thr/$name?page=slow&ms=1500&id=last" >"$dir/last" &
client=$!
check "threads: a slow request is being served" wait_for 5 bash -c "ls '$thr/temp' | grep -q '_ind\$'"
kill -TERM "$tpid"
wait "$client" || true
check "threads: the request in flight at SIGTERM got its whole answer" grep -q "^overlap=[0-9]* id=last pid=$tpid server" "$dir/last"
check "threads: SIGTERM ends the server" wait_for 5 gone "$tpid"
check "threads: and its files go with it" is "$(count "$thr/temp" "^${name}_")" 0

# ---------------------------------------------------------------- many first clients at once
race=$dir/race
echo "== ServerMode: 10 first clients at once start one server between them"
many 10 10 "$url/race/$name?page=slow&ms=0" "$dir/race-out"
rpid=$(marker_pid "$race" || true)
servers+=("${rpid:-0}")
# A client that found no server when it started but sees one by the time it
# would launch its own serves its request itself (the forward happens only
# at start-up); any answer from a resident server is from the one server.
bad=0 by_server=0
for i in $(seq 1 10); do
  line=$(cat "$dir/race-out/$i")
  if [ "$line" = "overlap=1 id=$i pid=$rpid server"$'\r' ]; then
    by_server=$((by_server + 1))
  elif ! [[ "$line" =~ ^overlap=1\ id=$i\ pid=[0-9]+$'\r'$ ]]; then
    bad=$((bad + 1))
  fi
done
check "first clients: each got its own answer, from the one server or from itself" is "$bad" 0
check "first clients: the server served some of them" test "$by_server" -ge 1
resident() {  # the processes of PROGRAM started as the server
  local p n=0
  for p in /proc/[0-9]*; do
    [ "$(tr '\0' ' ' 2>/dev/null <"$p/cmdline")" = "$1 \$\$START_SERVER X " ] && n=$((n + 1))
  done
  [ "$n" = "$2" ]
}
check "first clients: one server stays, the others gave way" wait_for 5 resident "$race/$name" 1

echo "== a client whose body stalls ends after the write limit (1 s here)"
mkfifo -m 644 "$dir/stall"
(exec 3>"$dir/stall" && printf 'f=partial' >&3 && sleep 10) &
holder=$!
start=$SECONDS
"${as_cgi[@]}" env -i SERVER_SOFTWARE=Apache/2.4.72 REQUEST_METHOD=POST CONTENT_LENGTH=5000 QUERY_STRING=page=echo \
  REMOTE_ADDR=10.9.9.9 TARVO_SERVER_WRITE_SECONDS=1 CGI_LOG_DIR="$log" "$race/$name" <"$dir/stall" >"$dir/stalled" || true
check "stalled body: the client ended within 4 s" test $((SECONDS - start)) -le 4
check "stalled body: no response" is "$(cat "$dir/stalled")" ""
check "stalled body: nothing reached the server" is "$(count "$race/temp" '_10-9-9-9_.*_\(REQ\|cnf\|rsp\)$')" 0
kill "$holder" 2>/dev/null || true

# ---------------------------------------------------------------- a hung server
hung=$dir/hung
echo "== a server that does not answer within the reply limit (2 s here): busy, and it stays"
get "$url/hung/$name?page=slow&ms=0&id=first" >/dev/null
hpid=$(marker_pid "$hung" || true)
servers+=("${hpid:-0}")
kill -STOP "$hpid"
start=$SECONDS
get "$url/hung/$name?page=slow&ms=0&id=late" -H "Accept: $wap" >"$dir/late"
check "hung: the client answered 200" is "$(status)" 200
check "hung: with the busy card" busy_card "$dir/late"
check "hung: a deck" deck "$dir/late"
check "hung: after the limit, not the default 180 s" test $((SECONDS - start)) -le 6
check "hung: the marker stays" is "$(marker_pid "$hung")" "$hpid"
check "hung: the client removed its request" no_requests "$hung"
kill -CONT "$hpid"
body=$(get "$url/hung/$name?page=slow&ms=0&id=after")
check "hung: the server serves once it runs again" is "$body" "overlap=1 id=after pid=$hpid server"$'\r'
rm -f "$(marker "$hung")"
check "hung: the server stops when its marker goes" wait_for 5 gone "$hpid"

# ---------------------------------------------------------------- a request served longer than the stale age
sweep=$dir/sweep
echo "== a request served for longer than the stale age (1 s here) keeps its files"
get "$url/sweep/$name?page=slow&ms=0&id=first" >/dev/null
wpid=$(marker_pid "$sweep" || true)
servers+=("${wpid:-0}")
get "$url/sweep/$name?page=slow&ms=4000&id=long" >"$dir/long" &
client=$!
check "long request: being served" wait_for 5 bash -c "ls '$sweep/temp' | grep -q '_ind\$'"
ind=$(ls "$sweep/temp" | grep '_ind$' | head -n1 || true)
check "long request: its files are older than the stale age" wait_for 5 older "$sweep/temp/$ind" 2
body=$(get "$url/sweep/$name?page=slow&ms=0&id=next")
check "long request: the next client, whose sweep ran meanwhile, got its answer" is "$body" "overlap=1 id=next pid=$wpid server"$'\r'
wait "$client" || true
check "long request: its client got the answer" grep -q "id=long pid=$wpid" "$dir/long"
check "long request: the server still runs" kill -0 "${wpid:-0}"
rm -f "$(marker "$sweep")"
check "long request: the server stops when its marker goes" wait_for 5 gone "${wpid:-0}"

checks_done
