#!/usr/bin/env bash
# The gateway as a web server runs it: the program Tarvo started as a CGI
# process for each request, from a copy in a temporary folder with its own
# Tarvo.Cfg beside it, against a private Dovecot on loopback. Two pages:
#   list  the message list, 5 messages a page, of a mailbox of 20 messages
#         (USER, PASS, STAT, then LIST n and TOP n 0 for n = 1..5, QUIT);
#   view  the first window of a 50 MB message
#         (USER, PASS, STAT, LIST 1, TOP 1 9999, QUIT: the gateway asks for
#         no more lines than it keeps).
# The list is timed against curl doing the same POP3 commands on one
# connection (one curl process, one URL per command, joined with --next so
# that curl reuses the connection); the view against curl's RETR of the
# whole message (STAT, LIST 1, RETR 1), its goal being at most 0.1 of that,
# and against the view of a 5 KB message (the first of the list's mailbox),
# which it should cost no more than. curl cannot be made to log in with USER/PASS while
# the server offers SASL, so it logs in with AUTH PLAIN: the same clear
# password in the same two round trips; it also asks CAPA first, which Tarvo
# does not.
# Runs alternate (Tarvo, curl), after one untimed warm-up of each that also
# checks the work: the decks are a real list card and a real view card, and
# Dovecot's log shows one login per run, ended with QUIT, with the TOP and
# RETR counts expected. Prints each round, the medians, the ratios (Tarvo / curl) and
# the peak resident memory of each process kind, the view page's against
# its goal of 16 MB (the gateway keeps at most 10,000 lines of a message).
#
#   gateway_bench.sh PATH/TO/Tarvo [ROUNDS]      (default 7 rounds)
#   cmake --build build --target bench_gateway
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
. "$here/../tools/dovecot-instance.sh"
program=$(realpath "$1")
rounds=${2:-7}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number, not '$rounds'" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-gateway-bench.XXXXXX")
chmod 755 "$dir"
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir "$dir/dovecot"
dovecot_start "$dir/dovecot" lista:segredo grande:segredo
/usr/bin/python3 "$here/list_mailbox.py" "$DOVECOT_MAIL"
/usr/bin/python3 "$here/big_message.py" "$DOVECOT_MAIL/grande/new/1000000001.M1.bench" grande@example.org
chown -R mail:mail "$DOVECOT_MAIL"
big_bytes=$(stat -c %s "$DOVECOT_MAIL/grande/new/"*)

# The gateway's folder: the program, its settings, its log folder.
gw=$dir/gateway
mkdir -p "$gw/log"
cp "$program" "$gw/Tarvo"
printf 'ServidorPop=127.0.0.1:%s\nDominio=example.org\nMensagensPorPagina=5\n' "$DOVECOT_PORT" >"$gw/Tarvo.Cfg"
cd "$gw"

. "$here/measure.sh"

cgi=(env -i "SERVER_SOFTWARE=Apache/2.4.72 (Debian)" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET
  SCRIPT_NAME=/cgi-bin/Tarvo HTTP_ACCEPT=text/vnd.wap.wml REMOTE_ADDR=127.0.0.1 "CGI_LOG_DIR=$gw/log")
list_ours=("${cgi[@]}" "QUERY_STRING=parametros=lista;segredo" ./Tarvo)
view_ours=("${cgi[@]}" "QUERY_STRING=parametros=grande;segredo;2;1" ./Tarvo)
small_ours=("${cgi[@]}" "QUERY_STRING=parametros=lista;segredo;2;1" ./Tarvo)

url=pop3://127.0.0.1:$DOVECOT_PORT/
as_list=(-s -u lista:segredo --login-options AUTH=PLAIN)
as_big=(-s -u grande:segredo --login-options AUTH=PLAIN)
list_theirs=(curl "${as_list[@]}" "$url" -X STAT -I)
for n in 1 2 3 4 5; do
  list_theirs+=(--next "${as_list[@]}" "$url" -X "LIST $n" -I --next "${as_list[@]}" "$url" -X "TOP $n 0")
done
view_theirs=(curl "${as_big[@]}" "$url" -X STAT -I --next "${as_big[@]}" "$url" -X "LIST 1" -I
  --next "${as_big[@]}" "${url}1")

fail() {
  echo "$*" >&2
  exit 1
}
# logins USER, logouts USER: how many logins and QUIT-ended sessions Dovecot
# has logged for USER.
logins() { grep -c "Login: user=<$1>" "$dir/dovecot/dovecot.log" || true; }
logouts() { grep "pop3($1)" "$dir/dovecot/dovecot.log" | grep -c 'Logged out' || true; }
# checked_run NAME USER TOP RETR COMMAND...: an untimed run that must log in
# once, end with QUIT and leave Dovecot's counts of TOP and RETR as given.
checked_run() {
  local name=$1 user=$2 top=$3 retr=$4 in out counts i
  shift 4
  in=$(logins "$user") out=$(logouts "$user")
  measure "$dir/$name.out" "$@" 2>"$dir/$name.err" || fail "$name: $(cat "$dir/$name.err")"
  # Dovecot writes its line once the session has gone.
  for ((i = 0; i < 50; i++)); do
    [ "$(logouts "$user")" -gt "$out" ] && break
    sleep 0.1
  done
  [ $(($(logins "$user") - in)) -eq 1 ] || fail "$name: $(($(logins "$user") - in)) logins, not 1"
  [ $(($(logouts "$user") - out)) -eq 1 ] || fail "$name: the session did not end with QUIT"
  counts=$(grep "pop3($user)" "$dir/dovecot/dovecot.log" | grep 'Logged out' | tail -n 1 | sed 's/.*Logged out //')
  [[ $counts == "top=$top/"*", retr=$retr/"* ]] || fail "$name: Dovecot logged '$counts'"
  echo "  $name: one login, Dovecot logged out with $counts"
}
# commands TRACE: the commands curl -v logged sending, the credentials that
# follow AUTH PLAIN left out. curl's QUIT comes after its last log line;
# Dovecot's "Logged out" shows it.
commands() {
  grep '^> ' "$1" | sed 's/^> //' | tr -d '\r' | awk 'skip {print "(credentials)"; skip = 0; next} {print} /^AUTH PLAIN$/ {skip = 1}' |
    paste -sd'|' | sed 's/|/ | /g'
}

