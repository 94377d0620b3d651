#!/usr/bin/env bash
# The gateway reading an IMAP mailbox as a web server runs it: the program
# Tarvo started as a CGI process for each request, from a copy in a
# temporary folder with its own Tarvo.Cfg (ProtocoloCaixa=IMAP) beside it,
# against a private Dovecot on loopback. Two pages:
#   list  the message list, 5 messages a page, of a mailbox of 20 messages
#         (login, SELECT, UID SEARCH 1:5, one UID FETCH of the five UIDs'
#         flags, sizes and FROM TO CC SUBJECT, LOGOUT);
#   view  the first window of a 50 MB message (login, SELECT, UID FETCH of
#         its structure and header, one BODY.PEEK[1]<0.16384>, \Seen left
#         alone with MarcarLidas=Nao so that every round does the same).
# The list is timed against curl doing the same IMAP fetch on one
# connection (SELECT INBOX, UID SEARCH 1:5, the same UID FETCH; --next
# reuses the connection); the view against curl fetching the whole message
# (imap://.../INBOX;UID=1), its goal being at most 0.05 of that, with a
# peak resident memory under 8 MB. Both are also set beside what no IMAP
# page can go below, a login on its own: curl logging in, selecting INBOX
# and logging out (NOOP), and Tarvo's view of a 4 KB message of the list.
# Runs alternate (Tarvo, curl), after one untimed warm-up of each that also
# checks the work: the decks are a real list card and a real view card, and
# Dovecot's log shows how many body bytes each sent. Prints each round, the
# medians, the ratios (Tarvo / curl) and the peak resident memory of each
# process kind (GNU time).
#
#   imap_bench.sh PATH/TO/Tarvo [ROUNDS]      (default 7 rounds)
#   cmake --build build --target bench_imap
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tools/lib.sh"
. "$here/../tools/dovecot-instance.sh"
program=$(realpath "$1")
rounds=${2:-7}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number, not '$rounds'" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-imap-bench.XXXXXX")
chmod 755 "$dir"
cleanup() {
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir "$dir/dovecot"
DOVECOT_IMAP=yes dovecot_start "$dir/dovecot" lista:segredo grande:segredo
/usr/bin/python3 "$here/list_mailbox.py" "$DOVECOT_MAIL"
/usr/bin/python3 "$here/big_message.py" "$DOVECOT_MAIL/grande/new/1000000001.M1.bench" grande@example.org
chown -R mail:mail "$DOVECOT_MAIL"
big_bytes=$(stat -c %s "$DOVECOT_MAIL/grande/new/"*)

gw=$dir/gateway
mkdir -p "$gw/log"
cp "$program" "$gw/Tarvo"
printf 'ServidorPop=127.0.0.1\nProtocoloCaixa=IMAP\nServidorImap=127.0.0.1:%s\nMarcarLidas=Nao\nDominio=example.org\nMensagensPorPagina=5\n' \
  "$DOVECOT_IMAP_PORT" >"$gw/Tarvo.Cfg"
cd "$gw"

. "$here/measure.sh"

cgi=(env -i "SERVER_SOFTWARE=Apache/2.4.72 (Debian)" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET
  SCRIPT_NAME=/cgi-bin/Tarvo HTTP_ACCEPT=text/vnd.wap.wml REMOTE_ADDR=127.0.0.1 "CGI_LOG_DIR=$gw/log")
list_ours=("${cgi[@]}" "QUERY_STRING=parametros=lista;segredo" ./Tarvo)
view_ours=("${cgi[@]}" "QUERY_STRING=parametros=grande;segredo;2;1;1;INBOX;0" ./Tarvo)
small_ours=("${cgi[@]}" "QUERY_STRING=parametros=lista;segredo;2;1;1;INBOX;0" ./Tarvo)

url=imap://127.0.0.1:$DOVECOT_IMAP_PORT/INBOX
list_theirs=(curl -s -u lista:segredo "$url" -X "UID SEARCH 1:5" --next -s -u lista:segredo "$url"
  -X "UID FETCH 1:5 (FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM TO CC SUBJECT)])")
view_theirs=(curl -s -u grande:segredo "$url;UID=1")
login_theirs=(curl -s -u grande:segredo "$url" -X NOOP)

fail() {
  echo "$*" >&2
  exit 1
}
# body_bytes USER: what Dovecot logged it sent of message bodies in USER's
# last session, once that session has gone.
sessions() { grep "imap($1)" "$dir/dovecot/dovecot.log" | grep -c 'Logged out' || true; }
checked_run() {
  local name=$1 user=$2 before i
  shift 2
  before=$(sessions "$user")
  measure "$dir/$name.out" "$@" 2>"$dir/$name.err" || fail "$name: $(cat "$dir/$name.err")"
  for ((i = 0; i < 50; i++)); do
    [ "$(sessions "$user")" -gt "$before" ] && break
    sleep 0.1
  done
  [ "$(sessions "$user")" -eq $((before + 1)) ] || fail "$name: $(($(sessions "$user") - before)) sessions, not 1"
  BODY=$(grep "imap($user)" "$dir/dovecot/dovecot.log" | grep 'Logged out' | tail -n 1 | sed 's/.*body_bytes=\([0-9]*\).*/\1/')
}

echo "mailboxes: lista 20 messages, grande 1 message of $big_bytes bytes; Dovecot IMAP on 127.0.0.1:$DOVECOT_IMAP_PORT"
echo "warm-up and checks:"
checked_run tarvo-list lista "${list_ours[@]}"
grep -q '<b>20 Mensagens</b>' "$dir/tarvo-list.out" || fail "Tarvo's list page is not the list card: $(head -c 600 "$dir/tarvo-list.out")"
entries=$(grep -o '[0-9]*) \* Mensagem numero' "$dir/tarvo-list.out" | cut -d')' -f1 | paste -sd' ')
[ "$entries" = "1 2 3 4 5" ] || fail "Tarvo's list page shows the entries '$entries'"
echo "  Tarvo list card: \"20 Mensagens\", entries $entries, $(stat -c %s "$dir/tarvo-list.out") bytes"
checked_run curl-list lista "${list_theirs[@]}"
# curl prints the untagged lines of a custom command, not the literals it
# reads after them.
[ "$(grep -c '^\* [0-9]* FETCH (UID [0-9]* FLAGS .*HEADER.FIELDS' "$dir/curl-list.out")" -eq 5 ] ||
  fail "curl did not get 5 headers: $(head -c 600 "$dir/curl-list.out")"
echo "  curl got the five headers; Dovecot sent $(grep 'imap(lista)' "$dir/dovecot/dovecot.log" | tail -n 1 | sed 's/.*hdr_bytes=\([0-9]*\).*/\1/') header bytes, as for Tarvo"

checked_run tarvo-view grande "${view_ours[@]}"
grep -q "<b> Msg:1 T:$(((big_bytes + 512) / 1024)) L:1</b>" "$dir/tarvo-view.out" ||
  fail "Tarvo's view page is not the view card: $(head -c 600 "$dir/tarvo-view.out")"
grep -q '<p>line 1 of the benchmark message' "$dir/tarvo-view.out" || fail "Tarvo's view card lacks the message's lines"
echo "  Tarvo view card: $(grep -o 'Msg:1 T:[0-9]* L:1' "$dir/tarvo-view.out"); Dovecot sent $BODY body bytes"
checked_run curl-view grande "${view_theirs[@]}"
got=$(stat -c %s "$dir/curl-view.out")
rm -f "$dir/curl-view.out"
[ "$got" -eq "$big_bytes" ] || fail "curl got $got bytes of the message, not $big_bytes"
echo "  curl got the message whole ($got bytes); Dovecot sent $BODY body bytes"

checked_run tarvo-small-view lista "${small_ours[@]}"
grep -q '<p>Linha 0 do texto da mensagem 1,' "$dir/tarvo-small-view.out" || fail "Tarvo's view of a small message lacks its lines"
checked_run curl-login grande "${login_theirs[@]}"

declare -a list_o list_t view_o view_t small_o login_t rss_lo rss_lt rss_vo rss_vt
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
  measure /dev/null "${login_theirs[@]}"
  login_t+=("$MS")
  echo "round $i: list Tarvo ${list_o[-1]} ms, curl ${list_t[-1]} ms;" \
    "view Tarvo ${view_o[-1]} ms (${rss_vo[-1]} kB peak), curl ${view_t[-1]} ms (${rss_vt[-1]} kB peak);" \
    "view of a 4 KB message ${small_o[-1]} ms; curl's login alone ${login_t[-1]} ms"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
m_lo=$(median "${list_o[@]}") m_lt=$(median "${list_t[@]}")
m_vo=$(median "${view_o[@]}") m_vt=$(median "${view_t[@]}")
m_so=$(median "${small_o[@]}") m_login=$(median "${login_t[@]}")
echo "median list page: Tarvo $m_lo ms, curl $m_lt ms, ratio $(ratio "$m_lo" "$m_lt")"
r_v=$(ratio "$m_vo" "$m_vt")
echo "median view page: Tarvo $m_vo ms, curl's whole message $m_vt ms, ratio $r_v" \
  "($(awk -v r="$r_v" 'BEGIN {print (r <= 0.05 ? "within" : "OVER")}') the goal of 0.05)"
echo "median view of a 4 KB message: Tarvo $m_so ms (the 50 MB message's view takes $(ratio "$m_vo" "$m_so") of it);" \
  "curl's login, SELECT and LOGOUT alone $m_login ms: the view takes $(ratio "$m_vo" "$m_login") of a bare session," \
  "curl's whole message $(ratio "$m_vt" "$m_login") of it"
p_vo=$(highest "${rss_vo[@]}")
echo "peak resident memory: list page Tarvo $(mb "$(highest "${rss_lo[@]}")"), curl $(mb "$(highest "${rss_lt[@]}")");" \
  "view page Tarvo $(mb "$p_vo"), curl $(mb "$(highest "${rss_vt[@]}")")"
echo "view page of a $(mb $((big_bytes / 1024))) message: peak $(mb "$p_vo"), $([ "$p_vo" -lt $((8 * 1024)) ] && echo under || echo OVER) the 8 MB goal"
