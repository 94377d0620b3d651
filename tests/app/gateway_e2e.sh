#!/usr/bin/env bash
# The gateway end to end: Tarvo as a CGI under a private Apache, a private
# Dovecot with seeded mailboxes, aiosmtpd as the SMTP server and a POP3 port
# that accepts and never answers, all on loopback in a temporary folder and
# stopped by their pids; then gateway_walk.py plays the phone.
# Usage: gateway_e2e.sh TARVO_PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
program=$1

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-gateway.XXXXXX")
chmod 755 "$dir"
WEB_PID= SMTP_PID= SILENT_PID=
cleanup() {
  stop_pid "$WEB_PID"
  stop_pid "$SMTP_PID"
  stop_pid "$SILENT_PID"
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/dovecot" "$dir/spool" "$dir/work"
dovecot_start "$dir/dovecot" joao:senha1 'ana:p+&<"$%# x'
/usr/bin/python3 "$here/seed_mailbox.py" "$DOVECOT_MAIL"
chown -R mail:mail "$DOVECOT_MAIL"

smtp_port=$(free_port)
/usr/bin/python3 "$root/tests/mail/smtp_server.py" "$smtp_port" "$dir/spool" joao senha1 >"$dir/smtp.log" 2>&1 &
SMTP_PID=$!
silent_port=$(free_port)
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16)
held = []
while True:
    c, _ = s.accept(); held.append(c)  # accepted, and never a byte in answer
' "$silent_port" &
SILENT_PID=$!

web_prepare "$dir/web" "$program"
web_port=$(free_port)
web_start_apache "$dir/web" "$web_port"
wait_port "$smtp_port" 20
wait_port "$silent_port" 20
wait_port "$web_port" 20 || { cat "$dir/web/apache-error.log" >&2; exit 1; }

cfg=$dir/web/cgi-bin/Tarvo.Cfg
: >"$cfg"
chmod 644 "$cfg"
export TARVO_CFG_BASE="ServidorPop=127.0.0.1:$DOVECOT_PORT
ServidorSMTP=127.0.0.1:$smtp_port
Dominio=example.org
Retorno=http://portal.example/wap
Titulo=Tarvo Mail
MensagensPorPagina=2
"
status=0
TARVO_URL=http://127.0.0.1:$web_port TARVO_CFG=$cfg TARVO_SILENT=$silent_port SPOOL=$dir/spool WORK=$dir/work \
  /usr/bin/python3 "$here/gateway_walk.py" || status=$?
if [ $status -ne 0 ]; then
  echo "--- apache"; tail -20 "$dir/web/apache-error.log"
  echo "--- request log"; cat "$dir/web/log/"*.Log 2>/dev/null | tail -20
  echo "--- smtp"; tail -20 "$dir/smtp.log"
fi
exit $status
