#!/usr/bin/env bash
# Runs the SMTP client's TLS tests: a test CA and certificates made here,
# aiosmtpd with STARTTLS (required before AUTH and MAIL) and with TLS from
# the first byte, and trap servers that an attacker could stand up (see
# pop3_tls.sh). The servers listen on 127.0.0.5 and 127.0.0.6; the client
# connects from 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/lib.sh"
. "$here/../../tools/test-ca.sh"
. "$here/tls_peers.sh"
tests=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-smtp-tls.XXXXXX")
servers=()
cleanup() {
  for pid in "${servers[@]}"; do stop_pid "$pid"; done
  stop_traps
  rm -rf "$dir"
}
trap cleanup EXIT

tls_pki
user=gateway
pass="s3cret-$$"
for mode in starttls tls; do
  port=$(free_port)
  mkdir -p "$dir/spool-$mode"
  /usr/bin/python3 "$here/smtp_server.py" "$port" "$dir/spool-$mode" "$user" "$pass" \
    127.0.0.5 "$mode" "$dir/tls/mail.pem" "$dir/tls/mail.key" >"$dir/server-$mode.log" 2>&1 &
  servers+=($!)
  wait_port "$port" 20 127.0.0.5 || { cat "$dir/server-$mode.log" >&2; exit 1; }
  export "SMTP_TEST_PORT_${mode^^}=$port" "SMTP_TEST_SPOOL_${mode^^}=$dir/spool-$mode"
done
start_trap smtp ROGUE_TLS 127.0.0.5 tls imposter
start_trap smtp ROGUE_STARTTLS 127.0.0.5 starttls imposter
start_trap smtp OTHER_HOST_TLS 127.0.0.6 tls mail
start_trap smtp OTHER_HOST_STARTTLS 127.0.0.6 starttls mail
start_trap smtp NO_STARTTLS 127.0.0.5 plain mail
start_trap smtp INJECT 127.0.0.5 inject mail

rc=0
SMTP_TEST_ADDR=127.0.0.5 SMTP_TEST_USER=$user SMTP_TEST_PASS=$pass TARVO_TLS=$dir/tls \
  TARVO_TRAP_LOGS=$dir/logs "$tests" "$@" || rc=$?
[ $rc -eq 0 ] || cat "$dir"/server-*.log >&2
exit $rc
