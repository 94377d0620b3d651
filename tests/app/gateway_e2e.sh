#!/usr/bin/env bash
# The gateway end to end: Tarvo under a private Apache with Dovecot and
# aiosmtpd behind it (tools/gateway-stack.sh), plus a POP3 port that accepts
# and never answers and a POP3 server that fails after the login
# (pop3_liar.py); then gateway_walk.py plays the phone. Everything runs on
# loopback in a temporary folder and is stopped by its pid.
# Usage: gateway_e2e.sh TARVO_PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/gateway-stack.sh"
program=$1

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-gateway.XXXXXX")
SILENT_PID= LIAR_PID=
cleanup() {
  stack_stop
  stop_pid "$SILENT_PID"
  stop_pid "$LIAR_PID"
  rm -rf "$dir"
}
trap cleanup EXIT

stack_start "$dir" "$program"
silent_port=$(free_port)
/usr/bin/python3 -c '
import socket, sys
s = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=16)  # reuses the port free_port holds
held = []
while True:
    held.append(s.accept()[0])  # accepted, and never a byte in answer
' "$silent_port" &
SILENT_PID=$!
wait_port "$silent_port" 20
mkdir -p "$dir/work" "$dir/liar"
liar_port=$(free_port)
/usr/bin/python3 "$here/pop3_liar.py" "$liar_port" "$dir/liar" &
LIAR_PID=$!
wait_port "$liar_port" 20

status=0
TARVO_URL=$STACK_URL TARVO_CFG=$STACK_CFG TARVO_CFG_BASE=$STACK_CFG_BASE TARVO_SILENT=$silent_port \
  TARVO_LIAR=$liar_port LIAR_DIR=$dir/liar MAILDIR=$DOVECOT_MAIL \
  SPOOL=$STACK_SPOOL WORK=$dir/work TARVO_LOG=$dir/web/log/Tarvo.Log /usr/bin/python3 "$here/gateway_walk.py" || status=$?
if [ $status -ne 0 ]; then
  echo "--- apache"; tail -20 "$dir/web/apache-error.log"
  echo "--- request log"; tail -20 "$dir/web/log/"*.Log 2>/dev/null || true
  echo "--- smtp"; tail -20 "$dir/smtp.log"
fi
exit $status
