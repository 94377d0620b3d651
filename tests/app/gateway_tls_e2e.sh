#!/usr/bin/env bash
# The gateway over TLS end to end: Tarvo under a private Apache, a Dovecot
# that requires TLS (STLS, and TLS from the first byte), aiosmtpd with
# STARTTLS and with TLS from the first byte, each with a certificate from a
# test CA made here, and trap servers an attacker could stand up (another
# CA's certificate, a certificate for another address, no STLS/STARTTLS).
# The mail servers listen on 127.0.0.5 and 127.0.0.6. Then
# gateway_tls_walk.py plays the phone. Everything is stopped by its pid.
# Usage: gateway_tls_e2e.sh TARVO_PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/tools/lib.sh"
. "$root/tools/dovecot-instance.sh"
. "$root/tools/webserver.sh"
. "$root/tools/test-ca.sh"
program=$1

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-gateway-tls.XXXXXX")
chmod 755 "$dir"
servers=()
cleanup() {
  stop_pid "${WEB_PID:-}"
  for pid in "${servers[@]}"; do stop_pid "$pid"; done
  stop_traps
  dovecot_stop
  rm -rf "$dir"
}
trap cleanup EXIT
here_app=$here
here=$root/tests/mail # where tls_peers.sh finds tls_trap.py
. "$here/tls_peers.sh"
tls_pki

mkdir -p "$dir/dovecot"
DOVECOT_ADDR=127.0.0.5 DOVECOT_CERT=$dir/tls/mail.pem DOVECOT_KEY=$dir/tls/mail.key \
  dovecot_start "$dir/dovecot" joao:senha1
/usr/bin/python3 "$root/tools/seed_mailbox.py" "$DOVECOT_MAIL"
chown -R mail:mail "$DOVECOT_MAIL"

for mode in starttls tls; do
  port=$(free_port)
  mkdir -p "$dir/spool-$mode"
  /usr/bin/python3 "$root/tests/mail/smtp_server.py" "$port" "$dir/spool-$mode" joao senha1 \
    127.0.0.5 "$mode" "$dir/tls/mail.pem" "$dir/tls/mail.key" >"$dir/smtp-$mode.log" 2>&1 &
  servers+=($!)
  wait_port "$port" 20 127.0.0.5 || { cat "$dir/smtp-$mode.log" >&2; exit 1; }
  export "SMTP_${mode^^}=$port" "SPOOL_${mode^^}=$dir/spool-$mode"
done
for proto in pop3 smtp; do
  start_trap "$proto" "${proto^^}_ROGUE" 127.0.0.5 tls imposter
  start_trap "$proto" "${proto^^}_OTHER_HOST" 127.0.0.6 starttls mail
  start_trap "$proto" "${proto^^}_NO_STARTTLS" 127.0.0.5 plain mail
done

web_prepare "$dir/web" "$program"
WEB_PORT=$(free_port)
web_start_apache "$dir/web" "$WEB_PORT"
wait_port "$WEB_PORT" 20 || { cat "$dir/web/apache-error.log" >&2; exit 1; }
mkdir -p "$dir/work"

status=0
TARVO_URL=http://127.0.0.1:$WEB_PORT TARVO_CFG=$dir/web/cgi-bin/Tarvo.Cfg TARVO_CA=$dir/tls/good-ca.pem \
  POP3_STLS=$DOVECOT_PORT POP3_TLS=$DOVECOT_TLS_PORT TRAP_LOGS=$dir/logs WORK=$dir/work \
  TARVO_LOG=$dir/web/log/Tarvo.Log /usr/bin/python3 "$here_app/gateway_tls_walk.py" || status=$?
if [ $status -ne 0 ]; then
  echo "--- apache"; tail -n 20 "$dir/web/apache-error.log"
  echo "--- smtp"; tail -n 20 "$dir"/smtp-*.log
  echo "--- request log"; tail -n 20 "$dir/web/log/"*.Log 2>/dev/null || true
fi
exit $status