echo "mailboxes: lista 20 messages, grande 1 message of $big_bytes bytes; Dovecot on 127.0.0.1:$DOVECOT_PORT"
echo "warm-up and checks:"
checked_run tarvo-list lista 5 0 "${list_ours[@]}"
grep -q '<b>20 Mensagens</b>' "$dir/tarvo-list.out" || fail "Tarvo's list page is not the list card: $(head -c 600 "$dir/tarvo-list.out")"
entries=$(grep -o '[0-9]*) Mensagem numero' "$dir/tarvo-list.out" | cut -d')' -f1 | paste -sd' ')
[ "$entries" = "1 2 3 4 5" ] || fail "Tarvo's list page shows the entries '$entries'"
echo "  Tarvo list card: \"20 Mensagens\", entries $entries, $(stat -c %s "$dir/tarvo-list.out") bytes"
checked_run curl-list lista 5 0 curl -v "${list_theirs[@]:1}"
[ "$(grep -c '^Subject: Mensagem numero' "$dir/curl-list.out")" -eq 5 ] || fail "curl did not get 5 headers"
echo "  curl sent: $(commands "$dir/curl-list.err")"

checked_run tarvo-view grande 1 0 "${view_ours[@]}"
grep -q "<b> Msg:1 T:$((big_bytes / 1024)) L:1</b>" "$dir/tarvo-view.out" ||
  grep -q "<b> Msg:1 T:$(((big_bytes + 1023) / 1024)) L:1</b>" "$dir/tarvo-view.out" ||
  fail "Tarvo's view page is not the view card: $(head -c 600 "$dir/tarvo-view.out")"
grep -q '<p>line 1 of the benchmark message' "$dir/tarvo-view.out" || fail "Tarvo's view card lacks the message's lines"
echo "  Tarvo view card: $(grep -o 'Msg:1 T:[0-9]* L:1' "$dir/tarvo-view.out"), $(grep -o '<p>[^<]*</p>' "$dir/tarvo-view.out" | wc -l) lines of the message"
checked_run curl-view grande 0 1 curl -v "${view_theirs[@]:1}"
got=$(stat -c %s "$dir/curl-view.out")
rm -f "$dir/curl-view.out"
[ "$got" -eq "$big_bytes" ] || fail "curl got $got bytes of the message, not $big_bytes"
echo "  curl got the message whole ($got bytes); sent: $(commands "$dir/curl-view.err")"

checked_run tarvo-small-view lista 1 0 "${small_ours[@]}"
grep -q '<p>Linha 0 do texto da mensagem 1,' "$dir/tarvo-small-view.out" || fail "Tarvo's view of a small message lacks its lines"

declare -a list_o list_t view_o view_t small_o rss_lo rss_lt rss_vo rss_vt
for ((i = 1; i <= rounds; i++)); do
  measure /dev/null "${list_ours[@]}"
  list_o+=("$MS") rss_lo+=("$KB")
  measure /dev/null "${list_theirs[@]}"
  list_t+=("$MS") rss_lt+=("$KB")
  measure /dev/null "${view_ours[@]}"
  view_o+=("$MS") rss_vo+=("$KB")
  measure /dev/null "${view_theirs[@]}"
  view_t+=("$MS") rss_vt+=("$KB")
  measure /dev/null "${small_ours[@]}"
  small_o+=("$MS")
  echo "round $i: list Tarvo ${list_o[-1]} ms, curl ${list_t[-1]} ms;" \
    "view Tarvo ${view_o[-1]} ms (${rss_vo[-1]} kB peak), curl ${view_t[-1]} ms (${rss_vt[-1]} kB peak);" \
    "view of a 5 KB message ${small_o[-1]} ms"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
m_lo=$(median "${list_o[@]}") m_lt=$(median "${list_t[@]}")
m_vo=$(median "${view_o[@]}") m_vt=$(median "${view_t[@]}") m_so=$(median "${small_o[@]}")
echo "median list page: Tarvo $m_lo ms, curl $m_lt ms, ratio $(ratio "$m_lo" "$m_lt")"
r_v=$(ratio "$m_vo" "$m_vt")
echo "median view page: Tarvo $m_vo ms, curl's RETR $m_vt ms, ratio $r_v" \
  "($(awk -v r="$r_v" 'BEGIN {print (r <= 0.1 ? "within" : "OVER")}') the goal of 0.10)"
echo "median view of a 5 KB message: Tarvo $m_so ms; the 50 MB message's view takes $(ratio "$m_vo" "$m_so") of it"
p_vo=$(highest "${rss_vo[@]}")
echo "peak resident memory: list page Tarvo $(mb "$(highest "${rss_lo[@]}")"), curl $(mb "$(highest "${rss_lt[@]}")");" \
  "view page Tarvo $(mb "$p_vo"), curl $(mb "$(highest "${rss_vt[@]}")")"
if [ "$p_vo" -lt $((16 * 1024)) ]; then
  echo "view page of a $(mb $((big_bytes / 1024))) message: peak $(mb "$p_vo"), under the 16 MB goal"
else
  echo "view page of a $(mb $((big_bytes / 1024))) message: peak $(mb "$p_vo"), OVER the 16 MB goal"
fi
