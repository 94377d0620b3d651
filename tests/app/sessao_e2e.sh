#!/usr/bin/env bash
# Sealed sessions end to end: Tarvo under two private Apache instances (two
# installations, their Tarvo.Cfg naming one key file), with Dovecot and
# aiosmtpd behind them (tools/gateway-stack.sh); sessao_walk.py plays the
# phone through both, then again while installation 1's resident server
# serves its requests. Afterwards no byte of either Apache's access and
# error logs, of the gateway's logs, of any answer (headers and decks) or
# of the resident server's work folder holds joao's password, as typed or
# as AUTH LOGIN sends it. Everything runs on loopback in a temporary folder
# and is stopped by its pid.
# Usage: sessao_e2e.sh TARVO_PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/gateway-stack.sh"
. "$root/tools/checks.sh"
program=$1

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-sessao.XXXXXX")
WEB2_PID= RESIDENT_PID=
cleanup() {
  rm -f "$dir"/web/cgi-bin/temp/*_[sS] 2>/dev/null || true # the resident server stops when its marker goes
  stop_pid "$RESIDENT_PID"
  stop_pid "$WEB2_PID"
  stack_stop
  rm -rf "$dir"
}
trap cleanup EXIT

# An access log that shows each request line, its Referer and the Location
# answered: where a password in a URL would be written down (Debian's
# Apache has its log module built in).
access_log() {
  printf 'LogFormat "%%h %%t \\"%%r\\" %%>s %%b \\"%%{Referer}i\\" \\"%%{Location}o\\"" sealed
CustomLog "%s/access.log" sealed
' "$1"
}
WEB_APACHE_EXTRA=$(access_log "$dir/web") stack_start "$dir" "$program"
# The key's folder belongs to the web server's CGI user, who makes the key
# on the first request of a session.
mkdir -m 700 "$dir/key"
as_cgi=()
if [ "$(id -u)" = 0 ]; then
  chown www-data:www-data "$dir/key"
  as_cgi=(setpriv --reuid=www-data --regid=www-data --clear-groups)
fi
base="${STACK_CFG_BASE}SessaoSegura=Sim
ChaveSessao=$dir/key/sessao.key
"

web_prepare "$dir/web2" "$program"
web2_port=$(free_port)
web1_pid=$WEB_PID # stack_stop stops installation 1 by this pid
WEB_APACHE_EXTRA=$(access_log "$dir/web2") web_start_apache "$dir/web2" "$web2_port"
WEB2_PID=$WEB_PID WEB_PID=$web1_pid
wait_port "$web2_port" 20 || { cat "$dir/web2/apache-error.log" >&2; exit 1; }
cfg2=$dir/web2/cgi-bin/Tarvo.Cfg
printf '%s' "$base" >"$cfg2"
chmod 644 "$cfg2"
mkdir -p "$dir/work"
answers=$dir/answers
: >"$answers"

status=0
export TARVO_URL=$STACK_URL TARVO_URL2=http://127.0.0.1:$web2_port TARVO_CFG=$STACK_CFG TARVO_CFG2=$cfg2 \
  TARVO_CFG_BASE=$base SPOOL=$STACK_SPOOL WORK=$dir/work ANSWERS=$answers TARVO_LOG=$dir/web/log/Tarvo.Log
/usr/bin/python3 "$here/sessao_walk.py" walk || status=1

# The resident server of installation 1, started by hand in the program's
# folder as the CGI user; it reads Tarvo.Cfg once, when it starts, and its
# title tells its cards from those of a CGI process.
printf 'Titulo=Residente\n%s' "$base" >"$STACK_CFG"
gw=$dir/web/cgi-bin
[ "$(id -u)" = 0 ] && chown www-data:www-data "$gw"
(cd / && exec "${as_cgi[@]}" env -i PATH=/usr/bin:/bin CGI_LOG_DIR="$dir/web/log" "$gw/$(basename "$program")" \
  </dev/null >/dev/null 2>&1) &
RESIDENT_PID=$!
for ((i = 0; i < 100; i++)); do ls "$gw"/temp/*_[sS] >/dev/null 2>&1 && break; sleep 0.1; done
RESIDENT_WORK=$gw/temp /usr/bin/python3 "$here/sessao_walk.py" resident || status=1

echo "where the password must not be:"
password=senha1
forms=("$password" "$(printf '%s' "$password" | base64)")
places=("$dir/web/access.log" "$dir/web/apache-error.log" "$dir/web2/access.log" "$dir/web2/apache-error.log"
  "$dir/web/log" "$dir/web2/log" "$answers" "$gw/temp")
lacks() { ! grep -rqaF -e "${forms[0]}" -e "${forms[1]}" "$@"; }
for place in "${places[@]}"; do
  check "$place exists" test -e "$place"
  check "no byte of $place holds the password" lacks "$place"
done
# The logs are not empty: the checks above read what was written.
check "the access log shows the walk's sealed requests" grep -q 'parametros=~' "$dir/web/access.log"
check "installation 2 served the shared session" grep -q 'parametros=~' "$dir/web2/access.log"
check "the key file is the web server user's alone" is "$(stat -c %a "$dir/key/sessao.key")" 600
checks_done || status=1

if [ $status -ne 0 ]; then
  echo "--- apache"; tail -20 "$dir/web/apache-error.log"
  echo "--- request log"; tail -20 "$dir/web/log/"*.Log 2>/dev/null || true
  echo "--- smtp"; tail -20 "$dir/smtp.log"
fi
exit $status
