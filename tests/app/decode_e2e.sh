#!/usr/bin/env bash
# The text that reaches the pages, end to end: Tarvo as a CGI under a
# private Apache in front of a private Dovecot holding the mailboxes of
# decode_walk.py (ana's messages that end without a line end, in UTF-16,
# with control characters, long lines, senders of every form; bob's plain
# one), then the same program as the resident server, one data module
# serving ana and bob in turn, and the library form under a host played by
# decode_inserver_tests against the same Dovecot. Everything runs on
# loopback in a temporary folder and is stopped by its pid.
# Usage: decode_e2e.sh TARVO_PROGRAM INSERVER_TESTS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
program=$1 inserver=$2

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-decode.XXXXXX")
WEB_PID= RESIDENT_PID=
cleanup() {
  rm -f "$dir"/web/cgi-bin/temp/*_[sS] 2>/dev/null || true # the resident server stops when its marker goes
  stop_pid "$RESIDENT_PID"
  stop_pid "$WEB_PID"
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/dovecot" "$dir/work"
chmod 755 "$dir"
dovecot_start "$dir/dovecot" ana:senha-ana bob:senha-bob
/usr/bin/python3 "$here/decode_walk.py" seed "$DOVECOT_MAIL"
chown -R mail:mail "$DOVECOT_MAIL"

web_prepare "$dir/web" "$program"
web_port=$(free_port)
web_start_apache "$dir/web" "$web_port"
wait_port "$web_port" 20 || { cat "$dir/web/apache-error.log" >&2; exit 1; }
cfg=$dir/web/cgi-bin/Tarvo.Cfg
base="ServidorPop=127.0.0.1:$DOVECOT_PORT
TempoEspera=10
"
printf '%s' "$base" >"$cfg"
chmod 644 "$cfg"
export TARVO_URL=http://127.0.0.1:$web_port TARVO_CFG=$cfg TARVO_CFG_BASE=$base WORK=$dir/work \
  TARVO_LOG=$dir/web/log/Tarvo.Log

status=0
/usr/bin/python3 "$here/decode_walk.py" cgi || status=1

# The resident server, started by hand in the program's folder as the web
# server's CGI user; it reads this Tarvo.Cfg once, when it starts.
as_cgi=()
if [ "$(id -u)" = 0 ]; then
  as_cgi=(setpriv --reuid=www-data --regid=www-data --clear-groups)
  chown www-data:www-data "$dir/web/cgi-bin"
fi
printf '%sTitulo=Residente\nLinhasPorMensagem=20\n' "$base" >"$cfg"
gw=$dir/web/cgi-bin
(cd / && exec "${as_cgi[@]}" env -i PATH=/usr/bin:/bin CGI_LOG_DIR="$dir/web/log" "$gw/$(basename "$program")" \
  </dev/null >/dev/null 2>&1) &
RESIDENT_PID=$!
for ((i = 0; i < 100; i++)); do ls "$gw"/temp/*_[sS] >/dev/null 2>&1 && break; sleep 0.1; done
/usr/bin/python3 "$here/decode_walk.py" resident || status=1
rm -f "$gw"/temp/*_[sS]
stop_pid "$RESIDENT_PID"
RESIDENT_PID=

# The library form, loaded by a host in a test program, against the same
# Dovecot.
TARVO_POP3_PORT=$DOVECOT_PORT TARVO_WORK=$dir/work "$inserver" || status=1

if [ $status -ne 0 ]; then
  echo "--- apache"; tail -20 "$dir/web/apache-error.log"
  echo "--- request log"; tail -20 "$dir/web/log/"*.Log 2>/dev/null || true
fi
exit $status
