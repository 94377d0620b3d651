#!/usr/bin/env bash
# The gateway's outgoing mail end to end: Tarvo as a CGI under a private
# Apache, with Dovecot and aiosmtpd behind it (tools/gateway-stack.sh), and
# a scripted SMTP server that refuses EHLO and records every byte it gets
# (tls_trap.py). Then smtp_gateway_walk.py plays the phone. Everything runs
# on loopback in a temporary folder and is stopped by its pid.
# Usage: smtp_gateway.sh TARVO_PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/gateway-stack.sh"
. "$here/tls_peers.sh"
program=$1

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-smtp-gateway.XXXXXX")
cleanup() {
  stack_stop
  stop_traps
  rm -rf "$dir"
}
trap cleanup EXIT

stack_start "$dir" "$program"
mkdir -p "$dir/logs" "$dir/work"
start_trap smtp NO_EHLO 127.0.0.1 noehlo none

status=0
TARVO_URL=$STACK_URL TARVO_CFG=$STACK_CFG TARVO_CFG_BASE=$STACK_CFG_BASE SPOOL=$STACK_SPOOL \
  TRAP_LOGS=$dir/logs WORK=$dir/work TARVO_LOG=$dir/web/log/Tarvo.Log \
  /usr/bin/python3 "$here/smtp_gateway_walk.py" || status=$?
if [ $status -ne 0 ]; then
  echo "--- request log"; tail -20 "$dir/web/log/"*.Log 2>/dev/null || true
  echo "--- smtp"; tail -20 "$dir/smtp.log"
  echo "--- trap"; cat "$dir/traps.out" 2>/dev/null || true
fi
exit $status
